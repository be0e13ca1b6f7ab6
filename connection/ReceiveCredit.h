#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// budget (ReceiveBudget): each frame takes room there as its body arrives,
// and its message carries that room back with its charge. Time spent
// waiting for the budget counts as holding the server back, also when the
// frame asks again after its room went back: it asks with its server's
// bytes in hand.
//
// Threads: charge(), waitForRoom() and the frame operations on the receive
// thread; chargeGrowth() by the message's owner; charges come back on any
// thread (freeing never waits); cancel() on the close thread. The account
// lives as long as any message that carries a charge, which may outlive
// its connection (in the driver's work list).
class ReceiveCredit : public std::enable_shared_from_this<ReceiveCredit>
{
public:
    // A few MiB: far more than a burst of transfer replies, far less than a
    // server could send while the local side stalls.
    static constexpr size_t kDefaultBound = ReceiveBudget::kCreditBound;

    // One frame being read: its sizes, and what of it the budget holds.
    // Nothing is taken before bytes of its body are in hand (fill); its
    // room is then its whole need, the message beside the block included.
    // What it does not hand over to its message goes back when it ends.
    class Frame
    {
    public:
        Frame() = default;
        ~Frame() { end(); }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        size_t need() const { return block_ + message_; }
        size_t filled() const { return filled_; }
        BudgetLane lane() const { return lane_; }

    private:
        friend class ReceiveCredit;
        void end();

        ReceiveCredit* account_ = nullptr;
        BudgetLane lane_ = BudgetLane::None;
        size_t block_ = 0;
        size_t message_ = 0;
        size_t filled_ = 0;
        bool placed_ = false;
    };

    // Without a budget, frames are not counted beyond the credit.
    static std::shared_ptr<ReceiveCredit> create(size_t bound = kDefaultBound,
                                                 std::shared_ptr<ReceiveBudget> budget = nullptr);

    ~ReceiveCredit();
    ReceiveCredit(const ReceiveCredit&) = delete;
    ReceiveCredit& operator=(const ReceiveCredit&) = delete;

    // Charges the message's size; it comes back when the message is freed.
    void charge(MsgPtr& msg);
    // The same for the message decoded from `frame`, which hands its room
    // over to the message; the rest of what the frame holds (its block)
    // goes back.
    void charge(MsgPtr& msg, Frame& frame);

    // Charges what a message of this account grows by, before its block
    // grows to `newSize` bytes (resizeMsg does this): in the budget as
    // ReceiveBudget::tryGrow does, and in the account. Never waits: false,
    // with nothing taken, when the budget has no room for it now.
    bool chargeGrowth(MsgDeleter& deleter, size_t newSize);

    // Waits while the charges outstanding reach the bound. False once
    // cancelled. `waited` tells whether the call had to wait.
    bool waitForRoom(bool* waited = nullptr);

    // Starts a frame of an LZ4 block of `blockBytes` (0 for a plain frame)
    // and a message of `messageBytes`; nothing is taken yet.
    void beginFrame(size_t blockBytes, size_t messageBytes, Frame* frame);
    // Counts `bytes` of the frame now in hand (body bytes, or the message
    // beside a complete block), asking for the frame's room first when it
    // has none, and waiting while the budget has no room. False once
    // cancelled.
    bool fill(Frame& frame, size_t bytes, bool* waited = nullptr);
    // The reader waits for more of the frame from its server (from now
    // on), or not (any more).
    void waitingForServer(bool waiting);
    // Bytes came in from the server.
    void noteProgress();

    // Why the connection's server counts as one the user chose: its large
    // frames then go by the budget's room for such servers, which
    // strangers cannot take.
    enum ChosenFor : unsigned
    {
        kChosenByUser = 1, // the manual list, a rendezvous address
        kDeviceUsed = 2,   // a device of it is in use by this client
        kUseAsked = 4,     // a use request of ours waits for its answer
    };
    // With `until` (steady-clock nanoseconds), the reason ends by itself
    // then.
    void setChosen(ChosenFor reason, bool chosen, int64_t until = 0);
    bool isChosen() const { return budget_ && budget_->isChosen(holder_); }

    // What to do when the budget cuts this connection (its frame held the
    // shared room without keeping pace while others waited): close it.
    // Runs on another connection's receive thread. Set before reading.
    void setCutHandler(std::function<void()> handler);

    // Ends a wait for good (the connection closes).
    void cancel();

    size_t bound() const { return bound_; }
    size_t outstanding() const;
    const std::shared_ptr<ReceiveBudget>& budget() const { return budget_; }
    // True while the receive thread waits for room or for the budget; for
    // the budget, from just before it asks for a frame's room, so this is
    // also true for a moment when the room is granted at once.
    bool holdingBack() const { return waiting_.load() || waitingForBudget_.load(); }
    // True while the receive thread waits for messages of this connection
    // to be consumed: for the charges to drop below the bound (they
    // reached it), or for room in the connection's own room of the budget.
    bool waitingForRoom() const
    {
        return waiting_.load() || (budget_ && budget_->waitingForOwnRoom(holder_));
    }
    // The steady-clock time (ns) when the receive thread was last held
    // back: now while it waits, else when its last wait ended (0: never).
    int64_t lastHeldBackNanos() const;
    // The steady-clock time (ns) when bytes last came in (0: never).
    int64_t lastProgressNanos() const { return progress_.load(); }
    // What the connection holds in the budget now.
    size_t held() const;

    // Returns a charge (the message's deleter calls this).
    void refund(uint32_t bytes, BudgetLane lane = BudgetLane::None, BudgetRoom room = BudgetRoom::Strangers);

private:
    ReceiveCredit(size_t bound, std::shared_ptr<ReceiveBudget> budget);

    const size_t bound_;
    const std::shared_ptr<ReceiveBudget> budget_;
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> waitingForBudget_{false};
    std::atomic<int64_t> heldBackEnded_{0};
    std::atomic<int64_t> progress_{0};
    ReceiveBudget::Holder holder_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::atomic<bool> cancelled_{false};
};
