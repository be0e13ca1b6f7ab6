#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/MsgHeader.h"

// Where bytes are counted in the receive budget (None: not at all).
// Declared opaque in MsgHeader.h, whose deleter carries it.
enum class BudgetLane : uint8_t
{
    None = 0,
    Small = 1,
    Large = 2,
};

// The memory that the received data of all connections together may take:
// the frames being read, every message read and not yet freed, and every
// LZ4 block while it is decompressed beside its message.
//
// A connection holds only what its server has actually sent, and keeps a
// place only while its server fills it. A frame header costs nothing: the
// frame asks for room (a place) once bytes of its body are in hand, and
// its place is its whole need (body, and the unpacked message beside an
// LZ4 block), so that a frame let in always completes. From then on its
// server must keep pace: its body bytes must come at no less than a tenth
// of the place a second (the place filled within the 10 s of the default
// ping time-out) and no less than 1 MiB a second, counted from half a
// second after the frame first got its place. A frame behind that pace,
// while its reader waits for the server, gives its place back when
// another connection needs the room (the bytes already sent stay
// counted) and asks again with its next bytes; it is never cut off, and a
// frame that keeps pace never loses its place. So a server that
// withholds a body, or sends a byte of it now and then, holds nothing but
// what it sent once others need the room.
//
// When room is short, the connection that holds the least is served first
// and never waits behind those that hold more; a request that fits is let
// in even when one before it does not. To hold X bytes of a lane after a
// request, the lane must keep min(X, a quarter of the lane) free for the
// others: a connection over its share is the one held back, and the last
// quarter of each lane stays for whoever holds less. Only a connection
// alone in a lane may fill it, and a frame that lost its place gets the
// rest of it back whenever it fits (its bytes stay held until it is
// whole: frames that all lost their places would otherwise keep each
// other out).
//
// Frames that need at most the small-frame size (transfer replies of a
// device in use, pings, reports) go by a lane of their own, so that large
// frames never keep them out.
//
// Threads: request() on receive threads (it may wait); everything else on
// any thread (never waits; takes no lock but the budget's own).
class ReceiveBudget
{
public:
    // What one connection may keep before its receive thread waits (the
    // receive credit's bound).
    static constexpr size_t kCreditBound = 4 * 1024 * 1024;
    // The most a frame (block and message) needs to go by the small lane.
    static constexpr size_t kSmallFrame = 1024 * 1024;
    // The large lane holds a connection stalled on the largest message and
    // still the largest frame (an LZ4 block of the frame limit beside its
    // message) with its quarter free beside them; so two frames of the
    // frame limit in progress still leave room for a 20 MiB message of a
    // connection that holds less. The small lane holds the credit of a few
    // connections stalled on small frames and still room for the others.
    static constexpr size_t kSmallLaneSize = 16 * 1024 * 1024;
    static constexpr size_t kLargeLaneSize = 144 * 1024 * 1024;
    // The pace a frame keeps to keep its place: its body's bytes at no
    // less than the place's size per `span` and no less than `floor` bytes
    // a second, from `grace` after it first got the place.
    struct Pace
    {
        std::chrono::milliseconds grace{500};
        std::chrono::milliseconds span{10000};
        size_t floor = 1024 * 1024;
        // Steady-clock nanoseconds the pace is measured by (tests set
        // their own); null: the steady clock.
        int64_t (*clock)() = nullptr;
    };

    // One connection's standing in the budget: what it holds in each lane,
    // and the place of the frame it is reading. Guarded by the budget.
    class Holder
    {
    public:
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        friend class ReceiveBudget;
        size_t held_[2] = {0, 0};                 // by lane, places included
        BudgetLane frameLane_ = BudgetLane::None; // where the frame's bytes are held
        bool hasPlace_ = false;
        size_t placeUnfilled_ = 0; // room of the place its bytes have not filled yet
        int64_t waitingSince_ = 0; // steady ns while the reader waits for the server
        // The frame being read: its whole need, the bytes its server sends
        // (the body), those counted so far, and when it first got a place
        // (steady ns, 0 before); kept while it loses and asks again.
        size_t frameNeed_ = 0;
        size_t frameBody_ = 0;
        size_t frameSent_ = 0;
        int64_t placedSince_ = 0;
    };

    // The one budget of this process, shared by all its connections.
    static std::shared_ptr<ReceiveBudget> processWide();
    static std::shared_ptr<ReceiveBudget> create(size_t smallLane = kSmallLaneSize, size_t largeLane = kLargeLaneSize,
                                                 size_t smallFrame = kSmallFrame);
    static std::shared_ptr<ReceiveBudget> create(size_t smallLane, size_t largeLane, size_t smallFrame, Pace pace);

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The lane of a frame that needs `need` bytes in all.
    BudgetLane laneFor(size_t need) const { return need <= smallFrame_ ? BudgetLane::Small : BudgetLane::Large; }

