#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "connection/MsgHeader.h"

// Where a frame's bytes were counted in the receive budget (None: not at
// all). Declared opaque in MsgHeader.h, whose deleter carries it.
enum class BudgetLane : uint8_t
{
    None = 0,
    Small = 1,
    Large = 2,
};

// The memory that the received messages of all connections together may
// take: every message read and not yet freed, and every LZ4 block while it
// is decompressed beside its message. A connection's receive credit bounds
// what one connection keeps between messages, not the size of one message;
// without this, every peer that sends one frame decompressing to the frame
// limit makes the process allocate that much at once, all of them together.
//
// A reader takes a frame's sizes after its header and before any
// allocation, and waits in turn while they do not fit: it reads nothing
// more, so the peer is held back by its transport's flow control, as by
// the credit. Nothing is dropped and each connection's order stays.
//
// Two lanes, each first-in first-out. Frames that need at most kSmallFrame
// (transfer replies of a device in use, pings, reports) have a lane of
// their own and never wait behind large frames of other connections; a
// small frame that finds its lane spent may take from the large lane while
// no large frame waits there, so small frames never starve a large one.
//
// The sizes follow from the receive credit: a connection whose consumer
// stopped keeps at most its credit plus the one message it read last. The
// large lane holds that share and still the largest frame beside it (an
// LZ4 block of the frame limit decompressing to a message of the frame
// limit); the small lane holds the share of a connection stalled on small
// frames and still a small frame. 160 MiB in all.
//
// Threads: take() on receive threads (it may wait); give() and tryGrow()
// on any thread (they never wait, and take no lock but the budget's own);
// wake() on a thread that cancels a wait.
class ReceiveBudget
{
public:
    // What one connection may keep before its receive thread waits (the
    // receive credit's bound).
    static constexpr size_t kCreditBound = 4 * 1024 * 1024;
    // The most a frame (block and message) needs to go by the small lane.
    static constexpr size_t kSmallFrame = 1024 * 1024;
    static constexpr size_t kSmallLaneSize = kCreditBound + 2 * kSmallFrame;
    static constexpr size_t kLargeLaneSize = kCreditBound + 3 * size_t{kMaxFrameSize};

    // The one budget of this process, shared by all its connections.
    static std::shared_ptr<ReceiveBudget> processWide();
    static std::shared_ptr<ReceiveBudget> create(size_t smallLane = kSmallLaneSize, size_t largeLane = kLargeLaneSize,
                                                 size_t smallFrame = kSmallFrame);

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // Takes `bytes` for one frame, waiting in its lane's turn while they
    // do not fit. The lane the bytes were taken from, or None when
    // `cancelled` was set (before or during the wait; see wake()).
    // `waited` tells whether the call had to wait. A need larger than its
    // lane waits until the lane is empty and then takes it whole.
    BudgetLane take(size_t bytes, const std::atomic<bool>& cancelled, bool* waited = nullptr);
    // Takes `extra` more bytes for a message that grows, counted so far
    // with `charged` bytes in `lane`, and never waits: the thread that
    // grows it keeps its connection's later messages waiting, and they may
    // be what keeps the budget spent. The message stays in its lane while
    // its new size still goes by that lane and the lane has room now; else
    // its whole charge moves to the large lane, with room there now (a
    // message counted nowhere yet is counted whole). A growth never goes
    // ahead of a waiting reader. The lane that holds the whole charge now,
    // or None when nothing was taken.
    BudgetLane tryGrow(BudgetLane lane, size_t charged, size_t extra);
    // Gives back bytes taken from the lane.
    void give(BudgetLane lane, size_t bytes);
    // Makes waiters look at their cancel flags again: set the flag first.
    void wake();

    size_t size() const { return smallLane_.size + largeLane_.size; }
    size_t smallFrame() const { return smallFrame_; }
    // What is taken now, in all or in one lane.
    size_t used() const;
    size_t used(BudgetLane lane) const;
    // The most ever taken at once (since the last reset).
    size_t highWater() const;
    void resetHighWater();
    // Readers waiting in the lane.
    size_t waiting(BudgetLane lane) const;

private:
    ReceiveBudget(size_t smallLane, size_t largeLane, size_t smallFrame);

    struct Waiter
    {
        size_t bytes = 0;
        BudgetLane granted = BudgetLane::None;
        std::condition_variable wakeUp;
    };
    struct Lane
    {
        size_t size = 0;
        size_t used = 0;
        std::deque<Waiter*> queue;

        bool fits(size_t bytes) const { return used == 0 || used + bytes <= size; }
    };

    void noteHighWaterLocked();
    // Lets the heads of the queues in while they fit.
    void grantLocked();
    void grantTo(Waiter* waiter, Lane& lane, BudgetLane which);
    Lane& laneOf(BudgetLane lane) { return lane == BudgetLane::Small ? smallLane_ : largeLane_; }
    const Lane& laneOf(BudgetLane lane) const { return lane == BudgetLane::Small ? smallLane_ : largeLane_; }

    const size_t smallFrame_;
    mutable std::mutex mutex_;
    Lane smallLane_;
    Lane largeLane_;
    size_t highWater_ = 0;
};
