/*
 * Accounts for the bytes held by received data, in one small room per connection and two shared
 * rooms, and decides whose frame may take more. A frame passes through request(), then
 * waitingForServer() and fill() while its body arrives, then endPlace(); what stays charged
 * afterwards goes back through give() or leave(). One mutex guards all the counts and lists, and
 * the functions whose names end in Locked expect it held. Bytes returned to a shared room lead to
 * a new round of grants, which charges the next waiter on its behalf and wakes it. Cut and drained
 * handlers run after the mutex is released.
 */
#include "connection/ReceiveBudget.h"
#include "connection/SteadyNanos.h"

#include <algorithm>

namespace {

// Erases the first match and keeps the order of the rest. An absent item is no error:
// clearFrameLocked() relies on that when it tries both rooms without knowing which one lists the
// holder.
template <class T>
void eraseOne(std::vector<T*>& items, const T* item)
{
    auto found = std::find(items.begin(), items.end(), item);
    if (found != items.end())
        items.erase(found);
}

// A frame that lost its place stays listed in framing, so when it is let in again in the same room
// a plain push_back would list it twice and cutForLocked() would count its bytes twice.
template <class T>
void addOnce(std::vector<T*>& items, T* item)
{
    if (std::find(items.begin(), items.end(), item) == items.end())
        items.push_back(item);
}

} // namespace

// Starting at the present time rather than 0 makes a holder that never joins rank by its creation
// when tags are equal.
ReceiveBudget::Holder::Holder() : lastPlace_(steadyNanos()) {}

std::shared_ptr<ReceiveBudget> ReceiveBudget::processWide()
{
    // A function-local static is initialised once even when several threads arrive together.
    // Callers get shared ownership, so the budget outlives the static for as long as one of them
    // keeps it.
    static const std::shared_ptr<ReceiveBudget> budget = create();
    return budget;
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(size_t ownRoom, size_t largeLane, size_t smallFrame)
{
    return create(ownRoom, largeLane, smallFrame, Pace());
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace)
{
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(ownRoom, largeLane, smallFrame, pace));
}

// The small-frame limit is capped at the own room, so a frame that laneFor() sends there fits once
// that room is empty. With an own room of 1000 and a limit of 4000, the limit becomes 1000 and a
// need of 1001 goes to the shared lane.
ReceiveBudget::ReceiveBudget(size_t ownRoom, size_t largeLane, size_t smallFrame, Pace pace)
    : ownRoom_(ownRoom), roomSize_(largeLane), smallFrame_(std::min(smallFrame, ownRoom)), pace_(pace)
{
}

// Takes the highest tag among the latest place given and those waiting. With virtualNow at 100 and
// waiters tagged 100 and 300, the newcomer gets 300; it ties with the last one and loses the tie
// by its later lastPlace_.
uint64_t ReceiveBudget::newcomerTagLocked(Room which) const
{
    const SharedRoom& shared = room(which);
    uint64_t tag = shared.virtualNow;
    for (const Waiter* waiter : shared.waiters)
        tag = std::max(tag, waiter->tag);
    return tag;
}

void ReceiveBudget::join(Holder& holder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The room must be settled first, since the tag is computed from that room's waiters.
    holder.room_ = roomAt(holder, paceNow());
    // Behind those waiting, and among equal tags the latest to have come.
    holder.served_ = newcomerTagLocked(holder.room_);
    holder.lastPlace_ = steadyNanos();
}

// Works out the room from the reasons alone and changes nothing. A reason that has run out keeps
// its bit in chosenFor_ and is merely passed over here, so holder.room_ can lag behind this answer
// until a settle call.
ReceiveBudget::Room ReceiveBudget::roomAt(const Holder& holder, int64_t now)
{
    // Bits from kReasons upwards have no slot in chosenUntil_, so they count without an end time.
    if (holder.chosenFor_ >> kReasons)
        return Room::Chosen;
    for (unsigned bit = 0; bit < kReasons; ++bit)
    {
        const int64_t until = holder.chosenUntil_[bit];
        // The end time itself is already outside: with until at 500, the reason holds at 499 and
        // not at 500.
        if ((holder.chosenFor_ >> bit & 1) && (until == 0 || now < until))
            return Room::Chosen;
    }
    return Room::Strangers;
}

