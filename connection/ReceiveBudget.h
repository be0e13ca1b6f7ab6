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
    Large = 2, // the rooms all connections share
};

// Which of the two shared rooms holds bytes of the shared lane. Declared
// opaque in MsgHeader.h, whose deleter carries it.
enum class BudgetRoom : uint8_t
{
    Strangers = 0,
    Chosen = 1, // servers the user chose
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
// Larger frames go by one of two shared rooms of the same size: one for
// the servers the user chose (the manual list, rendezvous addresses, and
// any server while a device of it is in use by this client or a use
// request of ours waits for its answer, within the time we wait for one),
// one for all other servers, strangers that anyone on the network can put
// there. Neither room lends to the other, so a frame of a server the user
// chose never waits for room that a stranger holds; each room holds a frame
// at the protocol's limit (an LZ4 block and its message, 50 MiB each) and
// more beside it. A holder counts as chosen while any reason for it holds
// (a reason may end by itself at a given time); a frame asks in the room of
// what its connection is at that moment.
//
// Bytes stay counted in the room they were taken from until they are freed,
// so that each room's count is what its frames and messages hold: a message
// carries its room (MsgDeleter), and grows in that room; a frame's bytes are
// all in one room, since a frame that asks again in the other room (its
// connection changed rooms after it lost its place) takes its filled bytes
// along when it is let in, as room there beside the rest.
//
// Within a room a frame asks for its place (its whole need, body and the
// unpacked message beside an LZ4 block, so that a frame let in always
// completes) once bytes of its body are in hand; a header costs nothing.
// Places are given in turns, by bytes: a request is tagged with the bytes
// its connection has had so far, or with the tag of the latest place
// given when that is more (a connection gets no credit for being idle),
// and the lowest tag goes first; among equal tags, the connection that has
// had no place for longest. A connection entering a room (a new one, a
// stranger that becomes chosen, a chosen server that becomes a stranger)
// starts behind the requests waiting there when it came, so that coming
// back on a new connection, or changing rooms, gains nothing over staying.
// The first in turn is never passed: room that frees is kept for it. A
// frame that lost its place asks again like a new one.
//
// A place is kept while its server keeps pace: its body's bytes must come
// at no less than a tenth of the place a second and no less than 1 MiB a
// second, from half a second after the frame first got it. A frame behind
// that pace, while its reader waits for the server, gives back what its
// bytes have not filled when the first in turn does not fit. What a frame
// filled stays held until it is whole; so when the first in turn has
// waited a while and still does not fit, the frames in its room that fall
// behind that pace, or whose servers sent nothing for a while, are cut
// (their connections are closed), as few as it needs, provided their
// connections have had at least as much room as it has (frames that wait
// for room again are behind it anyway): a server cannot hold the room
// with bytes it sent once. A stranger's frame never takes back or cuts
// one of a server the user chose.
//
// So a frame let in holds its place for at most about 11.5 s (10 s for
// its bytes at the pace, half a second's grace, a second before frames
// behind the pace are cut), and before a frame is let in, each other
// connection of its room gets at most one frame more than the room this
// frame's connection had in its last turn (a connection entering the room
// counts as having had the largest last turn of those waiting when it
// came: with frames of one size, each other connection gets one frame
// before it).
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
    // Each of the two shared rooms: a frame at the protocol's limit (block
    // and message, 100 MiB) with a 20 MiB message beside it, or two frames
    // of the limit's message with a small block.
    static constexpr size_t kLargeLaneSize = 144 * 1024 * 1024;

    // The two rooms of the shared lane.
    using Room = BudgetRoom;
    // Reasons to count as chosen are bits below this one (setChosen).
    static constexpr unsigned kReasons = 8;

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

    struct Waiter;

    // One connection's standing in the budget. Guarded by the budget.
    class Holder
    {
    public:
        Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        friend class ReceiveBudget;
        size_t own_ = 0;                          // own room; places included
        size_t shared_[2] = {0, 0};               // each shared room; places included
        unsigned chosenFor_ = 0;                  // the reasons it counts as chosen
        int64_t chosenUntil_[kReasons] = {};      // when each ends by itself (0: never)
        Room room_ = Room::Strangers;             // the room it last entered
        BudgetLane frameLane_ = BudgetLane::None; // where the frame's bytes are held
        Room frameRoom_ = Room::Strangers;        // and in which shared room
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
        // Turns in its room: the bytes of room given so far (as a tag), and
        // when it last got a place (when it came before that).
        uint64_t served_ = 0;
        int64_t lastPlace_ = 0;
        Waiter* waiter_ = nullptr; // its request that waits in the shared lane
        bool cut_ = false;
        std::function<void()> onCut_;
        std::condition_variable ownRoom_;
    };

