#include "connection/ReceiveBudget.h"

#include <algorithm>

std::shared_ptr<ReceiveBudget> ReceiveBudget::processWide()
{
    static const std::shared_ptr<ReceiveBudget> budget = create();
    return budget;
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(size_t smallLane, size_t largeLane, size_t smallFrame)
{
    return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(smallLane, largeLane, smallFrame));
}

ReceiveBudget::ReceiveBudget(size_t smallLane, size_t largeLane, size_t smallFrame) : smallFrame_(smallFrame)
{
    smallLane_.size = smallLane;
    largeLane_.size = largeLane;
}

BudgetLane ReceiveBudget::take(size_t bytes, const std::atomic<bool>& cancelled, bool* waited)
{
    if (waited)
        *waited = false;
    Waiter self;
    self.bytes = bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled.load())
        return BudgetLane::None;
    Lane& queue = bytes <= smallFrame_ ? smallLane_ : largeLane_;
    queue.queue.push_back(&self);
    grantLocked();
    if (self.granted != BudgetLane::None)
        return self.granted;
    if (waited)
        *waited = true;
    self.wakeUp.wait(lock, [&] { return self.granted != BudgetLane::None || cancelled.load(); });
    if (self.granted == BudgetLane::None)
    {
        queue.queue.erase(std::find(queue.queue.begin(), queue.queue.end(), &self));
        // The head that leaves may have kept the ones behind it waiting.
        grantLocked();
    }
    return self.granted;
}

BudgetLane ReceiveBudget::tryGrow(BudgetLane lane, size_t charged, size_t extra)
{
    const size_t total = charged + extra;
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike a reader's frame, a growth never takes a lane that is too
    // small for it, even an empty one: it fails instead, and nobody waits.
    auto room = [](const Lane& to, size_t bytes) { return to.queue.empty() && to.used + bytes <= to.size; };
    const bool smallAfter = total <= smallFrame_;
    if (lane == BudgetLane::Small && smallAfter && room(smallLane_, extra))
    {
        smallLane_.used += extra;
        noteHighWaterLocked();
        return BudgetLane::Small;
    }
    if (lane == BudgetLane::None && smallAfter && room(smallLane_, total))
    {
        smallLane_.used += total;
        noteHighWaterLocked();
        return BudgetLane::Small;
    }
    // The large lane is also where waiting small readers borrow from.
    const size_t moved = lane == BudgetLane::Large ? extra : total;
    if (!smallLane_.queue.empty() || !room(largeLane_, moved))
        return BudgetLane::None;
    largeLane_.used += moved;
    if (lane == BudgetLane::Small)
        smallLane_.used -= std::min(charged, smallLane_.used);
    noteHighWaterLocked();
    return BudgetLane::Large;
}

void ReceiveBudget::give(BudgetLane lane, size_t bytes)
{
    if (lane == BudgetLane::None || bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& from = laneOf(lane);
    from.used -= std::min(bytes, from.used);
    grantLocked();
}

void ReceiveBudget::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Lane* lane : {&smallLane_, &largeLane_})
        for (Waiter* waiter : lane->queue)
            waiter->wakeUp.notify_one();
}

void ReceiveBudget::grantTo(Waiter* waiter, Lane& lane, BudgetLane which)
{
    lane.used += waiter->bytes;
    noteHighWaterLocked();
    waiter->granted = which;
    waiter->wakeUp.notify_one();
}

void ReceiveBudget::noteHighWaterLocked() { highWater_ = std::max(highWater_, smallLane_.used + largeLane_.used); }

void ReceiveBudget::grantLocked()
{
    while (!largeLane_.queue.empty() && largeLane_.fits(largeLane_.queue.front()->bytes))
    {
        grantTo(largeLane_.queue.front(), largeLane_, BudgetLane::Large);
        largeLane_.queue.pop_front();
    }
    // A small frame borrows from the large lane only while no large frame
    // waits: what it borrows would otherwise keep that frame out.
    while (!smallLane_.queue.empty())
    {
        Waiter* head = smallLane_.queue.front();
        if (smallLane_.fits(head->bytes))
            grantTo(head, smallLane_, BudgetLane::Small);
        else if (largeLane_.queue.empty() && largeLane_.used + head->bytes <= largeLane_.size)
            grantTo(head, largeLane_, BudgetLane::Large);
        else
            break;
        smallLane_.queue.pop_front();
    }
}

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
    return lane == BudgetLane::None ? 0 : laneOf(lane).queue.size();
}