// Moves the holder's turn, and its waiting request if there is one, to the other room. Bytes
// already charged stay in the room they were taken from; grantRoomLocked() brings a frame's bytes
// over later.
void ReceiveBudget::enterLocked(Holder& holder, Room to)
{
    const Room from = holder.room_;
    holder.room_ = to;
    Waiter* waiter = holder.waiter_;
    if (waiter)
        eraseOne(room(from).waiters, waiter);
    // Behind the requests waiting there, as a new connection: coming in
    // (or back) gains nothing over those that stayed.
    holder.served_ = newcomerTagLocked(to);
    holder.lastPlace_ = steadyNanos();
    if (waiter)
    {
        // The request's thread reads self.room after each wake-up, so the waiter must name the
        // list it is really in; otherwise that thread would look at, and erase from, the wrong
        // room.
        waiter->room = to;
        waiter->tag = holder.served_;
        room(to).waiters.push_back(waiter);
    }
}

// Callers use a true result to grant in both rooms: the move may have taken away the first in turn
// of the old room and added a candidate to the new one.
bool ReceiveBudget::settleLocked(Holder& holder, int64_t now)
{
    const Room to = roomAt(holder, now);
    if (to == holder.room_)
        return false;
    enterLocked(holder, to);
    return true;
}

bool ReceiveBudget::settleWaitersLocked()
{
    const int64_t now = paceNow();
    // Collected first and moved afterwards, because enterLocked() changes the very waiter lists
    // being walked.
    std::vector<Holder*> moving;
    for (const SharedRoom& shared : rooms_)
        for (const Waiter* waiter : shared.waiters)
            if (roomAt(*waiter->holder, now) != waiter->holder->room_)
                moving.push_back(waiter->holder);
    // With two rooms, a holder found in the wrong one belongs in the other, so the target need not
    // be computed again.
    for (Holder* holder : moving)
        enterLocked(*holder, other(holder->room_));
    return !moving.empty();
}

void ReceiveBudget::setChosen(Holder& holder, unsigned reason, bool chosen, int64_t until)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (chosen)
        holder.chosenFor_ |= reason;
    else
        holder.chosenFor_ &= ~reason;
    // The reason is treated as a mask, so several bits may be set at once and share the same end
    // time. Withdrawing a reason also clears its end time.
    for (unsigned bit = 0; bit < kReasons; ++bit)
        if (reason >> bit & 1)
            holder.chosenUntil_[bit] = chosen ? until : 0;
    if (settleLocked(holder, paceNow()))
        grantBothLocked();
}

bool ReceiveBudget::isChosen(const Holder& holder) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Asks the reasons rather than holder.room_, so the answer is right even when a reason has run
    // out and nobody has settled the holder yet.
    return roomAt(holder, paceNow()) == Room::Chosen;
}

void ReceiveBudget::setDrainedHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onDrained_ = std::move(handler);
}

// Releases the lock when it runs the handler and does not take it again, so callers make it their
// last use of guarded state.
void ReceiveBudget::tellIfDrained(std::unique_lock<std::mutex>& lock)
{
    const size_t now = ownUsed_ + rooms_[0].used + rooms_[1].used;
    // Both conditions must hold. A peak of 100 MiB falling to 25 MiB qualifies; a peak of 18 MiB
    // falling to 3 MiB does not, since the drop of 15 MiB is below kDrained.
    if (!onDrained_ || peakSinceDrained_ < now + kDrained || now > peakSinceDrained_ / 4)
        return;
    // Starting the peak afresh keeps the handler from running on each later return of the same
    // burst.
    peakSinceDrained_ = now;
    // Copied under the lock, because setDrainedHandler() may replace the member while the handler
    // runs.
    const std::function<void()> handler = onDrained_;
    lock.unlock();
    handler();
}

void ReceiveBudget::setCutHandler(Holder& holder, std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holder.onCut_ = std::move(handler);
}