    // The one budget of this process, shared by all its connections.
    static std::shared_ptr<ReceiveBudget> processWide();
    // `largeLane` is the size of each shared room.
    static std::shared_ptr<ReceiveBudget> create(size_t ownRoom = kOwnRoom, size_t largeLane = kLargeLaneSize,
                                                 size_t smallFrame = kSmallFrame);
    static std::shared_ptr<ReceiveBudget> create(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace);

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The lane of a frame that needs `need` bytes in all.
    BudgetLane laneFor(size_t need) const { return need <= smallFrame_ ? BudgetLane::Small : BudgetLane::Large; }

    // A new connection: its first turn comes behind the requests of its
    // room that wait now. (A holder that never joins starts with nothing
    // had, as one that has been idle long.)
    void join(Holder& holder);
    // Whether the holder counts as chosen for `reason` (a bit of the
    // caller's own, below kReasons): it does while any reason holds. With
    // `until` (the pace clock's nanoseconds), the reason ends by itself
    // then. Entering the other room, its turns start there behind the
    // requests waiting, as a new connection's; a request of it that waits
    // moves along.
    void setChosen(Holder& holder, unsigned reason, bool chosen, int64_t until = 0);
    bool isChosen(const Holder& holder) const;

    // Told, with no lock held, on the thread that gave back, when what the
    // budget holds has fallen to a quarter of its peak since the last
    // time, and by at least kDrained: a burst of data is over, and what
    // it left free in the allocator's pools can go back to the system.
    static constexpr size_t kDrained = 16 * 1024 * 1024;
    void setDrainedHandler(std::function<void()> handler);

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
    // the bytes it filled too; the rest stays held (the message), in the
    // room returned (for the shared lane).
    Room endPlace(Holder& holder, size_t filledBack);
    // Gives back bytes held in the lane (a message freed), in `room` for
    // the shared lane.
    void give(Holder& holder, BudgetLane lane, Room room, size_t bytes);
    // Takes `extra` more bytes for a message that grows, held so far with
    // `charged` bytes in `lane` (and `room`), and never waits. The message
    // stays where it is while its new size still goes by that lane and
    // there is room there (in the shared lane, in its own room, whatever
    // the holder counts as now); else its whole charge moves to the shared
    // lane, in the holder's room, with room there (a message counted
    // nowhere yet is counted whole). The lane that holds the whole charge
    // now (`room` tells where in the shared lane), or None when nothing
    // was taken.
    BudgetLane tryGrow(Holder& holder, BudgetLane lane, Room& room, size_t charged, size_t extra);
    // Gives back everything the holder still holds (its connection is gone).
    void leave(Holder& holder);
    // Makes waiters look at their cancel flags again: set the flag first.
    void wake();

    // Each shared room, and the own room of each connection.
    size_t laneSize(BudgetLane lane) const { return lane == BudgetLane::Small ? ownRoom_ : roomSize_; }
    // The most the budget holds with this many connections.
    size_t size(size_t connections) const { return 2 * roomSize_ + connections * ownRoom_; }
    size_t smallFrame() const { return smallFrame_; }
    // What is taken now, in all, in one lane (own rooms together, shared
    // rooms together) or one shared room, or by one holder.
    size_t used() const;
    size_t used(BudgetLane lane) const;
    size_t used(Room room) const;
    size_t held(const Holder& holder) const;
    // The most ever taken at once (since the last reset).
    size_t highWater() const;
    void resetHighWater();
    // Requests waiting in the lane (in own rooms together, in the shared
    // rooms together), or in one shared room.
    size_t waiting(BudgetLane lane) const;
    size_t waiting(Room room) const;
    // Whether a request of the holder waits for its own room.
    bool waitingForOwnRoom(const Holder& holder) const;
    // Places that went back behind their pace, and connections cut, since
    // the start.
    uint64_t placesLost() const;
    uint64_t cuts() const;
    // How often a first in turn that waited looked at the room again.
    uint64_t looks() const;

