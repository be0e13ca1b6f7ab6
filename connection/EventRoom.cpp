/*
 * Counts events and bytes against two bounds and lines up the posters that do not fit. take()
 * enters at once or sleeps on its own Waiter; give() subtracts without the lock and, once a
 * quarter is free, starts a chain in which a woken poster admits the next. waking_ marks that
 * chain, so one runs at a time.
 */
#include "connection/EventRoom.h"

#include <algorithm>

EventRoom::EventRoom(size_t bound, size_t byteBound) : bound_(bound == 0 ? 1 : bound), byteBound_(byteBound) {}

bool EventRoom::fits(size_t share) const
{
    return outstanding_ == 0 || (outstanding_ < bound_ && outstandingBytes_ + share <= byteBound_);
}

// With a bound of 64, 48 used leaves 16 and passes, 49 leaves 15 and does not; a bound below 4
// still needs one free place. std::min stops the subtraction wrapping when cancelled posters went
// beyond the bound.
bool EventRoom::quarterFree() const
{
    const size_t used = outstanding_.load();
    const size_t bytes = outstandingBytes_.load();
    return used == 0 || (bound_ - std::min(bound_, used) >= std::max<size_t>(1, bound_ / 4) &&
                         byteBound_ - std::min(byteBound_, bytes) >= byteBound_ / 4);
}

void EventRoom::grantFrontLocked()
{
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    waited_.store(!waiters_.empty());
    // Room is counted for the waiter before it wakes, so no other poster can take it in between.
    ++outstanding_;
    outstandingBytes_ += first->share;
    first->granted = true;
    first->wake.notify_one();
}

void EventRoom::startLocked()
{
    if (waking_ || waiters_.empty() || !fits(waiters_.front()->share) || !quarterFree())
        return;
    waking_ = true;
    grantFrontLocked();
}

void EventRoom::passOnLocked()
{
    if (!waiters_.empty() && fits(waiters_.front()->share))
        grantFrontLocked();
    else
        waking_ = false;
}

void EventRoom::take(size_t share, const std::atomic<bool>& cancelled)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Nobody waits ahead: in at once when it fits.
    if (waiters_.empty() && fits(share))
    {
        ++outstanding_;
        outstandingBytes_ += share;
        return;
    }
    ++waits_;
    Waiter self;
    self.share = share;
    waiters_.push_back(&self);
    // Said before the room is looked at again: a give() from now on sees
    // it, or this look sees what it gave back.
    waited_.store(true);
    startLocked();
    self.wake.wait(lock, [&] { return self.granted || cancelled.load(); });
    // A grant that coincides with a cancel counts as a grant: its room is already taken, and the
    // chain must be passed on.
    if (self.granted)
    {
        passOnLocked();
        return;
    }
    // Cancelled: in beyond the bound, out of the line.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    waited_.store(!waiters_.empty());
    ++outstanding_;
    outstandingBytes_ += share;
    // It may have been the one the others waited behind.
    startLocked();
}

void EventRoom::give(size_t share)
{
    --outstanding_;
    outstandingBytes_ -= share;
    if (!waited_.load() || !quarterFree())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
}

void EventRoom::interrupt()
{
    // Under the lock, a poster cannot miss the wake between testing its flag and falling asleep;
    // the flag must be set first.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* waiter : waiters_)
        waiter->wake.notify_one();
}

size_t EventRoom::outstanding() const { return outstanding_.load(); }

size_t EventRoom::outstandingBytes() const { return outstandingBytes_.load(); }

size_t EventRoom::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

uint64_t EventRoom::waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}
