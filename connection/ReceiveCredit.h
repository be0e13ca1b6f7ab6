#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "connection/MsgHeader.h"

// The bytes of one connection's received messages that nobody has consumed
// yet: messages on their way through the dispatch queue, the protocol
// handler's queue and the client driver's work list, or waiting there for a
// kernel that reads slowly. Each received message carries its charge, which
// comes back when the message is freed, wherever that happens.
//
// The receive thread takes nothing more from the stream while the charges
// reach the bound: a server that sends faster than this side consumes is
// held back by its transport's own flow control (the TCP window, the link's
// window), nothing is dropped and the order stays. The charges pass the
// bound by at most the last message read (up to the largest frame).
//
// Threads: charge() and waitForRoom() on the receive thread; charges come
// back on any thread (freeing never waits); cancel() on the close thread.
// The account lives as long as any message that carries a charge, which may
// outlive its connection (in the driver's work list).
class ReceiveCredit : public std::enable_shared_from_this<ReceiveCredit>
{
public:
    // A few MiB: far more than a burst of transfer replies, far less than a
    // server could send while the local side stalls.
    static constexpr size_t kDefaultBound = 4 * 1024 * 1024;

    static std::shared_ptr<ReceiveCredit> create(size_t bound = kDefaultBound);

    ReceiveCredit(const ReceiveCredit&) = delete;
    ReceiveCredit& operator=(const ReceiveCredit&) = delete;

    // Charges the message's size; it comes back when the message is freed.
    void charge(MsgPtr& msg);

    // Waits while the charges outstanding reach the bound. False once
    // cancelled. `waited` tells whether the call had to wait.
    bool waitForRoom(bool* waited = nullptr);
    // Ends a wait for good (the connection closes).
    void cancel();

    size_t bound() const { return bound_; }
    size_t outstanding() const;
    // True while the receive thread waits for room.
    bool holdingBack() const { return waiting_.load(); }
    // The steady-clock time (ns) when the receive thread was last held
    // back: now while it waits, else when its last wait ended (0: never).
    int64_t lastHeldBackNanos() const;

    // Returns a charge (the message's deleter calls this).
    void refund(uint32_t bytes);

private:
    explicit ReceiveCredit(size_t bound);

    const size_t bound_;
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<int64_t> heldBackEnded_{0};
    std::mutex mutex_;
    std::condition_variable room_;
    bool cancelled_ = false;
};
