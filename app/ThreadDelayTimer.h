#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "app/DelayTimer.h"

// A DelayTimer with one joinable thread, started with the first action and
// ended by cancelAll or the destructor. Actions run one at a time in the
// order of their due times (equal times in the order they were given).
class ThreadDelayTimer : public DelayTimer
{
public:
    ThreadDelayTimer() = default;
    ~ThreadDelayTimer() override;
    ThreadDelayTimer(const ThreadDelayTimer&) = delete;
    ThreadDelayTimer& operator=(const ThreadDelayTimer&) = delete;

    void schedule(std::chrono::milliseconds delay, std::function<void()> action) override;
    // Drops what is pending and joins the thread; a later schedule starts a
    // new one. Not from inside an action.
    void cancelAll() override;

    // Actions not yet started.
    size_t pendingCount() const;

private:
    using Clock = std::chrono::steady_clock;

    void timerThreadRoutine();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    std::thread thread_;
};
