#include "connection/EventRoom.h"

#include <algorithm>

EventRoom::EventRoom(size_t bound, size_t byteBound) : bound_(bound == 0 ? 1 : bound), byteBound_(byteBound) {}

bool EventRoom::fits(size_t share) const
{
    return outstanding_ == 0 || (outstanding_ < bound_ && outstandingBytes_ + share <= byteBound_);
}

void EventRoom::take(size_t share, const std::atomic<bool>& cancelled)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Nobody waits ahead: in at once when it fits.
    if (waiters_.empty() && fits(share))
    {
        ++outstanding_;
        outstandingBytes_ += share;
        return;
    }
    ++waits_;
    Waiter self;
    self.share = share;
    waiters_.push_back(&self);
    grantLocked(); // it may fit now, being first
    self.wake.wait(lock, [&] { return self.granted || cancelled.load(); });
    if (self.granted)
        return;
    // Cancelled: in beyond the bound, out of the line.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    ++outstanding_;
    outstandingBytes_ += share;
    // The one that left may have been the one the others waited behind.
    grantLocked();
}

void EventRoom::grantLocked()
{
    while (!waiters_.empty() && fits(waiters_.front()->share))
    {
        Waiter* first = waiters_.front();
        waiters_.pop_front();
        ++outstanding_;
        outstandingBytes_ += first->share;
        first->granted = true;
        first->wake.notify_one();
    }
}

void EventRoom::give(size_t share)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    outstandingBytes_ -= share;
    grantLocked();
}

void EventRoom::interrupt()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* waiter : waiters_)
        waiter->wake.notify_one();
}

size_t EventRoom::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

size_t EventRoom::outstandingBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstandingBytes_;
}

size_t EventRoom::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

uint64_t EventRoom::waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}
