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
    // Lets in the waiters at the front that fit now (the lock held).
    void grantLocked();

    const size_t bound_;
    const size_t byteBound_;
    mutable std::mutex mutex_;
    size_t outstanding_ = 0;
    size_t outstandingBytes_ = 0;
    std::deque<Waiter*> waiters_;
    uint64_t waits_ = 0;
};