// Charges without checking any limit: the callers decide whether the bytes fit. The room argument
// has no effect for the small lane.
void ReceiveBudget::takeLocked(BudgetLane which, Room shared, Holder& holder, size_t bytes)
{
    if (which == BudgetLane::Small)
    {
        ownUsed_ += bytes;
        holder.own_ += bytes;
    }
    else
    {
        room(shared).used += bytes;
        holder.shared_[index(shared)] += bytes;
    }
    noteHighWaterLocked();
}

void ReceiveBudget::giveOwnLocked(Holder& holder, size_t bytes)
{
    // Capped by both counts, so that returning too much stops at zero instead of wrapping the
    // unsigned values.
    bytes = std::min({bytes, holder.own_, ownUsed_});
    holder.own_ -= bytes;
    ownUsed_ -= bytes;
}

void ReceiveBudget::giveSharedLocked(Holder& holder, Room which, size_t bytes)
{
    size_t& own = holder.shared_[index(which)];
    size_t& used = room(which).used;
    // The same cap as for the own room; the holder's share and the room's total go down by one
    // amount and so stay in step.
    const size_t back = std::min({bytes, own, used});
    own -= back;
    used -= back;
}

// Charges the whole place at once, including bytes that already hold data. A place of 10 MiB with
// 1 MiB filled charges 10 and records 9 as unfilled, which is the part that can still go back.
void ReceiveBudget::placeLocked(Holder& holder, BudgetLane which, Room shared, size_t bytes, size_t filled, size_t body)
{
    takeLocked(which, shared, holder, bytes);
    // Must be tested before hasPlace_ is set, or the holder would not be listed in placed and its
    // place could not be reclaimed.
    if (which == BudgetLane::Large && !holder.hasPlace_)
        room(shared).placed.push_back(&holder);
    holder.hasPlace_ = true;
    holder.frameLane_ = which;
    holder.frameRoom_ = shared;
    holder.placeUnfilled_ += bytes - filled;
    // A frame that asks again after losing its place keeps its first start time, need and count.
    // Losing a place thus gives a slow server no fresh grace.
    if (holder.placedSince_ == 0)
    {
        // The frame's first place: its pace counts from now.
        holder.placedSince_ = std::max<int64_t>(paceNow(), 1);
        holder.frameNeed_ = bytes;
        holder.frameBody_ = body;
        holder.frameSent_ = 0;
    }
    holder.frameSent_ += filled;
}

bool ReceiveBudget::request(Holder& holder, BudgetLane which, size_t bytes, const std::atomic<bool>& cancelled,
                            bool* waited, size_t filled, size_t body)
{
    if (waited)
        *waited = false;
    if (which == BudgetLane::None)
        return false;
    // Keeps the unfilled part, bytes minus filled, from wrapping below zero in placeLocked().
    filled = std::min(filled, bytes);
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled.load())
        return false;
    if (which == BudgetLane::Small)
        return requestOwn(holder, bytes, cancelled, waited, filled, body, lock);

    // The result can be ignored: this holder has no request listed yet, so its move frees no turn
    // for others.
    settleLocked(holder, paceNow());
    // Lives on this thread's stack while the room's list and the holder point to it, so it must be
    // unlisted before the function returns: a grant does that, and the cancelled path does it
    // below. The holder has one waiter_ slot, so it can have one shared request at a time.
    Waiter self;
    self.holder = &holder;
    self.room = holder.room_;
    self.bytes = bytes;
    self.filled = filled;
    self.body = body;
    // An idle connection gets no credit: with served_ at 50 and virtualNow at 400, the request is
    // tagged 400.
    self.tag = std::max(holder.served_, room(self.room).virtualNow);
    self.order = nextOrder_++;
    self.since = paceNow();
    room(self.room).waiters.push_back(&self);
    holder.waiter_ = &self;
    // The request queues even when there is room, so that it goes through the same ordering as the
    // rest and cannot pass an earlier one.
    grantLocked(self.room);
    if (self.granted)
        return true;
    if (waited)
        *waited = true;
    // Places fall behind their pace, and frames stall, without anyone
    // telling: the first in turn looks now and then.
    const auto recheck = std::clamp(pace_.grace / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    const int64_t cutAfter = std::chrono::duration_cast<std::chrono::nanoseconds>(pace_.cutAfter).count();
    while (!self.granted && !cancelled.load())
    {
        self.wakeUp.wait_for(lock, recheck);
        // (Its room may have changed meanwhile: self.room follows. A reason
        // to count as chosen may have ended by itself.)
        if (!self.granted && settleLocked(holder, paceNow()))
            grantBothLocked();
        if (self.granted || cancelled.load() || firstInTurnLocked(self.room) != &self)
            continue;
        grantLocked(self.room);
        ++looks_;
        // The time counts from the request, not from the last cut, so a later look may cut again;
        // cutForLocked() counts frames already cut as room to come, which keeps it from cutting
        // more than needed.
        if (self.granted || paceNow() - self.since < cutAfter)
            continue;
        std::vector<std::function<void()>> handlers = cutForLocked(self);
        if (handlers.empty())
            continue;
        // The handlers may call back into the budget, whose mutex is not recursive. The request
        // stays listed meanwhile and may be granted during the gap, which the loop condition sees
        // after relocking.
        lock.unlock();
        for (const auto& handler : handlers)
            if (handler)
                handler();
        lock.lock();
    }
    // A grant wins over a cancel that came at the same time: the place is already charged, so the
    // caller has to end it.
    if (self.granted)
        return true;
    eraseOne(room(self.room).waiters, &self);
    holder.waiter_ = nullptr;
    // The one that leaves may have been the one the others waited for.
    grantLocked(self.room);
    return false;
}

