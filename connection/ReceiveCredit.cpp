#include "connection/ReceiveCredit.h"
#include "connection/SteadyNanos.h"

#include <chrono>
#include <cstdint>
#include <utility>

void ReceiveCredit::Frame::end()
{
    if (account_ && account_->budget_ && (placed_ || filled_ > 0))
        account_->budget_->endPlace(account_->holder_, filled_);
    account_ = nullptr;
    placed_ = false;
    filled_ = 0;
}

std::shared_ptr<ReceiveCredit> ReceiveCredit::create(size_t bound, std::shared_ptr<ReceiveBudget> budget)
{
    return std::shared_ptr<ReceiveCredit>(new ReceiveCredit(bound, std::move(budget)));
}

ReceiveCredit::ReceiveCredit(size_t bound, std::shared_ptr<ReceiveBudget> budget)
    : bound_(bound), budget_(std::move(budget))
{
    if (budget_)
        budget_->join(holder_);
}

ReceiveCredit::~ReceiveCredit()
{
    if (budget_)
        budget_->leave(holder_);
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
    // The message keeps what the frame held for it (the decoder checks the
    // header's length against the frame's message size); the rest, the
    // block, goes back now.
    if (frame.account_ == this && budget_ && frame.filled_ >= deleter.charged)
    {
        deleter.lane = frame.lane_;
        const size_t back = frame.filled_ - deleter.charged;
        deleter.room = budget_->endPlace(holder_, back);
        frame.account_ = nullptr;
        frame.placed_ = false;
        frame.filled_ = 0;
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
        ReceiveBudget::Room room = deleter.room;
        const BudgetLane lane = budget_->tryGrow(holder_, deleter.lane, room, deleter.charged, extra);
        if (lane == BudgetLane::None)
            return false;
        deleter.lane = lane;
        deleter.room = room;
    }
    outstanding_.fetch_add(static_cast<int64_t>(extra));
    deleter.charged = static_cast<uint32_t>(newSize);
    return true;
}

void ReceiveCredit::refund(uint32_t bytes, BudgetLane lane, BudgetRoom room)
{
    if (budget_)
        budget_->give(holder_, lane, room, bytes);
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

void ReceiveCredit::beginFrame(size_t blockBytes, size_t messageBytes, Frame* frame)
{
    frame->end();
    frame->account_ = this;
    frame->block_ = blockBytes;
    frame->message_ = messageBytes;
    frame->filled_ = 0;
    frame->placed_ = false;
    frame->lane_ = budget_ ? budget_->laneFor(blockBytes + messageBytes) : BudgetLane::None;
}

bool ReceiveCredit::fill(Frame& frame, size_t bytes, bool* waited)
{
    if (waited)
        *waited = false;
    if (cancelled_.load())
        return false;
    if (!budget_ || frame.account_ != this)
        return true;
    for (;;)
    {
        if (frame.placed_ && budget_->fill(holder_, bytes))
        {
            frame.filled_ += bytes;
            return true;
        }
        // No room yet, or it went back while the server fell behind its
        // pace: ask for the rest.
        frame.placed_ = false;
        const size_t rest = frame.need() > frame.filled_ ? frame.need() - frame.filled_ : bytes;
        // Room is asked for with the server's bytes in hand, also when the
        // frame asks again: the server is there, and the wait is ours. (How
        // fast the frame's bytes come depends on this side's reading too:
        // a busy machine slows a server that keeps pace.) Set before the
        // wait can begin: the ping thread must not take a wait that it has
        // not seen for silence.
        waitingForBudget_.store(true);
        bool hadToWait = false;
        // The room and the bytes in hand in one go.
        const size_t now = std::min(bytes, rest);
        const size_t body = frame.block_ ? frame.block_ : frame.message_;
        const bool granted = budget_->request(holder_, frame.lane_, rest, cancelled_, &hadToWait, now, body);
        if (hadToWait)
            heldBackEnded_.store(steadyNanos());
        waitingForBudget_.store(false);
        if (waited)
            *waited = *waited || hadToWait;
        if (!granted)
            return false;
        frame.placed_ = true;
        frame.filled_ += now;
        if (now == bytes)
            return true;
        bytes -= now;
    }
}

void ReceiveCredit::waitingForServer(bool waiting)
{
    if (budget_)
        budget_->waitingForServer(holder_, waiting);
}

void ReceiveCredit::noteProgress() { progress_.store(steadyNanos(), std::memory_order_relaxed); }

size_t ReceiveCredit::held() const { return budget_ ? budget_->held(holder_) : 0; }

void ReceiveCredit::setCutHandler(std::function<void()> handler)
{
    if (budget_)
        budget_->setCutHandler(holder_, std::move(handler));
}

void ReceiveCredit::setChosen(ChosenFor reason, bool chosen, int64_t until)
{
    if (budget_)
        budget_->setChosen(holder_, reason, chosen, until);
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