    struct Waiter
    {
        Holder* holder = nullptr;
        Room room = Room::Strangers;
        size_t bytes = 0;
        size_t filled = 0;
        size_t body = 0;
        uint64_t tag = 0;
        uint64_t order = 0;
        int64_t since = 0;
        bool granted = false;
        std::condition_variable wakeUp;
    };

private:
    ReceiveBudget(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace);

    struct SharedRoom
    {
        size_t used = 0;
        std::vector<Waiter*> waiters;
        std::vector<Holder*> placed;  // holders with a place here
        std::vector<Holder*> framing; // holders with a frame of theirs here
        uint64_t virtualNow = 0;      // the tag of the latest place given
    };

    static size_t index(Room room) { return static_cast<size_t>(room); }
    static Room other(Room room) { return room == Room::Chosen ? Room::Strangers : Room::Chosen; }
    SharedRoom& room(Room which) { return rooms_[index(which)]; }
    const SharedRoom& room(Room which) const { return rooms_[index(which)]; }
    // The room its reasons put the holder in at `now`.
    static Room roomAt(const Holder& holder, int64_t now);
    // Moves the holder to the room its reasons put it in now, if that is
    // another: true when it moved.
    bool settleLocked(Holder& holder, int64_t now);
    // The holder enters the other room: behind those waiting there.
    void enterLocked(Holder& holder, Room to);
    // Settles every holder that waits: true when one moved.
    bool settleWaitersLocked();
    size_t freeLocked(Room which) const
    {
        const size_t taken = room(which).used;
        return taken < roomSize_ ? roomSize_ - taken : 0;
    }
    // Where a new request of the room starts: behind every one that waits.
    uint64_t newcomerTagLocked(Room which) const;
    void takeLocked(BudgetLane which, Room shared, Holder& holder, size_t bytes);
    void giveSharedLocked(Holder& holder, Room which, size_t bytes);
    void giveOwnLocked(Holder& holder, size_t bytes);
    bool requestOwn(Holder& holder, size_t bytes, const std::atomic<bool>& cancelled, bool* waited,
                    size_t filled, size_t body, std::unique_lock<std::mutex>& lock);
    void placeLocked(Holder& holder, BudgetLane which, Room shared, size_t bytes, size_t filled, size_t body);
    // The waiter whose turn it is in the room, or null.
    Waiter* firstInTurnLocked(Room which) const;
    // The bytes of the holder's frame held in the other room than `which`
    // (they move along when its place there is given).
    static size_t movingLocked(const Holder& holder, Room which);
    // Lets the first in turn in while it fits; when it does not, takes
    // back the places behind their pace and tries again. First settles the
    // waiters, and grants in both rooms when one moved.
    void grantLocked(Room which);
    void grantBothLocked();
    // The room's part of that: true when a frame let in took its bytes
    // along from the other room (which then has room again).
    bool grantRoomLocked(Room which);
    bool reclaimSlowLocked(Room which);
    bool behindPaceLocked(const Holder& holder, int64_t now) const;
    bool stalledLocked(const Holder& holder, int64_t now) const;
    // The frames cut for the first in turn, which has waited long enough
    // and still does not fit: their handlers, to be run without the lock.
    std::vector<std::function<void()>> cutForLocked(const Waiter& first);
    int64_t paceNow() const;
    void dropPlaceLocked(Holder& holder);
    void clearFrameLocked(Holder& holder);
    void noteHighWaterLocked();
    // After bytes went back: the drained handler when it is due (the lock
    // is released first).
    void tellIfDrained(std::unique_lock<std::mutex>& lock);

    const size_t ownRoom_;
    const size_t roomSize_;
    const size_t smallFrame_;
    const Pace pace_;
    mutable std::mutex mutex_;
    SharedRoom rooms_[2];
    size_t ownUsed_ = 0;     // all own rooms together
    std::vector<Holder*> ownWaiters_; // requests waiting for their own room
    uint64_t nextOrder_ = 0;
    uint64_t placesLost_ = 0;
    uint64_t cuts_ = 0;
    uint64_t looks_ = 0;
    size_t highWater_ = 0;
    size_t peakSinceDrained_ = 0;
    std::function<void()> onDrained_;
};
