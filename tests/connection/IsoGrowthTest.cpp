// An isochronous reply grows when its packets are spread to their slots:
// the growth is charged to the message's receive account and budget before
// anything is allocated, comes back when the message is freed, and is
// refused, never waited for, when the budget has no room for it now; the
// reply is then a failed transfer.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "connection/ReceiveCredit.h"
#include "connection/ServerMessageCodec.h"
#include "payloads/Bus.h"
#include "payloads/ByteOrder.h"
#include "tests/connection/HubConnection.h"
#include "tests/connection/ReplyRequests.h"
#include "tests/connection/MsgBytes.h"
#include "tests/testserver/TransferCodec.h"

using namespace msgbytes;

namespace {

// Own rooms of 4 KiB, a shared room of 64 KiB, frames of up to 1 KiB go by
// the own room.
constexpr size_t kSmallLane = 4096;
constexpr size_t kLargeLane = 65536;
constexpr size_t kSmallFrame = 1024;

// An IsoTransferV2Ack of two packets with one byte each, in slots of
// `slot` bytes: 38 payload bytes that spread to 12 + 24 + 2 * slot.
Bytes isoReply(uint32_t slot)
{
    Bytes p;
    putLe(p, 2, 4); // result: the data bytes
    putLe(p, 0, 4);
    putLe(p, 0, 4);
    for (int i = 0; i < 2; ++i)
    {
        putLe(p, slot, 4);
        putLe(p, 1, 4);
        putLe(p, 0, 4);
    }
    append(p, {0xA1, 0xB2});
    return message(76, 5, p);
}

// The message as the receive thread hands it on: its bytes counted in the
// budget as they arrive, then its charge handed to the message.
MsgPtr received(ReceiveCredit& credit, const Bytes& bytes)
{
    ReceiveCredit::Frame frame;
    credit.beginFrame(0, bytes.size(), &frame);
    if (!credit.fill(frame, bytes.size()))
        return nullptr;
    MsgPtr msg = toMsg(bytes);
    credit.charge(msg, frame);
    return msg;
}

// Messages kept beside the reply until less than `freeBelow` bytes are
// free: in the reply's own connection's room (other messages of it), or in
// the shared room (messages of other connections).
struct Crowd
{
    Crowd(ReceiveBudget& budget, ReceiveCredit& own, BudgetLane lane, size_t freeBelow) : budget_(budget)
    {
        const std::atomic<bool> never{false};
        if (lane == BudgetLane::Small)
        {
            for (;;)
            {
                const size_t free = budget.laneSize(lane) - own.held();
                if (free < freeBelow || free < kMsgHeaderSize + 1)
                    break;
                const size_t bytes = std::min(free - std::min(free, freeBelow - 1), kSmallFrame);
                MsgPtr kept = received(own, message(2, 0, Bytes(std::max(bytes, kMsgHeaderSize) - kMsgHeaderSize)));
                if (!kept)
                    break;
                held += msgSize(kept);
                kept_.push_back(std::move(kept));
            }
            return;
        }
        const size_t free = budget.laneSize(lane) - budget.used(lane);
        if (free < freeBelow)
            return;
        const size_t bytes = free - (freeBelow - 1);
        holders_.push_back(std::make_unique<ReceiveBudget::Holder>());
        EXPECT_TRUE(budget.request(*holders_.back(), lane, bytes, never));
        EXPECT_TRUE(budget.fill(*holders_.back(), bytes));
        budget.endPlace(*holders_.back(), 0);
        held += bytes;
    }
    ~Crowd()
    {
        kept_.clear();
        for (auto& holder : holders_)
            budget_.leave(*holder);
    }

    ReceiveBudget& budget_;
    std::vector<MsgPtr> kept_;
    std::vector<std::unique_ptr<ReceiveBudget::Holder>> holders_;
    size_t held = 0;
};

} // namespace