bool ReceiveBudget::requestOwn(Holder& holder, size_t bytes, const std::atomic<bool>& cancelled, bool* waited,
                               size_t filled, size_t body, std::unique_lock<std::mutex>& lock)
{
    // A frame larger than the room (odd sizes only) gets it once empty.
    auto fits = [&] { return holder.own_ + bytes <= ownRoom_ || holder.own_ == 0; };
    if (!fits())
    {
        if (waited)
            *waited = true;
        ownWaiters_.push_back(&holder);
        // The predicate is tested under the lock on each wake-up, so spurious ones do no harm.
        // Being listed in ownWaiters_ lets wake() reach this wait.
        holder.ownRoom_.wait(lock, [&] { return cancelled.load() || fits(); });
        eraseOne(ownWaiters_, &holder);
        // Nothing has been charged at this point, so a cancelled request has nothing to return.
        if (cancelled.load())
            return false;
    }
    placeLocked(holder, BudgetLane::Small, holder.room_, bytes, filled, body);
    return true;
}

// Lowest tag first, then the oldest lastPlace_, then arrival order. Of two requests tagged 300
// whose last places were at times 10 and 20, the one from time 10 goes first. A holder being cut
// is passed over so that it does not block the room while it closes.
ReceiveBudget::Waiter* ReceiveBudget::firstInTurnLocked(Room which) const
{
    Waiter* first = nullptr;
    for (Waiter* waiter : room(which).waiters)
    {
        if (waiter->holder->cut_)
            continue; // its connection is closing
        if (!first || waiter->tag < first->tag ||
            (waiter->tag == first->tag &&
             (waiter->holder->lastPlace_ < first->holder->lastPlace_ ||
              (waiter->holder->lastPlace_ == first->holder->lastPlace_ && waiter->order < first->order))))
            first = waiter;
    }
    return first;
}

// Nonzero when the frame lost its place in the other room. Its unfilled part went back then, so
// what remains charged there is exactly frameSent_.
size_t ReceiveBudget::movingLocked(const Holder& holder, Room which)
{
    if (holder.frameLane_ != BudgetLane::Large || holder.hasPlace_ || holder.frameRoom_ == which)
        return 0;
    return holder.frameSent_;
}

void ReceiveBudget::grantLocked(Room which)
{
    bool pending[2] = {false, false};
    pending[index(which)] = true;
    if (settleWaitersLocked())
        pending[0] = pending[1] = true;
    // The loop ends because a room is marked again after a waiter was let in, and each such grant
    // shortens a list.
    while (pending[0] || pending[1])
    {
        const Room next = pending[index(Room::Chosen)] ? Room::Chosen : Room::Strangers;
        pending[index(next)] = false;
        if (grantRoomLocked(next))
            pending[index(other(next))] = true;
    }
}

