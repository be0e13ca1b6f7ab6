#pragma once

#include <chrono>

#include "app/ThreadDelayTimer.h"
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
    DelayedUseScheduler(const DelayedUseScheduler&) = delete;
    DelayedUseScheduler& operator=(const DelayedUseScheduler&) = delete;

    void scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds) override;

    // Requests not yet posted.
    size_t pendingCount() const { return timer_.pendingCount(); }

private:
    const std::chrono::milliseconds unit_;
    ThreadDelayTimer timer_;
};
