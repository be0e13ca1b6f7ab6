#include "connection/ReceiveBudget.h"

#include <algorithm>

namespace {

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class T>
void eraseOne(std::vector<T*>& items, const T* item)
{
    auto found = std::find(items.begin(), items.end(), item);
    if (found != items.end())
        items.erase(found);
}

} // namespace

std::shared_ptr<ReceiveBudget> ReceiveBudget::processWide()
{
    static const std::shared_ptr<ReceiveBudget> budget = create();
    return budget;
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(size_t smallLane, size_t largeLane, size_t smallFrame)
{
    return create(smallLane, largeLane, smallFrame, Pace());
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(size_t smallLane, size_t largeLane, size_t smallFrame, Pace pace)
{
    return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(smallLane, largeLane, smallFrame, pace));
}

ReceiveBudget::ReceiveBudget(size_t smallLane, size_t largeLane, size_t smallFrame, Pace pace)
    : smallFrame_(smallFrame), pace_(pace)
{
    smallLane_.size = smallLane;
    smallLane_.reserve = smallLane / 4;
    largeLane_.size = largeLane;
    largeLane_.reserve = largeLane / 4;
}

bool ReceiveBudget::fitsLocked(const Lane& lane, BudgetLane which, const Holder& holder, size_t bytes) const
{
    const size_t own = holder.held_[index(which)];
    const size_t free = lane.used < lane.size ? lane.size - lane.used : 0;
    // Alone in the lane: everything there is its own. A need larger than
    // the whole lane (possible only with odd sizes) gets it once it is empty.
    if (lane.used == own)
        return bytes <= free || lane.used == 0;
    if (bytes > free)
        return false;
    return free - bytes >= std::min(own + bytes, lane.reserve);
}

void ReceiveBudget::takeLocked(Lane& lane, BudgetLane which, Holder& holder, size_t bytes)
{
    lane.used += bytes;
    holder.held_[index(which)] += bytes;
    noteHighWaterLocked();
}

void ReceiveBudget::giveLocked(Lane& lane, BudgetLane which, Holder& holder, size_t bytes)
{
    size_t& own = holder.held_[index(which)];
    bytes = std::min({bytes, own, lane.used});
    own -= bytes;
    lane.used -= bytes;
}

bool ReceiveBudget::request(Holder& holder, BudgetLane which, size_t bytes, const std::atomic<bool>& cancelled,
                            bool* waited, size_t filled, size_t body)
{
    if (waited)
        *waited = false;
    if (which == BudgetLane::None)
        return false;
    Waiter self;
    self.holder = &holder;
    self.bytes = bytes;
    self.filled = std::min(filled, bytes);
    self.body = body;
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled.load())
        return false;
    Lane& lane = laneOf(which);
    self.order = nextOrder_++;
    lane.waiters.push_back(&self);
    grantLocked(which);
    if (self.granted)
        return true;
    if (waited)
        *waited = true;
    // Places that fall behind their pace meanwhile are looked for now and
    // then: the oldest waiter of the lane does it.
    const auto recheck =
        std::clamp(pace_.grace / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    while (!self.granted && !cancelled.load())
    {
        if (self.wakeUp.wait_for(lock, recheck) == std::cv_status::timeout && !self.granted && !cancelled.load())
        {
            const bool oldest = std::none_of(lane.waiters.begin(), lane.waiters.end(),
                                             [&](const Waiter* other) { return other->order < self.order; });
            if (oldest)
                grantLocked(which);
        }
    }
    if (self.granted)
        return true;
    eraseOne(lane.waiters, &self);
    // The one that leaves may have been the one the others waited for.
    grantLocked(which);
    return false;
}

void ReceiveBudget::grantLocked(BudgetLane which)
{
    Lane& lane = laneOf(which);
    bool reclaimed = false;
    while (!lane.waiters.empty())
    {
        // Those that hold least first, then in arrival order; whoever fits
        // is let in, also past one that does not.
        std::vector<Waiter*> order = lane.waiters;
        std::sort(order.begin(), order.end(), [](const Waiter* a, const Waiter* b) {
            const size_t heldA = a->holder->held_[0] + a->holder->held_[1];
            const size_t heldB = b->holder->held_[0] + b->holder->held_[1];
            return heldA != heldB ? heldA < heldB : a->order < b->order;
        });
        for (Waiter* waiter : order)
        {
            Holder& holder = *waiter->holder;
            // A frame that lost its place asks for the rest whenever it
            // fits: what its server sent stays held until the frame is
            // whole, so frames that all lost their places must not keep
            // each other out by the room they leave for the others.
            const bool again = holder.placedSince_ != 0 && !holder.hasPlace_;
            const size_t free = lane.used < lane.size ? lane.size - lane.used : 0;
            if (again ? waiter->bytes > free : !fitsLocked(lane, which, holder, waiter->bytes))
                continue;
            takeLocked(lane, which, holder, waiter->bytes);
            if (!holder.hasPlace_)
                lane.placed.push_back(&holder);
            holder.hasPlace_ = true;
            holder.frameLane_ = which;
            holder.placeUnfilled_ += waiter->bytes - waiter->filled;
            if (holder.placedSince_ == 0)
            {
                // The frame's first place: its pace counts from now.
                holder.placedSince_ = paceNow();
                holder.frameNeed_ = waiter->bytes;
                holder.frameBody_ = waiter->body;
                holder.frameSent_ = 0;
            }
            holder.frameSent_ += waiter->filled;
            waiter->granted = true;
            eraseOne(lane.waiters, waiter);
            waiter->wakeUp.notify_one();
        }
        if (lane.waiters.empty() || reclaimed || !reclaimSlowLocked(lane))
            return;
        reclaimed = true;
    }
}

bool ReceiveBudget::behindPaceLocked(const Holder& holder, int64_t now) const
{
    if (holder.placedSince_ == 0 || holder.frameSent_ >= holder.frameBody_)
        return false;
    const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(pace_.grace).count();
    const double seconds = static_cast<double>(now - holder.placedSince_ - grace) / 1e9;
    if (seconds <= 0)
        return false;
    // The place filled within the span, and never slower than the floor.
    const double span = std::chrono::duration<double>(pace_.span).count();
    const double rate = std::max(static_cast<double>(holder.frameNeed_) / span, static_cast<double>(pace_.floor));
    return static_cast<double>(holder.frameSent_) < rate * seconds;
}

int64_t ReceiveBudget::paceNow() const { return pace_.clock ? pace_.clock() : steadyNanos(); }

bool ReceiveBudget::reclaimSlowLocked(Lane& lane)
{
    const int64_t now = paceNow();
    std::vector<Holder*> slow;
    for (Holder* holder : lane.placed)
        if (holder->waitingSince_ != 0 && holder->placeUnfilled_ > 0 && behindPaceLocked(*holder, now))
            slow.push_back(holder);
    for (Holder* holder : slow)
        dropPlaceLocked(*holder);
    return !slow.empty();
}

void ReceiveBudget::dropPlaceLocked(Holder& holder)
{
    if (!holder.hasPlace_)
        return;
    Lane& lane = laneOf(holder.frameLane_);
    giveLocked(lane, holder.frameLane_, holder, holder.placeUnfilled_);
    holder.placeUnfilled_ = 0;
    holder.hasPlace_ = false;
    eraseOne(lane.placed, &holder);
    ++placesLost_;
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
    takeLocked(laneOf(holder.frameLane_), holder.frameLane_, holder, over);
    return true;
}

void ReceiveBudget::waitingForServer(Holder& holder, bool waiting)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holder.waitingSince_ = waiting ? steadyNanos() : 0;
}

