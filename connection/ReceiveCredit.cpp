#include "connection/ReceiveCredit.h"

#include <chrono>

namespace {

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<ReceiveCredit> ReceiveCredit::create(size_t bound)
{
    return std::shared_ptr<ReceiveCredit>(new ReceiveCredit(bound));
}

ReceiveCredit::ReceiveCredit(size_t bound) : bound_(bound) {}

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

void ReceiveCredit::refund(uint32_t bytes)
{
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
    auto roomOrEnd = [&] { return cancelled_ || outstanding_.load() < bound; };
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_)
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
    return !cancelled_;
}

void ReceiveCredit::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    room_.notify_all();
}

size_t ReceiveCredit::outstanding() const
{
    const int64_t n = outstanding_.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

int64_t ReceiveCredit::lastHeldBackNanos() const
{
    if (waiting_.load())
        return steadyNanos();
    return heldBackEnded_.load();
}
