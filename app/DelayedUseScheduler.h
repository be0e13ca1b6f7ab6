#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/ConnectionRecords.h"
#include "app/UseScheduler.h"

// The delayed use requests of auto-use and of the retry after a failed bind:
// one timer thread, started with the first request, posts UseDevice for each
// device when its time has come, in the order of their due times. Requests
// still waiting when the scheduler is destroyed (at shutdown) are dropped.
class DelayedUseScheduler : public UseScheduler
{
public:
    // `unit` is the length of one delay step (a second; tests shorten it).
    explicit DelayedUseScheduler(std::chrono::milliseconds unit = std::chrono::seconds(1));
    ~DelayedUseScheduler() override;
    DelayedUseScheduler(const DelayedUseScheduler&) = delete;
    DelayedUseScheduler& operator=(const DelayedUseScheduler&) = delete;

    void scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds) override;

    // Requests not yet posted.
    size_t pendingCount() const;

private:
    using Clock = std::chrono::steady_clock;

    void delayedUseThreadRoutine();

    const std::chrono::milliseconds unit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, DeviceRef> due_;
    bool stopping_ = false;
    std::thread thread_;
};
