#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "connection/MsgHeader.h"
#include "connection/ReceiveBudget.h"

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
// The account is also the connection's way into the process's receive
// budget (ReceiveBudget): each frame takes its sizes there before it is
// read on, and its message carries that part back with its charge. Time
// spent waiting for the budget counts as holding the server back.
//
// Threads: charge(), waitForRoom() and admitFrame() on the receive thread;
// chargeGrowth() by the message's owner; charges come back on any thread
// (freeing never waits); cancel() on the close thread. The account lives
// as long as any message that carries a charge, which may outlive its
// connection (in the driver's work list).
class ReceiveCredit : public std::enable_shared_from_this<ReceiveCredit>
{
public:
    // A few MiB: far more than a burst of transfer replies, far less than a
    // server could send while the local side stalls.
    static constexpr size_t kDefaultBound = ReceiveBudget::kCreditBound;

    // What one frame took from the budget while it is read and decoded:
    // its LZ4 block (none for a plain frame) and its message. The block's
    // part goes back once the frame is decoded, the message's part goes
    // with the message (charge); what is left goes back on destruction
    // (a read or a decode that failed).
    class Frame
    {
    public:
        Frame() = default;
        ~Frame() { giveBack(); }
        Frame(Frame&& other) noexcept { *this = std::move(other); }
        Frame& operator=(Frame&& other) noexcept;
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        // The block was freed: its part goes back.
        void decoded();
        size_t blockBytes() const { return block_; }
        size_t messageBytes() const { return message_; }

    private:
        friend class ReceiveCredit;
        void giveBack();

        std::shared_ptr<ReceiveBudget> budget_;
        BudgetLane lane_ = BudgetLane::None;
        size_t block_ = 0;
        size_t message_ = 0;
    };

    // Without a budget, frames are not counted beyond the credit.
    static std::shared_ptr<ReceiveCredit> create(size_t bound = kDefaultBound,
                                                 std::shared_ptr<ReceiveBudget> budget = nullptr);

    ReceiveCredit(const ReceiveCredit&) = delete;
    ReceiveCredit& operator=(const ReceiveCredit&) = delete;

    // Charges the message's size; it comes back when the message is freed.
    void charge(MsgPtr& msg);
    // The same for a message decoded from `frame`, which hands its
    // message's part of the budget over to the message.
    void charge(MsgPtr& msg, Frame& frame);

    // Charges what a message of this account grows by, before its block
    // grows to `newSize` bytes (resizeMsg does this): in the budget as
    // ReceiveBudget::tryGrow does, and in the account. Never waits: false,
    // with nothing taken, when the budget has no room for it now.
    bool chargeGrowth(MsgDeleter& deleter, size_t newSize);

    // Waits while the charges outstanding reach the bound. False once
    // cancelled. `waited` tells whether the call had to wait.
    bool waitForRoom(bool* waited = nullptr);
    // Takes a frame's sizes from the budget (`blockBytes` 0 for a plain
    // frame), waiting while they do not fit. False once cancelled.
    bool admitFrame(size_t blockBytes, size_t messageBytes, Frame* frame, bool* waited = nullptr);
    // Ends a wait for good (the connection closes).
    void cancel();

    size_t bound() const { return bound_; }
    size_t outstanding() const;
    const std::shared_ptr<ReceiveBudget>& budget() const { return budget_; }
    // True while the receive thread waits for room or for the budget.
    bool holdingBack() const { return waiting_.load() || waitingForBudget_.load(); }
    // The steady-clock time (ns) when the receive thread was last held
    // back: now while it waits, else when its last wait ended (0: never).
    int64_t lastHeldBackNanos() const;

    // Returns a charge (the message's deleter calls this).
    void refund(uint32_t bytes, BudgetLane lane = BudgetLane::None);

private:
    ReceiveCredit(size_t bound, std::shared_ptr<ReceiveBudget> budget);

    const size_t bound_;
    const std::shared_ptr<ReceiveBudget> budget_;
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> waitingForBudget_{false};
    std::atomic<int64_t> heldBackEnded_{0};
    std::mutex mutex_;
    std::condition_variable room_;
    std::atomic<bool> cancelled_{false};
};
