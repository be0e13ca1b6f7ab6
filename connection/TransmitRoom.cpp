/*
 * Keeps atomic byte counts of queued traffic and makes threads wait on one condition variable when
 * a bound is reached. Answers count in both answers_ and queued_, so they also use up the room
 * that reserve looks at. Every release goes through remove, which records the movement and wakes
 * waiters; cancel ends all waits for good.
 */
#include "connection/TransmitRoom.h"
#include "connection/SteadyNanos.h"

#include <algorithm>
#include <chrono>

int64_t TransmitRoom::steadyNanos()
{
    return ::steadyNanos();
}

void TransmitRoom::add(size_t bytes)
{
    if (queued_.fetch_add(static_cast<int64_t>(bytes)) == 0)
        movedNanos_.store(steadyNanos()); // the wait for the server starts now
}

void TransmitRoom::remove(size_t bytes)
{
    queued_.fetch_sub(static_cast<int64_t>(bytes));
    movedNanos_.store(steadyNanos());
    // A waiter counts itself under the lock before it looks at the room, so
    // either it sees what was just taken away or it is woken here.
    if (waiters_.load() > 0)
    {
        {
            // Taking and dropping the lock lets a waiter that has just tested its condition fall
            // asleep first, so the notification reaches it.
            std::lock_guard<std::mutex> lock(mutex_);
        }
        room_.notify_all();
    }
}

bool TransmitRoom::reserve(size_t bytes)
{
    for (;;)
    {
        int64_t queued = queued_.load();
        // The bound is tested before adding: at 4194303 queued bytes, a message of 1000 still
        // goes. A failed exchange reloads `queued`, so the bound is checked again.
        while (queued < static_cast<int64_t>(kOwnBound))
        {
            if (cancelled_.load())
                return false;
            if (queued_.compare_exchange_weak(queued, queued + static_cast<int64_t>(bytes)))
            {
                if (queued == 0)
                    movedNanos_.store(steadyNanos());
                return true;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        waiters_.fetch_add(1);
        room_.wait(lock, [this] { return cancelled_.load() || queued_.load() < static_cast<int64_t>(kOwnBound); });
        waiters_.fetch_sub(1);
        // Being woken reserves nothing; the loop competes again, since another producer may have
        // taken the room.
        if (cancelled_.load())
            return false;
    }
}

void TransmitRoom::releaseOwn(size_t bytes) { remove(bytes); }

void TransmitRoom::addAnswer(size_t bytes)
{
    answers_.fetch_add(static_cast<int64_t>(bytes));
    add(bytes);
}

void TransmitRoom::releaseAnswer(size_t bytes)
{
    answers_.fetch_sub(static_cast<int64_t>(bytes));
    remove(bytes);
}

bool TransmitRoom::admit(uint64_t key, unsigned most)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned& waiting = waiting_[key];
    if (waiting >= most)
        return false;
    ++waiting;
    return true;
}

void TransmitRoom::taken(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(key);
    // Erasing a key at zero keeps the map from growing with every device ever seen.
    if (it != waiting_.end() && --it->second == 0)
        waiting_.erase(it);
}

bool TransmitRoom::waitForAnswerRoom()
{
    if (answers_.load() < static_cast<int64_t>(kAnswerBound))
        return !cancelled_.load();
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    readerWaiting_.store(true);
    room_.wait(lock, [this] { return cancelled_.load() || answers_.load() < static_cast<int64_t>(kAnswerBound); });
    // The end time is stored before the flag is cleared, so whoever sees the flag down also finds
    // this time.
    heldBackEnded_.store(steadyNanos());
    readerWaiting_.store(false);
    waiters_.fetch_sub(1);
    return !cancelled_.load();
}

void TransmitRoom::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true);
    }
    room_.notify_all();
}

void TransmitRoom::noteProgress() { movedNanos_.store(steadyNanos()); }

int64_t TransmitRoom::lastHeldBackNanos() const
{
    return readerWaiting_.load() ? steadyNanos() : heldBackEnded_.load();
}

int64_t TransmitRoom::stalledNanos(int64_t nowNanos, int64_t otherProgressNanos) const
{
    if (queued_.load() <= 0)
        return 0;
    // The later movement counts: at 900, with movements at 300 and 500, the stall is 400. A
    // movement after nowNanos gives 0.
    return std::max<int64_t>(0, nowNanos - std::max(movedNanos_.load(), otherProgressNanos));
}
