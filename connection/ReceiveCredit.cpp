#include "connection/ReceiveCredit.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace {

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ReceiveCredit::Frame& ReceiveCredit::Frame::operator=(Frame&& other) noexcept
{
    if (this != &other)
    {
        giveBack();
        budget_ = std::move(other.budget_);
        lane_ = std::exchange(other.lane_, BudgetLane::None);
        block_ = std::exchange(other.block_, 0);
        message_ = std::exchange(other.message_, 0);
    }
    return *this;
}

void ReceiveCredit::Frame::decoded()
{
    if (budget_)
        budget_->give(lane_, block_);
    block_ = 0;
}

void ReceiveCredit::Frame::giveBack()
{
    if (budget_)
        budget_->give(lane_, block_ + message_);
    block_ = message_ = 0;
    lane_ = BudgetLane::None;
    budget_.reset();
}

std::shared_ptr<ReceiveCredit> ReceiveCredit::create(size_t bound, std::shared_ptr<ReceiveBudget> budget)
{
    return std::shared_ptr<ReceiveCredit>(new ReceiveCredit(bound, std::move(budget)));
}

ReceiveCredit::ReceiveCredit(size_t bound, std::shared_ptr<ReceiveBudget> budget)
    : bound_(bound), budget_(std::move(budget))
{
}

void ReceiveCredit::charge(MsgPtr& msg)
{
    if (!msg)
        return;
    MsgDeleter& deleter = msg.get_deleter();
    if (deleter.credit)
        return; // charged already
    const uint32_t bytes = static_cast<uint32_t>(msgSize(msg));
    outstanding_.fetch_add(bytes);
    deleter.credit = shared_from_this();
    deleter.charged = bytes;
}

void ReceiveCredit::charge(MsgPtr& msg, Frame& frame)
{
    if (!msg || msg.get_deleter().credit)
        return;
    charge(msg);
    MsgDeleter& deleter = msg.get_deleter();
    // The message carries back what it took; the frame's part covered
    // exactly its size (the decoder checks the header's length against it).
    if (frame.budget_ && frame.budget_ == budget_ && frame.message_ >= deleter.charged)
    {
        deleter.lane = frame.lane_;
        frame.message_ -= deleter.charged;
    }
}

bool ReceiveCredit::chargeGrowth(MsgDeleter& deleter, size_t newSize)
{
    if (newSize <= deleter.charged)
        return true; // a message that shrank keeps its charge until freed
    if (newSize > UINT32_MAX)
        return false;
    const size_t extra = newSize - deleter.charged;
    if (budget_)
    {
        const BudgetLane lane = budget_->tryGrow(deleter.lane, deleter.charged, extra);
        if (lane == BudgetLane::None)
            return false;
        deleter.lane = lane;
    }
    outstanding_.fetch_add(static_cast<int64_t>(extra));
    deleter.charged = static_cast<uint32_t>(newSize);
    return true;
}

void ReceiveCredit::refund(uint32_t bytes, BudgetLane lane)
{
    if (budget_)
        budget_->give(lane, bytes);
    const int64_t left = outstanding_.fetch_sub(bytes) - bytes;
    // The waiter sets its flag before it looks at the count, and this side
    // changed the count before it looks at the flag: one of the two sees
    // the other, so the wake-up is never lost.
    if (waiting_.load() && left < static_cast<int64_t>(bound_))
    {
        std::lock_guard<std::mutex> lock(mutex_);
        room_.notify_all();
    }
}

bool ReceiveCredit::waitForRoom(bool* waited)
{
    if (waited)
        *waited = false;
    const int64_t bound = static_cast<int64_t>(bound_);
    auto roomOrEnd = [&] { return cancelled_.load() || outstanding_.load() < bound; };
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_.load())
        return false;
    if (outstanding_.load() < bound)
        return true;
    waiting_.store(true);
    if (!roomOrEnd())
    {
        if (waited)
            *waited = true;
        room_.wait(lock, roomOrEnd);
        heldBackEnded_.store(steadyNanos());
    }
    waiting_.store(false);
    return !cancelled_.load();
}

bool ReceiveCredit::admitFrame(size_t blockBytes, size_t messageBytes, Frame* frame, bool* waited)
{
    if (waited)
        *waited = false;
    *frame = Frame();
    if (cancelled_.load())
        return false;
    if (!budget_)
        return true;
    // Set before the wait can begin: the ping thread must not take a wait
    // that it has not seen for silence.
    waitingForBudget_.store(true);
    bool hadToWait = false;
    const BudgetLane lane = budget_->take(blockBytes + messageBytes, cancelled_, &hadToWait);
    if (hadToWait)
        heldBackEnded_.store(steadyNanos());
    waitingForBudget_.store(false);
    if (waited)
        *waited = hadToWait;
    if (lane == BudgetLane::None)
        return false;
    frame->budget_ = budget_;
    frame->lane_ = lane;
    frame->block_ = blockBytes;
    frame->message_ = messageBytes;
    return true;
}

void ReceiveCredit::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true);
    }
    room_.notify_all();
    if (budget_)
        budget_->wake();
}

size_t ReceiveCredit::outstanding() const
{
    const int64_t n = outstanding_.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

int64_t ReceiveCredit::lastHeldBackNanos() const
{
    if (holdingBack())
        return steadyNanos();
    return heldBackEnded_.load();
}
