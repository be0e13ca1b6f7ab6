#pragma once

#include <chrono>
#include <memory>

#include "app/DelayTimer.h"
#include "app/UseScheduler.h"

// The delayed use requests of auto-use and of the retry after a failed bind:
// one timer thread, started with the first request, posts UseDevice for each
// device when its time has come, in the order of their due times. Requests
// still waiting when the scheduler is destroyed (at shutdown) are dropped.
class DelayedUseScheduler : public UseScheduler
{
public:
    // `unit` is the length of one delay step (a second). Without a timer the
    // scheduler makes its own ThreadDelayTimer.
    explicit DelayedUseScheduler(std::chrono::milliseconds unit = std::chrono::seconds(1),
                                 std::unique_ptr<DelayTimer> timer = nullptr);
    ~DelayedUseScheduler() override;
    DelayedUseScheduler(const DelayedUseScheduler&) = delete;
    DelayedUseScheduler& operator=(const DelayedUseScheduler&) = delete;

    void scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds) override;

private:
    const std::chrono::milliseconds unit_;
    std::unique_ptr<DelayTimer> timer_;
};
