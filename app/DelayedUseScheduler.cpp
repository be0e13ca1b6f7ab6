#include "app/DelayedUseScheduler.h"

#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"

DelayedUseScheduler::DelayedUseScheduler(std::chrono::milliseconds unit) : unit_(unit)
{
}

DelayedUseScheduler::~DelayedUseScheduler()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        due_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void DelayedUseScheduler::scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds)
{
    const auto at = Clock::now() + (delaySeconds > 0 ? unit_ * delaySeconds : Clock::duration::zero());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        due_.emplace(at, DeviceRef{address, connectionId}); // equal times keep their order
        if (!thread_.joinable())
            thread_ = std::thread(&DelayedUseScheduler::delayedUseThreadRoutine, this);
    }
    wake_.notify_all();
}

size_t DelayedUseScheduler::pendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return due_.size();
}

void DelayedUseScheduler::delayedUseThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
        if (due_.empty())
        {
            wake_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        const Clock::time_point at = first->first;
        if (Clock::now() < at)
        {
            wake_.wait_until(lock, at);
            continue;
        }
        QualifiedAddressPayload request;
        request.address = first->second.address;
        request.connectionId = first->second.connectionId;
        due_.erase(first);
        lock.unlock();
        bus::postPayload(EventId::UseDevice, request);
        lock.lock();
    }
}