bool ReceiveBudget::grantRoomLocked(Room which)
{
    SharedRoom& shared = room(which);
    bool reclaimed = false;
    bool freedOther = false;
    for (;;)
    {
        Waiter* first = firstInTurnLocked(which);
        if (!first)
            return freedOther;
        Holder& holder = *first->holder;
        const size_t moving = movingLocked(holder, which);
        // An empty room takes its first in turn whatever the size; otherwise a frame larger than
        // the room would wait forever.
        if (first->bytes + moving <= freeLocked(which) || shared.used == 0)
        {
            if (moving > 0)
            {
                // What its frame filled in the other room comes along.
                const Room from = holder.frameRoom_;
                // Given back before being taken here, so the move does not show up as a false peak
                // in the high-water mark.
                giveSharedLocked(holder, from, moving);
                eraseOne(room(from).framing, &holder);
                takeLocked(BudgetLane::Large, which, holder, moving);
                freedOther = true;
            }
            placeLocked(holder, BudgetLane::Large, which, first->bytes, first->filled, first->body);
            // The next request starts after the bytes just given: tag 400 and a place of 100 make
            // 500, which puts it behind waiters tagged below that.
            holder.served_ = first->tag + first->bytes;
            holder.lastPlace_ = steadyNanos();
            holder.waiter_ = nullptr;
            shared.virtualNow = std::max(shared.virtualNow, first->tag);
            addOnce(shared.framing, &holder);
            first->granted = true;
            eraseOne(shared.waiters, first);
            // The waiter belongs to another thread's stack, but that thread cannot return and
            // destroy it before the mutex is released, so notifying here under the lock is in
            // order.
            first->wakeUp.notify_one();
            continue;
        }
        // Room that frees is kept for the first in turn: nobody passes it.
        if (reclaimed || !reclaimSlowLocked(which))
            return freedOther;
        reclaimed = true;
    }
}

void ReceiveBudget::grantBothLocked()
{
    grantLocked(Room::Chosen);
    grantLocked(Room::Strangers);
}

bool ReceiveBudget::behindPaceLocked(const Holder& holder, int64_t now) const
{
    // A body of 0 makes the second test true at once, which is how a request without a stated body
    // is exempt from the pace.
    if (holder.placedSince_ == 0 || holder.frameSent_ >= holder.frameBody_)
        return false;
    const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(pace_.grace).count();
    const double seconds = static_cast<double>(now - holder.placedSince_ - grace) / 1e9;
    if (seconds <= 0)
        return false;
    // The place filled within the span, and never slower than the floor.
    const double span = std::chrono::duration<double>(pace_.span).count();
    // By default a place of 40 MiB must come at 4 MiB a second, so 2.5 s after it was given, less
    // half a second's grace, 8 MiB are due. A place of 5 MiB would need half a MiB a second and is
    // held to the 1 MiB floor.
    const double rate = std::max(static_cast<double>(holder.frameNeed_) / span, static_cast<double>(pace_.floor));
    return static_cast<double>(holder.frameSent_) < rate * seconds;
}

bool ReceiveBudget::stalledLocked(const Holder& holder, int64_t now) const
{
    if (holder.waitingSince_ == 0)
        return false;
    // Nothing for the stall time, and for longer than the rest of the body
    // would take at the pace: a server that sent its frame but the last
    // bytes is stalled after a second; one that is far ahead of the pace
    // may pause for as long as it is ahead.
    const double span = std::chrono::duration<double>(pace_.span).count();
    const double rate = std::max(static_cast<double>(holder.frameNeed_) / span, static_cast<double>(pace_.floor));
    // A server may have sent more than the stated body; without the test the subtraction would
    // wrap to a huge rest.
    const size_t rest = holder.frameBody_ > holder.frameSent_ ? holder.frameBody_ - holder.frameSent_ : 0;
    const double seconds =
        std::max(std::chrono::duration<double>(pace_.stall).count(), static_cast<double>(rest) / rate);
    // At the default pace a 40 MiB need with 20 MiB to come allows 5 s of silence; with 1 MiB to
    // come, the 2 s of pace_.stall decide.
    return static_cast<double>(now - holder.waitingSince_) >= seconds * 1e9;
}

