#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "connection/MsgHeader.h"

// What one connection has queued for its server and not yet written, and
// the waits that keep it bounded. A server that stops reading must not make
// the client hold what it sends without limit, and one that reads slowly
// must still get all of a device's data, in order, without a deadlock.
//
// Two kinds of traffic are held back in different places:
// - The client's own data (a device's transfers and cancels) comes from
//   threads that may wait: the client driver's thread of that device. Its
//   producer reserves room before the message is queued and waits while
//   the queue holds kOwnBound or more, so that the kernel is held back
//   through its socket.
// - Everything else is queued by threads that must not wait (answers of the
//   receive side and the protocol handler, the main thread's requests, the
//   pings) and counts as answers. The receive thread reads no further while
//   the answers hold kAnswerBound or more, so that a server that does not
//   read what its messages cause is held back by its transport's own flow
//   control. The client's own data never stops the reading: a server that
//   sends while it waits for its own reads would otherwise never read again.
//
// Answers of which a few waiting are enough (ping answers, releases of a
// device) are coalesced: while kAnswersWaiting of the same type and device
// wait to be sent, another is not queued. A server that floods them and
// reads what it gets has them as fast as it reads; one that reads nothing
// holds a few, and still fills the stream, so that it is found out.
//
// The room also notes when the queue last moved: the transmit side wrote
// something, or the queue had been empty. A queue that holds something and
// has not moved for the ping time-out belongs to a server that reads nothing.
//
// Threads: reserve() on threads that may wait; waitForAnswerRoom() on the
// receive thread; everything else on any thread, without waiting. Shared,
// so that a producer may wait for room without holding the connection.
class TransmitRoom
{
public:
    // What the client's own data may hold before its producers wait.
    static constexpr size_t kOwnBound = 4 * 1024 * 1024;
    // What answers may hold before the receive thread stops reading.
    static constexpr size_t kAnswerBound = 1024 * 1024;
    // What keeping one message costs beyond its bytes: its allocation, its
    // place in the transmit list and, when coalesced, in the count of those
    // waiting.
    static constexpr size_t kEntryOverhead = 128;
    // Answers of one kind and device that may wait at once: every ping of
    // a burst that a server sends now and then gets its own answer; a flood
    // gets no more.
    static constexpr unsigned kAnswersWaiting = 64;

    // The room a message takes while it is queued.
    static size_t cost(const MsgHeader* msg) { return msg ? msgSize(msg) + kEntryOverhead : 0; }
    // The key under which a message is coalesced: its type and device.
    static uint64_t coalesceKey(const MsgHeader* msg)
    {
        return (static_cast<uint64_t>(msg->type) << 32) | msg->address;
    }

    // Waits while the queue holds kOwnBound or more, then takes `bytes`
    // (so a single message larger than the bound still goes, alone). False,
    // with nothing taken, once cancelled.
    bool reserve(size_t bytes);
    // Gives back what a reserved message took (written, or dropped).
    void releaseOwn(size_t bytes);

    // Counts an answer of `bytes` at once; never waits.
    void addAnswer(size_t bytes);
    // An answer was written (or dropped).
    void releaseAnswer(size_t bytes);
    // True when fewer than `most` answers with this key wait; one more
    // waits from now on, until taken(key).
    bool admit(uint64_t key, unsigned most);
    // The transmit side took an answer with this key.
    void taken(uint64_t key);

    // Waits while the answers hold kAnswerBound or more. False once
    // cancelled.
    bool waitForAnswerRoom();

    // Ends every wait for good (the connection closes).
    void cancel();

    // The transmit side wrote something.
    void noteProgress();

    size_t queuedBytes() const { return static_cast<size_t>(queued_.load()); }
    size_t answerBytes() const { return static_cast<size_t>(answers_.load()); }
    // True while the receive thread waits for the answers to be written.
    bool holdingBack() const { return readerWaiting_.load(); }
    // The steady-clock time (ns) when the receive thread last waited for
    // the answers: now while it waits, else when it last stopped (0: never).
    int64_t lastHeldBackNanos() const;
    // Nanoseconds for which the queue has held something without moving,
    // at `nowNanos` (steady clock); `otherProgressNanos` is a time at which
    // the transport wrote part of a message. 0 when it is empty.
    int64_t stalledNanos(int64_t nowNanos, int64_t otherProgressNanos) const;

    static int64_t steadyNanos();

private:
    // Adds to the queue; notes the start of a wait when it was empty.
    void add(size_t bytes);
    // Takes from the queue and wakes the waiters that may now go on.
    void remove(size_t bytes);

    std::atomic<int64_t> queued_{0};
    std::atomic<int64_t> answers_{0};
    std::atomic<int64_t> movedNanos_{0};
    std::atomic<bool> readerWaiting_{false};
    std::atomic<int64_t> heldBackEnded_{0};
    std::atomic<int> waiters_{0};
    std::atomic<bool> cancelled_{false};

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::unordered_map<uint64_t, unsigned> waiting_; // by coalesceKey
};
