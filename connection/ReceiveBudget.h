#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/MsgHeader.h"

// Where bytes are counted in the receive budget (None: not at all).
// Declared opaque in MsgHeader.h, whose deleter carries it.
enum class BudgetLane : uint8_t
{
    None = 0,
    Small = 1, // the connection's own room
    Large = 2, // the room all connections share
};

// The memory that received data may take: the frames being read, every
// message read and not yet freed, and every LZ4 block while it is
// decompressed beside its message.
//
// Small frames (pings, reports, the transfer replies of a device in use)
// go by the connection's own room, which no other connection can take: a
// server that fills it holds up only itself, and its small frames wait
// only for its own messages to be consumed.
//
// Larger frames share one lane. A frame asks for its room (its place: its
// whole need, body and the unpacked message beside an LZ4 block, so that a
// frame let in always completes) once bytes of its body are in hand; a
// header costs nothing. Places are given in turns, by bytes: a request is
// tagged with the bytes its connection has had so far, or with the tag of
// the latest place given when that is more (a connection gets no credit
// for being idle), and the lowest tag goes first; among equal tags, the
// connection that has had no place for longest (a new one counting from
// when it came). The first in turn is never passed: room that frees is
// kept for it. A frame that lost its place asks again like a new one.
//
// A place is kept while its server keeps pace: its body's bytes must come
// at no less than a tenth of the place a second and no less than 1 MiB a
// second, from half a second after the frame first got it. A frame behind
// that pace, while its reader waits for the server, gives back what its
// bytes have not filled when the first in turn does not fit. What a frame
// filled stays held until it is whole; so when the first in turn has
// waited a while and still does not fit, the frames of other connections
// that fall behind that pace, or whose servers sent nothing for a while,
// are cut (their connections are closed), as few as it needs, provided
// their connections have had at least as much room as it has (frames that
// wait for room again are behind it anyway): a server cannot hold the
// shared room with bytes it sent once.
//
// Threads: request() on receive threads (it may wait); everything else on
// any thread (never waits; takes no lock but the budget's own). The cut
// handlers run on the thread of the request that cut, with no lock held.
class ReceiveBudget
{
public:
    // What one connection may keep before its receive thread waits (the
    // receive credit's bound).
    static constexpr size_t kCreditBound = 4 * 1024 * 1024;
    // The most a frame (block and message) needs to go by the connection's
    // own room, and that room: a few transfer replies in flight besides
    // the one being read.
    static constexpr size_t kSmallFrame = 256 * 1024;
    static constexpr size_t kOwnRoom = 1024 * 1024;
    // The shared room: two frames of the frame limit in progress still
    // leave room for a 20 MiB message.
    static constexpr size_t kLargeLaneSize = 144 * 1024 * 1024;

    struct Pace
    {
        // A place's bytes at no less than the place's size per `span` and
        // no less than `floor` bytes a second, from `grace` after it was
        // first given.
        std::chrono::milliseconds grace{500};
        std::chrono::milliseconds span{10000};
        size_t floor = 1024 * 1024;
        // A frame whose reader has waited this long for its server's next
        // bytes, and longer than the rest of its body would take at the
        // pace, counts as stalled.
        std::chrono::milliseconds stall{2000};
        // How long the first in turn waits before frames are cut for it.
        std::chrono::milliseconds cutAfter{1000};
        // Steady-clock nanoseconds the pace is measured by (tests set
        // their own); null: the steady clock.
        int64_t (*clock)() = nullptr;
    };

    // One connection's standing in the budget. Guarded by the budget.
    class Holder
    {
    public:
        Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        friend class ReceiveBudget;
        size_t held_[2] = {0, 0};                 // own room, shared lane; places included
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
        // Turns: the bytes of shared room given so far (as a tag), and when
        // it last got a place (its creation before that).
        uint64_t served_ = 0;
        int64_t lastPlace_ = 0;
        bool waiting_ = false; // a request of it waits
        bool cut_ = false;
        std::function<void()> onCut_;
        std::condition_variable ownRoom_;
    };

    // The one budget of this process, shared by all its connections.
    static std::shared_ptr<ReceiveBudget> processWide();
    static std::shared_ptr<ReceiveBudget> create(size_t ownRoom = kOwnRoom, size_t largeLane = kLargeLaneSize,
                                                 size_t smallFrame = kSmallFrame);
    static std::shared_ptr<ReceiveBudget> create(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace);

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The lane of a frame that needs `need` bytes in all.
    BudgetLane laneFor(size_t need) const { return need <= smallFrame_ ? BudgetLane::Small : BudgetLane::Large; }