// End times of reasons are compared with this clock too. lastPlace_ uses the steady clock
// directly, which is fine because it is compared with other lastPlace_ values alone.
int64_t ReceiveBudget::paceNow() const { return pace_.clock ? pace_.clock() : steadyNanos(); }

bool ReceiveBudget::reclaimSlowLocked(Room which)
{
    const int64_t now = paceNow();
    // Gathered first, because dropPlaceLocked() erases from the placed list being walked.
    std::vector<Holder*> slow;
    for (Holder* holder : room(which).placed)
    {
        // A stranger's need never takes the place of a server the user
        // chose (one that became chosen with a place here).
        if (which == Room::Strangers && roomAt(*holder, now) == Room::Chosen)
            continue;
        // The reader must be waiting for its server, so a server is not blamed for a slow reader,
        // and there must be unfilled room, or dropping the place would free nothing.
        if (holder->waitingSince_ != 0 && holder->placeUnfilled_ > 0 && behindPaceLocked(*holder, now))
            slow.push_back(holder);
    }
    for (Holder* holder : slow)
        dropPlaceLocked(*holder);
    return !slow.empty();
}

// Picks the frames to close and marks them, but frees no bytes itself: those come back when the
// connections end their frames or leave. An empty result means that enough is already on its way,
// or that cutting would not be enough.
std::vector<std::function<void()>> ReceiveBudget::cutForLocked(const Waiter& first)
{
    const int64_t now = paceNow();
    struct Candidate
    {
        Holder* holder;
        size_t bytes; // what the cut gives back: the frame's bytes in the room
        bool stalled;
        double share; // of its pace that came
    };
    std::vector<Candidate> candidates;
    size_t coming = freeLocked(first.room);
    for (Holder* holder : room(first.room).framing)
    {
        if (holder == first.holder)
            continue;
        const size_t bytes = holder->frameSent_ + holder->placeUnfilled_;
        if (holder->cut_)
        {
            coming += bytes; // going back once its connection is closed
            continue;
        }
        if (first.room == Room::Strangers && roomAt(*holder, now) == Room::Chosen)
            continue; // never cut for a stranger
        // Behind its pace while its reader waits for its server (or for
        // room, after its place went back for that); or stalled.
        const bool waits = holder->waiter_ != nullptr;
        const bool stalled = stalledLocked(*holder, now);
        const bool behind = (waits || holder->waitingSince_ != 0) && behindPaceLocked(*holder, now);
        if (bytes == 0 || (!stalled && !behind))
            continue;
        // Only a connection that has had at least as much room as the
        // first in turn gives way to it; one that waits is behind it.
        if (!waits && holder->served_ < first.tag)
            continue;
        // At least 1, to avoid dividing by a need of zero.
        const double due = std::max(1.0, static_cast<double>(holder->frameNeed_));
        candidates.push_back({holder, bytes, stalled, static_cast<double>(holder->frameSent_) / due});
    }
    if (coming >= first.bytes)
        return {};
    // With 10 coming and candidates of 20 and 15, the total is 45; a request for 50 would still
    // not fit, so no connection is closed in vain.
    size_t cuttable = coming;
    for (const Candidate& candidate : candidates)
        cuttable += candidate.bytes;
    // Cutting what can be cut would not let it in: nobody is cut for it.
    if (cuttable < first.bytes)
        return {};
    // The stalled ones first, then the furthest behind.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.stalled != b.stalled ? a.stalled : a.share < b.share;
    });
    std::vector<std::function<void()>> handlers;
    for (const Candidate& candidate : candidates)
    {
        if (coming >= first.bytes)
            break;
        // Set before the handler runs and not taken back, so later looks count this frame as
        // coming and its own requests get no further turn.
        candidate.holder->cut_ = true;
        coming += candidate.bytes;
        ++cuts_;
        // Copied while the lock is held, since the holder may be changed once it is released. An
        // empty handler is skipped by request().
        handlers.push_back(candidate.holder->onCut_);
    }
    return handlers;
}

