/*
 * Runs delayed actions from a time-ordered map that callers fill and one worker thread empties,
 * all under one mutex. schedule() starts the thread if there is none and wakes it; the thread
 * sleeps until the earliest entry is due.
 */
#include "app/ThreadDelayTimer.h"

ThreadDelayTimer::~ThreadDelayTimer()
{
    cancelAll();
}

void ThreadDelayTimer::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    const auto at = Clock::now() + (delay.count() > 0 ? delay : std::chrono::milliseconds::zero());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        due_.emplace(at, std::move(action));
        if (!thread_.joinable())
            thread_ = std::thread(&ThreadDelayTimer::timerThreadRoutine, this);
    }
    wake_.notify_all();
}

void ThreadDelayTimer::cancelAll()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        due_.clear();
        // Moved out so that the join below runs without the mutex, which the routine needs to see
        // stopping_ and leave.
        finished.swap(thread_);
    }
    wake_.notify_all();
    if (finished.joinable())
        finished.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Until this reset schedule() drops what it is given, so nothing is queued or started during
    // the join.
    stopping_ = false;
}

size_t ThreadDelayTimer::pendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return due_.size();
}

void ThreadDelayTimer::timerThreadRoutine()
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
            // A wait cut short (a signal, a new earlier action) just loops.
            wake_.wait_until(lock, at);
            continue;
        }
        std::function<void()> action = std::move(first->second);
        due_.erase(first);
        // Released so that an action can itself call schedule() without deadlocking.
        lock.unlock();
        action();
        lock.lock();
    }
}