    // What to do when the holder's connection is cut: close it. Set before
    // its frames ask for room.
    void setCutHandler(Holder& holder, std::function<void()> handler);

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
    // room; else its whole charge moves to the shared lane, with room
    // there (a message counted nowhere yet is counted whole). The lane that
    // holds the whole charge now, or None when nothing was taken.
    BudgetLane tryGrow(Holder& holder, BudgetLane lane, size_t charged, size_t extra);
    // Gives back everything the holder still holds (its connection is gone).
    void leave(Holder& holder);
    // Makes waiters look at their cancel flags again: set the flag first.
    void wake();

    // The shared lane, and the own room of each connection.
    size_t laneSize(BudgetLane lane) const { return lane == BudgetLane::Small ? ownRoom_ : large_.size; }
    // The most the budget holds with this many connections.
    size_t size(size_t connections) const { return large_.size + connections * ownRoom_; }
    size_t smallFrame() const { return smallFrame_; }
    // What is taken now, in all or in one lane (own rooms together), or by
    // one holder.
    size_t used() const;
    size_t used(BudgetLane lane) const;
    size_t held(const Holder& holder) const;
    // The most ever taken at once (since the last reset).
    size_t highWater() const;
    void resetHighWater();
    // Requests waiting in the lane (in own rooms together).
    size_t waiting(BudgetLane lane) const;
    // Whether a request of the holder waits for its own room.
    bool waitingForOwnRoom(const Holder& holder) const;
    // Places that went back behind their pace, and connections cut, since
    // the start.
    uint64_t placesLost() const;
    uint64_t cuts() const;
    // How often a first in turn that waited looked at the room again.
    uint64_t looks() const;

private:
    ReceiveBudget(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace);

    struct Waiter
    {
        Holder* holder = nullptr;
        size_t bytes = 0;
        size_t filled = 0;
        size_t body = 0;
        uint64_t tag = 0;
        uint64_t order = 0;
        int64_t since = 0;
        bool granted = false;
        std::condition_variable wakeUp;
    };
    struct Lane
    {
        size_t size = 0;
        size_t used = 0;
        std::vector<Waiter*> waiters;
        std::vector<Holder*> placed;  // holders with a place here
        std::vector<Holder*> framing; // holders with a frame of theirs here
    };

    static size_t index(BudgetLane lane) { return lane == BudgetLane::Small ? 0 : 1; }
    size_t freeLocked() const { return large_.used < large_.size ? large_.size - large_.used : 0; }
    void takeLocked(BudgetLane which, Holder& holder, size_t bytes);
    void giveLocked(BudgetLane which, Holder& holder, size_t bytes);
    bool requestOwn(Holder& holder, size_t bytes, const std::atomic<bool>& cancelled, bool* waited,
                    size_t filled, size_t body, std::unique_lock<std::mutex>& lock);
    void placeLocked(Holder& holder, BudgetLane which, size_t bytes, size_t filled, size_t body);
    // The waiter whose turn it is, or null.
    Waiter* firstInTurnLocked() const;
    // Lets the first in turn in while it fits; when it does not, takes
    // back the places behind their pace and tries again.
    void grantLocked();
    bool reclaimSlowLocked();
    bool behindPaceLocked(const Holder& holder, int64_t now) const;
    bool stalledLocked(const Holder& holder, int64_t now) const;
    // The frames cut for the first in turn, which has waited long enough
    // and still does not fit: their handlers, to be run without the lock.
    std::vector<std::function<void()>> cutForLocked(const Waiter& first);
    int64_t paceNow() const;
    void dropPlaceLocked(Holder& holder);
    void clearFrameLocked(Holder& holder);
    void noteHighWaterLocked();

    const size_t ownRoom_;
    const size_t smallFrame_;
    const Pace pace_;
    mutable std::mutex mutex_;
    Lane large_;
    size_t ownUsed_ = 0;     // all own rooms together
    std::vector<Holder*> ownWaiters_; // requests waiting for their own room
    uint64_t virtualNow_ = 0; // the tag of the latest place given
    uint64_t nextOrder_ = 0;
    uint64_t placesLost_ = 0;
    uint64_t cuts_ = 0;
    uint64_t looks_ = 0;
    size_t highWater_ = 0;
};