// Returns the unfilled part and keeps the frame's record. frameSent_ and frameRoom_ tell
// movingLocked() what to bring along later, and the entry in framing keeps the frame within reach
// of a cut.
void ReceiveBudget::dropPlaceLocked(Holder& holder)
{
    if (!holder.hasPlace_)
        return;
    if (holder.frameLane_ == BudgetLane::Small)
        giveOwnLocked(holder, holder.placeUnfilled_);
    else
        giveSharedLocked(holder, holder.frameRoom_, holder.placeUnfilled_);
    holder.placeUnfilled_ = 0;
    holder.hasPlace_ = false;
    eraseOne(room(holder.frameRoom_).placed, &holder);
    ++placesLost_;
}

// Forgets the frame without touching the byte counts. Since it zeroes placeUnfilled_, a caller
// that means to return that part must do so first, as endPlace() does.
void ReceiveBudget::clearFrameLocked(Holder& holder)
{
    if (holder.frameLane_ == BudgetLane::Large)
    {
        for (SharedRoom& shared : rooms_)
        {
            eraseOne(shared.placed, &holder);
            eraseOne(shared.framing, &holder);
        }
    }
    holder.placeUnfilled_ = 0;
    holder.hasPlace_ = false;
    holder.frameLane_ = BudgetLane::None;
    holder.waitingSince_ = 0;
    holder.frameNeed_ = holder.frameBody_ = holder.frameSent_ = 0;
    holder.placedSince_ = 0;
}

bool ReceiveBudget::fill(Holder& holder, size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holder.hasPlace_)
        return false;
    holder.frameSent_ += bytes;
    if (bytes <= holder.placeUnfilled_)
    {
        holder.placeUnfilled_ -= bytes;
        return true;
    }
    // More than the place was for: counted all the same.
    const size_t over = bytes - holder.placeUnfilled_;
    holder.placeUnfilled_ = 0;
    // Charged without a limit check because the data is already here. With 10 unfilled and 15
    // arriving, 5 more are taken, even past the room's size; freeLocked() then reports 0.
    takeLocked(holder.frameLane_, holder.frameRoom_, holder, over);
    return true;
}

void ReceiveBudget::waitingForServer(Holder& holder, bool waiting)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call with true restarts the silence that stalledLocked() measures, so it should follow
    // actual progress.
    holder.waitingSince_ = waiting ? std::max<int64_t>(paceNow(), 1) : 0;
}

ReceiveBudget::Room ReceiveBudget::endPlace(Holder& holder, size_t filledBack)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Lane and room are copied because clearFrameLocked() resets the lane, which is still needed
    // below to choose whom to wake.
    const BudgetLane which = holder.frameLane_;
    const Room shared = holder.frameRoom_;
    if (which == BudgetLane::None)
        return shared;
    if (which == BudgetLane::Small)
        giveOwnLocked(holder, holder.placeUnfilled_ + filledBack);
    else
        giveSharedLocked(holder, shared, holder.placeUnfilled_ + filledBack);
    clearFrameLocked(holder);
    if (which == BudgetLane::Small)
        holder.ownRoom_.notify_all();
    else
        grantBothLocked();
    tellIfDrained(lock);
    return shared;
}

void ReceiveBudget::give(Holder& holder, BudgetLane which, Room shared, size_t bytes)
{
    if (which == BudgetLane::None || bytes == 0)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (which == BudgetLane::Small)
    {
        giveOwnLocked(holder, bytes);
        // Waiters on ownRoom_ belong to this holder, so nobody else's request needs another look.
        holder.ownRoom_.notify_all();
    }
    else
    {
        giveSharedLocked(holder, shared, bytes);
        grantBothLocked();
    }
    tellIfDrained(lock);
}