    // A place of `bytes` in `lane` for the holder's frame, waiting while it
    // does not fit; `filled` of them hold data at once (as fill()). False
    // when `cancelled` was set (before or during the wait; see wake()).
    // `waited` tells whether the call had to wait. The frame's first place
    // is its whole need, `body` bytes of which its server sends (0: no
    // pace is asked of it); from then until endPlace() its pace counts,
    // also when it asks again after its place went back.
    bool request(Holder& holder, BudgetLane lane, size_t bytes, const std::atomic<bool>& cancelled,
                 bool* waited = nullptr, size_t filled = 0, size_t body = 0);
    // `bytes` of the place now hold data. False, with nothing changed,
    // when the holder has no place (none yet, or it went back).
    bool fill(Holder& holder, size_t bytes);
    // The reader waits for its server's bytes (from now on) or not (any
    // more). Only a place whose reader waits can go back.
    void waitingForServer(Holder& holder, bool waiting);
    // Ends the place: what it did not fill goes back, and `filledBack` of
    // the bytes it filled too; the rest stays held (the message).
    void endPlace(Holder& holder, size_t filledBack);
    // Gives back bytes held in the lane (a message freed).
    void give(Holder& holder, BudgetLane lane, size_t bytes);
    // Takes `extra` more bytes for a message that grows, held so far with
    // `charged` bytes in `lane`, and never waits. The message stays in its
    // lane while its new size still goes by that lane and the lane has
    // room; else its whole charge moves to the large lane, with room there
    // (a message counted nowhere yet is counted whole). The lane that holds
    // the whole charge now, or None when nothing was taken.
    BudgetLane tryGrow(Holder& holder, BudgetLane lane, size_t charged, size_t extra);
    // Gives back everything the holder still holds (its connection is gone).
    void leave(Holder& holder);
    // Makes waiters look at their cancel flags again: set the flag first.
    void wake();

    size_t size() const { return smallLane_.size + largeLane_.size; }
    size_t laneSize(BudgetLane lane) const { return lane == BudgetLane::Small ? smallLane_.size : largeLane_.size; }
    size_t smallFrame() const { return smallFrame_; }
    // What is taken now, in all or in one lane, or by one holder.
    size_t used() const;
    size_t used(BudgetLane lane) const;
    size_t held(const Holder& holder) const;
    // The most ever taken at once (since the last reset).
    size_t highWater() const;
    void resetHighWater();
    // Requests waiting in the lane.
    size_t waiting(BudgetLane lane) const;
    // Places that went back behind their pace, since the start.
    uint64_t placesLost() const;

private:
    ReceiveBudget(size_t smallLane, size_t largeLane, size_t smallFrame, Pace pace);

    struct Waiter
    {
        Holder* holder = nullptr;
        size_t bytes = 0;
        size_t filled = 0;
        size_t body = 0;
        uint64_t order = 0;
        bool granted = false;
        std::condition_variable wakeUp;
    };
    struct Lane
    {
        size_t size = 0;
        size_t reserve = 0; // kept free for those who hold less
        size_t used = 0;
        std::vector<Waiter*> waiters;
        std::vector<Holder*> placed; // holders with a place here
    };

    static size_t index(BudgetLane lane) { return lane == BudgetLane::Small ? 0 : 1; }
    Lane& laneOf(BudgetLane lane) { return lane == BudgetLane::Small ? smallLane_ : largeLane_; }
    const Lane& laneOf(BudgetLane lane) const { return lane == BudgetLane::Small ? smallLane_ : largeLane_; }
    bool fitsLocked(const Lane& lane, BudgetLane which, const Holder& holder, size_t bytes) const;
    void takeLocked(Lane& lane, BudgetLane which, Holder& holder, size_t bytes);
    void giveLocked(Lane& lane, BudgetLane which, Holder& holder, size_t bytes);
    // Lets in the waiters that fit, those that hold least first; when some
    // still wait, takes back the places behind their pace and tries again.
    void grantLocked(BudgetLane which);
    bool reclaimSlowLocked(Lane& lane);
    bool behindPaceLocked(const Holder& holder, int64_t now) const;
    int64_t paceNow() const;
    void dropPlaceLocked(Holder& holder);
    void noteHighWaterLocked();

    const size_t smallFrame_;
    const Pace pace_;
    mutable std::mutex mutex_;
    Lane smallLane_;
    Lane largeLane_;
    uint64_t nextOrder_ = 0;
    uint64_t placesLost_ = 0;
    size_t highWater_ = 0;
};
