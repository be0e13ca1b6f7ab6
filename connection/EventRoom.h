#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// Room for the events that servers' messages put before the main thread,
// shared by every connection of one kind (those of the servers the user
// chose, or every stranger's): a bound in number and one in bytes on top of
// each connection's own (EventCredit). A poster that finds it full waits,
// behind those already waiting, and is let in in the order it came as the
// main thread takes events: a connection cannot push in ahead of others
// that wait, and the room, once full, fills again with each connection's
// events in turn. One event alone always goes, however large.
//
// Waking a poster costs a system call, and a lock the posters share would
// have the main thread wait behind them. The main thread gives the room
// back event by event without the lock; it takes it, and wakes the first
// poster in line, only once a quarter of the room is free; each poster let
// in lets in the next that fits, on its own thread.
//
// Threads: take() on the posters' threads (it may wait); give() wherever an
// event is deleted (the main thread); interrupt() on any.
class EventRoom
{
public:
    EventRoom(size_t bound, size_t byteBound);
    EventRoom(const EventRoom&) = delete;
    EventRoom& operator=(const EventRoom&) = delete;

    // Takes room for one event of `share` bytes, waiting while there is
    // none. A set `cancelled` ends the wait (interrupt() wakes it): the
    // event then goes beyond the bound, as its poster must not wait any
    // more.
    void take(size_t share, const std::atomic<bool>& cancelled);
    void give(size_t share);
    // Wakes every waiting poster to look at its `cancelled` again.
    void interrupt();

    size_t bound() const { return bound_; }
    size_t byteBound() const { return byteBound_; }
    size_t outstanding() const;
    size_t outstandingBytes() const;
    // Posters waiting now, and how often one had to wait.
    size_t waiting() const;
    uint64_t waits() const;

private:
    struct Waiter
    {
        size_t share = 0;
        bool granted = false;
        std::condition_variable wake;
    };

    bool fits(size_t share) const;
    // Lets in the first waiter, and so starts a line of wake-ups, when a
    // quarter of the room is free and it fits (the lock held).
    void startLocked();
    // Lets in the first waiter when it fits, or ends the line of wake-ups
    // (the lock held).
    void passOnLocked();
    void grantFrontLocked();

    // A quarter of the room is free.
    bool quarterFree() const;

    const size_t bound_;
    const size_t byteBound_;
    mutable std::mutex mutex_;
    // Grown under the lock only, after a look at both; given back without.
    std::atomic<size_t> outstanding_{0};
    std::atomic<size_t> outstandingBytes_{0};
    // Whether waiters_ holds any: set under the lock before a poster looks
    // at the room again, read by give() after it gave back.
    std::atomic<bool> waited_{false};
    std::deque<Waiter*> waiters_;
    // A poster let in is about to let in the next.
    bool waking_ = false;
    uint64_t waits_ = 0;
};
