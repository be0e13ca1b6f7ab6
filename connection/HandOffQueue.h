#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

// A first-in first-out list between any number of producers and one
// consumer thread, handled one item at a time in the order of hand-over.
//
// A producer that finds the list empty and nobody handling an item may
// claim the consumer's turn and handle its item on its own thread
// (tryClaim, then release). The item is then handled exactly where the
// consumer would have handled it, after everything handed over before it
// and before anything handed over later, but without waking a thread: on a
// quiet data path a hand-off costs a thread switch that the work itself
// does not need. Claims are refused until open() (the consumer runs) and
// after close() (the consumer ends, or its work may no longer be done).
//
// The consumer waits only when there is nothing to take, and a producer
// wakes it only when the list was empty and unclaimed: a burst costs one
// wake-up. An item taken by the consumer counts as being handled until the
// consumer asks for the next one.
template <typename T>
class HandOffQueue
{
public:
    // Claims are allowed from now on.
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }

    // No more claims; a claim held now stays valid until its release.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

    // The consumer stops: take() returns false from now on, whatever is
    // queued stays queued. Also refuses claims.
    void halt()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        halted_ = true;
        available_.notify_one();
    }

    // True when the caller may handle its item now, in the consumer's
    // place; it must call release() when done.
    bool tryClaim()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_ || claimed_ || consumerBusy_ || !items_.empty())
            return false;
        claimed_ = true;
        return true;
    }

    // Ends a claim; items handed over meanwhile go to the consumer. The
    // wake-up is given under the lock: once it is released, the owner of
    // the queue may already be gone (the consumer may have taken a stop).
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        claimed_ = false;
        if (!items_.empty())
            available_.notify_one();
    }

    // Ends a claim whose item was not finished: the consumer takes it
    // next, before anything handed over meanwhile.
    void releaseFront(T item)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_front(std::move(item));
        claimed_ = false;
        available_.notify_one();
    }

    void push(T item)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake = items_.empty() && !claimed_;
            items_.push_back(std::move(item));
        }
        if (wake)
            available_.notify_one();
    }

    // Consumer: the oldest item, waiting while there is none or while a
    // producer handles one. `more` tells whether others wait behind it.
    // False once halted.
    bool take(T* item, bool* more = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        consumerBusy_ = false;
        available_.wait(lock, [this] { return halted_ || (!items_.empty() && !claimed_); });
        if (halted_)
            return false;
        *item = std::move(items_.front());
        items_.pop_front();
        consumerBusy_ = true;
        if (more)
            *more = !items_.empty();
        return true;
    }

    // What is still queued, for the owner's clean-up (no consumer left).
    std::deque<T> drain()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<T> rest;
        rest.swap(items_);
        return rest;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> items_;
    bool open_ = false;
    bool halted_ = false;
    bool claimed_ = false;
    bool consumerBusy_ = false;
};