void ReceiveBudget::endPlace(Holder& holder, size_t filledBack)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const BudgetLane which = holder.frameLane_;
    if (which == BudgetLane::None)
        return;
    Lane& lane = laneOf(which);
    giveLocked(lane, which, holder, holder.placeUnfilled_ + filledBack);
    if (holder.hasPlace_)
        eraseOne(lane.placed, &holder);
    holder.placeUnfilled_ = 0;
    holder.hasPlace_ = false;
    holder.frameLane_ = BudgetLane::None;
    holder.waitingSince_ = 0;
    holder.frameNeed_ = holder.frameBody_ = holder.frameSent_ = 0;
    holder.placedSince_ = 0;
    grantLocked(which);
}

void ReceiveBudget::give(Holder& holder, BudgetLane which, size_t bytes)
{
    if (which == BudgetLane::None || bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    giveLocked(laneOf(which), which, holder, bytes);
    grantLocked(which);
}

BudgetLane ReceiveBudget::tryGrow(Holder& holder, BudgetLane lane, size_t charged, size_t extra)
{
    const size_t total = charged + extra;
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike a frame, a growth never takes a lane that is too small for it,
    // even an empty one: it fails instead, and nobody waits.
    auto room = [&](BudgetLane which, size_t bytes) {
        const Lane& to = laneOf(which);
        return to.used + bytes <= to.size && fitsLocked(to, which, holder, bytes);
    };
    const bool smallAfter = total <= smallFrame_;
    if (lane == BudgetLane::Small && smallAfter && room(BudgetLane::Small, extra))
    {
        takeLocked(smallLane_, BudgetLane::Small, holder, extra);
        return BudgetLane::Small;
    }
    if (lane == BudgetLane::None && smallAfter && room(BudgetLane::Small, total))
    {
        takeLocked(smallLane_, BudgetLane::Small, holder, total);
        return BudgetLane::Small;
    }
    const size_t moved = lane == BudgetLane::Large ? extra : total;
    if (!room(BudgetLane::Large, moved))
        return BudgetLane::None;
    takeLocked(largeLane_, BudgetLane::Large, holder, moved);
    if (lane == BudgetLane::Small)
    {
        giveLocked(smallLane_, BudgetLane::Small, holder, charged);
        grantLocked(BudgetLane::Small);
    }
    return BudgetLane::Large;
}

void ReceiveBudget::leave(Holder& holder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (BudgetLane which : {BudgetLane::Small, BudgetLane::Large})
    {
        Lane& lane = laneOf(which);
        eraseOne(lane.placed, &holder);
        giveLocked(lane, which, holder, holder.held_[index(which)]);
        grantLocked(which);
    }
    holder.hasPlace_ = false;
    holder.placeUnfilled_ = 0;
    holder.frameLane_ = BudgetLane::None;
    holder.frameNeed_ = holder.frameBody_ = holder.frameSent_ = 0;
    holder.placedSince_ = 0;
}

void ReceiveBudget::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Lane* lane : {&smallLane_, &largeLane_})
        for (Waiter* waiter : lane->waiters)
            waiter->wakeUp.notify_one();
}

void ReceiveBudget::noteHighWaterLocked() { highWater_ = std::max(highWater_, smallLane_.used + largeLane_.used); }

size_t ReceiveBudget::used() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return smallLane_.used + largeLane_.used;
}

size_t ReceiveBudget::used(BudgetLane lane) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lane == BudgetLane::None ? 0 : laneOf(lane).used;
}

size_t ReceiveBudget::held(const Holder& holder) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holder.held_[0] + holder.held_[1];
}

size_t ReceiveBudget::highWater() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return highWater_;
}

void ReceiveBudget::resetHighWater()
{
    std::lock_guard<std::mutex> lock(mutex_);
    highWater_ = smallLane_.used + largeLane_.used;
}

size_t ReceiveBudget::waiting(BudgetLane lane) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lane == BudgetLane::None ? 0 : laneOf(lane).waiters.size();
}

uint64_t ReceiveBudget::placesLost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placesLost_;
}