TEST(IsoGrowth, ChargedLikeTheMessageReturnedOnFreeRefusedWithoutRoom)
{
    constexpr size_t kReply = kMsgHeaderSize + 38;
    struct Case
    {
        const char* what;
        bool budgeted;
        BudgetLane crowded; // where other connections keep messages after the reply
        size_t freeBelow;   // ... until less than this is free there
        uint32_t slot;
        bool converted;
        BudgetLane lane; // the lane that holds the message afterwards
    } cases[] = {
        {"grows within its own room", true, BudgetLane::None, 0, 64, true, BudgetLane::Small},
        {"grows past a small frame: moves to the shared room", true, BudgetLane::None, 0, 1000, true,
         BudgetLane::Large},
        {"its own room full: moves to the shared room", true, BudgetLane::Small, 126, 64, true, BudgetLane::Large},
        {"shared room without room now", true, BudgetLane::Large, 2069, 1000, false, BudgetLane::Small},
        {"larger than the whole shared room", true, BudgetLane::None, 0, 40000, false, BudgetLane::Small},
        {"an account without a budget", false, BudgetLane::None, 0, 40000, true, BudgetLane::None},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(kSmallLane, kLargeLane, kSmallFrame);
        auto credit = ReceiveCredit::create(ReceiveCredit::kDefaultBound, c.budgeted ? budget : nullptr);
        MsgPtr msg = received(*credit, isoReply(c.slot));
        ASSERT_TRUE(msg);
        std::map<BudgetLane, size_t> others;
        std::unique_ptr<Crowd> crowd;
        if (c.crowded != BudgetLane::None)
        {
            crowd = std::make_unique<Crowd>(*budget, *credit, c.crowded, c.freeBelow);
            others[c.crowded] = crowd->held;
        }

        const size_t spread = kMsgHeaderSize + 12 + 24 + 2 * size_t{c.slot};
        bool noRoom = true;
        EXPECT_EQ(servercodec::convertIsoReply(msg, &noRoom), c.converted);
        EXPECT_EQ(noRoom, !c.converted);
        EXPECT_EQ(msg->type, 37);
        EXPECT_EQ(msg.get_deleter().lane, c.lane);
        if (c.converted)
        {
            EXPECT_EQ(msgSize(msg), spread);
            EXPECT_EQ(msgPayload(msg)[36 + c.slot], 0xB2); // the second packet, in its slot
        }
        else
        {
            // Failed as an inconsistent reply is, at its own size.
            EXPECT_EQ(msgSize(msg), kReply);
            EXPECT_EQ(static_cast<int32_t>(byteorder::le32(msgPayload(msg))), servercodec::kIsoFailedStatus);
        }
        // The account and the budget hold the message as it is now.
        EXPECT_EQ(msg.get_deleter().charged, msgSize(msg));
        const size_t ownKept = c.crowded == BudgetLane::Small ? others[BudgetLane::Small] : 0;
        EXPECT_EQ(credit->outstanding(), msgSize(msg) + ownKept);
        for (BudgetLane lane : {BudgetLane::Small, BudgetLane::Large})
            EXPECT_EQ(budget->used(lane), (lane == c.lane ? msgSize(msg) : 0) + others[lane]);
        EXPECT_LE(budget->highWater(), budget->size(2));

        // Everything comes back with the message.
        msg.reset();
        crowd.reset();
        EXPECT_EQ(credit->outstanding(), 0u);
        EXPECT_EQ(budget->used(), 0u);
    }
}

TEST(IsoGrowth, ReplyTooShortForTheStatusWithoutRoomIsOnlyRetyped)
{
    auto budget = ReceiveBudget::create(kSmallLane, kLargeLane, kSmallFrame);
    auto credit = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);
    const Bytes reply = message(76, 5, {1, 0});
    MsgPtr msg = received(*credit, reply);
    ASSERT_TRUE(msg);
    // Neither its own room nor the shared one has room for the status.
    Crowd small(*budget, *credit, BudgetLane::Small, 4);
    Crowd large(*budget, *credit, BudgetLane::Large, reply.size() + 4);
    const size_t used = budget->used();

    bool noRoom = true;
    EXPECT_FALSE(servercodec::convertIsoReply(msg, &noRoom));
    EXPECT_FALSE(noRoom) << "inconsistent before it needs room";
    EXPECT_EQ(msg->type, 37);
    EXPECT_EQ(uint32_t{msg->payloadLength}, 2u);
    EXPECT_EQ(credit->outstanding(), reply.size() + small.held);
    msg.reset();
    EXPECT_EQ(credit->outstanding(), small.held);
    EXPECT_EQ(budget->used(), used - reply.size());
}

TEST(IsoGrowth, ShrunkMessageRegrowsWithoutASecondCharge)
{
    auto budget = ReceiveBudget::create(kSmallLane, kLargeLane, kSmallFrame);
    auto credit = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);
    MsgPtr msg = received(*credit, isoReply(64));
    ASSERT_TRUE(msg);
    const size_t before = msgSize(msg);
    ASSERT_TRUE(resizeMsg(msg, 4));
    ASSERT_TRUE(resizeMsg(msg, static_cast<uint32_t>(before - kMsgHeaderSize)));
    EXPECT_EQ(credit->outstanding(), before);
    EXPECT_EQ(budget->used(), before);
    ASSERT_TRUE(resizeMsg(msg, static_cast<uint32_t>(before - kMsgHeaderSize + 10)));
    EXPECT_EQ(credit->outstanding(), before + 10);
    EXPECT_EQ(budget->used(BudgetLane::Small), before + 10);
    msg.reset();
    EXPECT_EQ(credit->outstanding(), 0u);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(IsoGrowth, NotSpreadWhenNoDriverTakesIt)
{
    zvtest::HubConnection::Options options;
    options.withDriver = false;
    zvtest::HubConnection hub(options);
    zvtest::BusRecorder events({EventId::DeviceInfo});
    ASSERT_TRUE(hub.waitBound());
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    budget->resetHighWater();

    // Slots of 16 MiB; a marker after it shows that it was handled.
    const Bytes reply = isoReply(16 * 1024 * 1024);
    hub.session()->send(
        zvts::makeMessage(zvts::kIsoTransferV2Ack, Bytes(reply.begin() + kMsgHeaderSize, reply.end()), 5));
    ASSERT_TRUE(zvtest::allHandled(hub, events));
    EXPECT_LT(budget->highWater(), ReceiveBudget::kSmallFrame);
}