// Tries the message's present lane, then the shared one. With default sizes, 200 KiB in the small
// lane growing by 100 exceeds the 256 KiB limit: 300 are taken in the shared room and the 200 go
// back. On failure the charge is as it was.
BudgetLane ReceiveBudget::tryGrow(Holder& holder, BudgetLane lane, Room& shared, size_t charged, size_t extra)
{
    const size_t total = charged + extra;
    std::lock_guard<std::mutex> lock(mutex_);
    if (settleLocked(holder, paceNow()))
        grantBothLocked();
    // Unlike a frame, a growth never takes a lane that is too small for it,
    // even an empty one: it fails instead, and nobody waits.
    auto ownRoomFor = [&](size_t bytes) { return total <= smallFrame_ && holder.own_ + bytes <= ownRoom_; };
    if (lane == BudgetLane::Small && ownRoomFor(extra))
    {
        takeLocked(BudgetLane::Small, Room::Strangers, holder, extra);
        return BudgetLane::Small;
    }
    if (lane == BudgetLane::None && ownRoomFor(total))
    {
        takeLocked(BudgetLane::Small, Room::Strangers, holder, total);
        return BudgetLane::Small;
    }
    // A large message grows where it is counted; one that moves there goes
    // to the holder's room.
    const Room where = lane == BudgetLane::Large ? shared : holder.room_;
    const size_t moved = lane == BudgetLane::Large ? extra : total;
    if (moved > freeLocked(where))
        return BudgetLane::None;
    // Taken before the old charge is returned, so the high-water mark counts both for that moment.
    takeLocked(BudgetLane::Large, where, holder, moved);
    if (lane == BudgetLane::Small)
    {
        giveOwnLocked(holder, charged);
        holder.ownRoom_.notify_all();
    }
    // Written on this path alone; a result of Small or None leaves the caller's room as it was.
    shared = where;
    return BudgetLane::Large;
}

// Waiting requests are not unlisted here, and they point to the holder, so they must have returned
// before it is destroyed: set their cancel flags and call wake() first.
void ReceiveBudget::leave(Holder& holder)
{
    std::unique_lock<std::mutex> lock(mutex_);
    clearFrameLocked(holder);
    giveOwnLocked(holder, holder.own_);
    for (Room which : {Room::Strangers, Room::Chosen})
        giveSharedLocked(holder, which, holder.shared_[index(which)]);
    holder.ownRoom_.notify_all();
    grantBothLocked();
    tellIfDrained(lock);
}

// Taking the mutex closes the gap between a waiter's look at its flag and its going to sleep: a
// flag set before this call is seen either way.
void ReceiveBudget::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (SharedRoom& shared : rooms_)
        for (Waiter* waiter : shared.waiters)
            waiter->wakeUp.notify_one();
    for (Holder* holder : ownWaiters_)
        holder->ownRoom_.notify_all();
}

// Two peaks are kept because they restart at different moments, one in resetHighWater() and one in
// tellIfDrained().
void ReceiveBudget::noteHighWaterLocked()
{
    const size_t now = ownUsed_ + rooms_[0].used + rooms_[1].used;
    highWater_ = std::max(highWater_, now);
    peakSinceDrained_ = std::max(peakSinceDrained_, now);
}

size_t ReceiveBudget::used() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownUsed_ + rooms_[0].used + rooms_[1].used;
}

size_t ReceiveBudget::used(BudgetLane lane) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lane == BudgetLane::None ? 0 : lane == BudgetLane::Small ? ownUsed_ : rooms_[0].used + rooms_[1].used;
}

size_t ReceiveBudget::used(Room which) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return room(which).used;
}

size_t ReceiveBudget::held(const Holder& holder) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes the unfilled part of a current place, so it can exceed the data actually received.
    return holder.own_ + holder.shared_[0] + holder.shared_[1];
}

size_t ReceiveBudget::highWater() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return highWater_;
}

void ReceiveBudget::resetHighWater()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Restarts from what is held now rather than from zero, so the mark does not fall below
    // current use.
    highWater_ = ownUsed_ + rooms_[0].used + rooms_[1].used;
}

size_t ReceiveBudget::waiting(BudgetLane lane) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lane == BudgetLane::None    ? 0
           : lane == BudgetLane::Small ? ownWaiters_.size()
                                       : rooms_[0].waiters.size() + rooms_[1].waiters.size();
}

size_t ReceiveBudget::waiting(Room which) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return room(which).waiters.size();
}

uint64_t ReceiveBudget::placesLost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placesLost_;
}

uint64_t ReceiveBudget::cuts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cuts_;
}

uint64_t ReceiveBudget::looks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return looks_;
}

// Stays true until the waiting thread has woken and unlisted itself, so it may still hold for a
// moment after room was freed.
bool ReceiveBudget::waitingForOwnRoom(const Holder& holder) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(ownWaiters_.begin(), ownWaiters_.end(), &holder) != ownWaiters_.end();
}
