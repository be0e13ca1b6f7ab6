// Many servers that each send one small LZ4 frame decompressing to the
// frame limit (50 MiB), all at once: the connections share one receive
// budget, so the process holds a few such messages at a time instead of
// all of them, every message still arrives intact, a connection carrying a
// device's transfer replies keeps moving meanwhile, a connection whose
// consumer stopped keeps only its own share, and a reader waiting for the
// budget is neither taken for a dead server nor left hanging at the close.
// Isochronous replies of a few hundred bytes that spread to the frame limit
// grow only within the same budget.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "connection/ReceiveBudget.h"
#include "connection/ServerMessageCodec.h"
#include "payloads/ByteOrder.h"
#include "tests/connection/HubConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/StallingDriver.h"
#include "tests/testserver/TransferCodec.h"

using namespace zvtest;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLargePayload = kMaxFrameSize - kMsgHeaderSize;
constexpr size_t kPeriod = 4096;
constexpr uint32_t kReplyLength = 65536;
// The connections of the largest fleet here, for what the budget may hold.
constexpr size_t kConnections = 66;

// The repeating block of the large message tagged `tag` (it compresses
// about 255 to 1, as a hostile frame would).
std::vector<uint8_t> largeBlock(uint32_t tag)
{
    std::vector<uint8_t> block(kPeriod);
    uint32_t x = tag * 2654435761u + 1;
    for (size_t j = 0; j < kPeriod; ++j)
    {
        x = x * 1103515245u + 12345u;
        block[j] = static_cast<uint8_t>(x >> 24);
    }
    return block;
}

void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One frame, laid out by hand: an LZ4 block holding a bulk transfer reply
// of the frame limit (address 1, the tag), its payload the 4-byte result
// and then the tag's block over and over. The block is two sequences of
// the LZ4 block format: the header, the result and one period as literals
// with a match 4096 bytes back that repeats the period up to the last 5
// bytes; then those 5 bytes as literals (a block ends with at least 5).
zvts::Bytes largeFrame(uint32_t tag)
{
    const std::vector<uint8_t> period = largeBlock(tag);
    std::vector<uint8_t> literals(kMsgHeaderSize + 4);
    literals[0] = 19; // BulkIntTransferAck
    putLe32(&literals[5], tag);
    putLe32(&literals[25], 1);
    putLe32(&literals[29], kLargePayload);
    putLe32(&literals[33], kLargePayload - 4);
    literals.insert(literals.end(), period.begin(), period.end());
    const size_t lastLiterals = 5;
    const size_t matchLength = kMaxFrameSize - literals.size() - lastLiterals;

    auto lengthBytes = [](zvts::Bytes& out, size_t rest) { // after a nibble of 15
        for (; rest >= 255; rest -= 255)
            out.push_back(255);
        out.push_back(static_cast<uint8_t>(rest));
    };
    zvts::Bytes block{0xFF}; // 15+ literals, match length 19+
    lengthBytes(block, literals.size() - 15);
    block.insert(block.end(), literals.begin(), literals.end());
    block.push_back(kPeriod & 0xFF);
    block.push_back(kPeriod >> 8);
    lengthBytes(block, matchLength - 4 - 15);
    block.push_back(lastLiterals << 4);
    const size_t end = kMaxFrameSize - kMsgHeaderSize - 4; // data bytes in all
    for (size_t k = end - lastLiterals; k < end; ++k)
        block.push_back(period[k % kPeriod]);

    zvts::Bytes frame(8);
    putLe32(&frame[0], static_cast<uint32_t>(block.size()));
    putLe32(&frame[4], kMaxFrameSize);
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

bool largeIntact(const MsgHeader* msg)
{
    if (msg->payloadLength != kLargePayload)
        return false;
    const uint8_t* payload = msgPayload(msg);
    uint8_t result[4];
    putLe32(result, kLargePayload - 4);
    if (std::memcmp(payload, result, 4) != 0)
        return false;
    const std::vector<uint8_t> block = largeBlock(msg->tag);
    for (size_t at = 4; at < kLargePayload; at += kPeriod)
        if (std::memcmp(payload + at, block.data(), std::min(kPeriod, size_t{kLargePayload} - at)) != 0)
            return false;
    return true;
}

// A hostile isochronous reply: 16 packets of one byte each in slots that
// add up to nearly the frame limit, 220 payload bytes that spread to 50 MiB.
constexpr uint32_t kIsoPackets = 16;
constexpr uint32_t kIsoSlot = (kMaxFrameSize - kMsgHeaderSize - 12 - 12 * kIsoPackets) / kIsoPackets;

constexpr uint32_t isoReplyPayload() { return 12 + 13 * kIsoPackets; }

std::vector<uint8_t> isoReply()
{
    std::vector<uint8_t> p(isoReplyPayload());
    putLe32(&p[0], kIsoPackets); // result: the data bytes
    for (uint32_t i = 0; i < kIsoPackets; ++i)
    {
        putLe32(&p[12 + 12 * i], kIsoSlot);
        putLe32(&p[16 + 12 * i], 1);
        p[12 + 12 * kIsoPackets + i] = static_cast<uint8_t>(0xA0 + i);
    }
    return p;
}

// Spread: every packet's byte at the start of its slot.
bool isoSpreadIntact(const MsgHeader* msg)
{
    if (msg->payloadLength != 12 + 12 * kIsoPackets + kIsoPackets * kIsoSlot ||
        byteorder::le32(msgPayload(msg)) != kIsoPackets)
        return false;
    const uint8_t* data = msgPayload(msg) + 12 + 12 * kIsoPackets;
    for (uint32_t i = 0; i < kIsoPackets; ++i)
        if (data[size_t{i} * kIsoSlot] != 0xA0 + i || data[size_t{i} * kIsoSlot + 1] != 0)
            return false;
    return true;
}

// The client driver of all connections: checks every large reply (its
// bytes, and that it came on the connection its tag names) and the order
// of the small ones per connection, and counts the isochronous replies,
// spread or failed; keeps the large replies while told to, and everything
// of the stalled connections, as a local side that stopped consuming.
class FloodDriver : public DriverSink
{
public:
    void queueDriverWork(MsgPtr msg, int32_t connectionId) override
    {
        if (msg && msgType(msg) == MsgType::IsoTransferAck)
            return takeIso(std::move(msg), connectionId);
        if (!msg || msgType(msg) != MsgType::BulkIntTransferAck)
            return;
        const bool large = msg->payloadLength == kLargePayload;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((large && holdLarge_) || stalled_.count(connectionId))
            {
                // Checked when let go: the receive thread that hands it
                // over is not kept busy meanwhile.
                count(msg.get(), connectionId, true);
                held_.emplace_back(std::move(msg), connectionId);
                return;
            }
        }
        const bool intact = !large || checkLarge(msg.get(), connectionId);
        std::lock_guard<std::mutex> lock(mutex_);
        count(msg.get(), connectionId, intact);
    }

    void notifyStopUsing(uint32_t, uint16_t) override {}

    void holdLarge()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdLarge_ = true;
    }
    // Adds a stalled connection.
    void stall(int32_t connectionId)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_.insert(connectionId);
    }
    // Frees what is held and takes everything from now on.
    void release()
    {
        std::vector<std::pair<MsgPtr, int32_t>> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holdLarge_ = false;
            stalled_.clear();
            held.swap(held_);
        }
        size_t damaged = 0;
        for (const auto& entry : held)
            damaged += entry.first->payloadLength == kLargePayload && !checkLarge(entry.first.get(), entry.second);
        std::lock_guard<std::mutex> lock(mutex_);
        damaged_ += damaged;
    }

    size_t largeArrived() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& entry : largeArrived_)
            n += entry.second;
        return n;
    }
    size_t largeArrivedOn(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = largeArrived_.find(connectionId);
        return found == largeArrived_.end() ? 0 : found->second;
    }
    size_t damaged() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return damaged_;
    }
    size_t outOfOrder() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return outOfOrder_;
    }
    uint32_t smallTaken(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = nextSmall_.find(connectionId);
        return found == nextSmall_.end() ? 0 : found->second;
    }
    // Waits until the connection's small replies reach `count`.
    bool waitSmall(int32_t connectionId, uint32_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return nextSmall_[connectionId] >= count; });
    }

    // The connection's isochronous replies that were spread (and found
    // intact) and that came as failed transfers.
    size_t isoSpread(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = isoSpread_.find(connectionId);
        return found == isoSpread_.end() ? 0 : found->second;
    }
    size_t isoFailed(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = isoFailed_.find(connectionId);
        return found == isoFailed_.end() ? 0 : found->second;
    }

    DriverLookup lookup()
    {
        return [this]() -> DriverSink* { return this; };
    }

private:
    void takeIso(MsgPtr msg, int32_t connectionId)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int32_t status = static_cast<int32_t>(byteorder::le32(msgPayload(msg)));
        if (status == servercodec::kIsoFailedStatus && msg->payloadLength == isoReplyPayload())
            ++isoFailed_[connectionId];
        else if (isoSpreadIntact(msg.get()))
            ++isoSpread_[connectionId];
        else
            ++damaged_;
        if (stalled_.count(connectionId))
            held_.emplace_back(std::move(msg), connectionId);
        changed_.notify_all();
    }

    static bool checkLarge(const MsgHeader* msg, int32_t connectionId)
    {
        return largeIntact(msg) && msg->tag == static_cast<uint32_t>(connectionId);
    }

    void count(const MsgHeader* msg, int32_t connectionId, bool intact)
    {
        if (msg->payloadLength == kLargePayload)
        {
            ++largeArrived_[connectionId];
            damaged_ += !intact;
        }
        else
        {
            uint32_t& next = nextSmall_[connectionId];
            outOfOrder_ += msg->tag != next || msg->payloadLength != 4 + kReplyLength;
            next = msg->tag + 1;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, size_t> largeArrived_;
    std::map<int32_t, size_t> isoSpread_;
    std::map<int32_t, size_t> isoFailed_;
    std::map<int32_t, uint32_t> nextSmall_;
    size_t damaged_ = 0;
    size_t outOfOrder_ = 0;
    bool holdLarge_ = false;
    std::set<int32_t> stalled_;
    std::vector<std::pair<MsgPtr, int32_t>> held_;
};

// Connections with ids 1..n, each to a server of its own, all bound.
struct Fleet
{
    bool start(size_t n, const std::function<void(FakeApplication&)>& configure = nullptr)
    {
        for (size_t i = 0; i < n; ++i)
        {
            HubConnection::Options options;
            options.connectionId = static_cast<uint16_t>(i + 1);
            options.driverLookup = driver.lookup();
            options.configure = configure;
            hubs.push_back(std::make_unique<HubConnection>(options));
            if (!hubs.back()->waitForState(ConnectionStatus::Started | ConnectionStatus::Bound, 30s) ||
                !hubs.back()->session())
                return false;
        }
        return true;
    }
    HubConnection& hub(int32_t connectionId) { return *hubs.at(static_cast<size_t>(connectionId - 1)); }
    void sendLarge(int32_t connectionId) { hub(connectionId).session()->sendRaw(largeFrame(connectionId)); }

    FloodDriver driver;
    std::vector<std::unique_ptr<HubConnection>> hubs;
};

// A device in use: its server answers `count` bulk reads of 64 KiB, at
// most 8 ahead of what the client passed on, as a kernel keeps a few
// requests in flight. True when all were answered and passed on.
bool runDevice(Fleet& fleet, int32_t connectionId, uint32_t count)
{
    std::atomic<bool> stalled{false};
    std::thread server([&] {
        auto session = fleet.hub(connectionId).session();
        for (uint32_t tag = 0; tag < count && !stalled; ++tag)
        {
            if (tag >= 8 && !fleet.driver.waitSmall(connectionId, tag - 8, 60s))
                stalled = true;
            session->send(
                zvts::makeMessage(zvts::kBulkIntTransferAck, StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
        }
    });
    const bool done =
        pumpUntil([&] { return stalled || fleet.driver.smallTaken(connectionId) >= count; }, std::chrono::seconds(90));
    stalled = true;
    server.join();
    return done && fleet.driver.smallTaken(connectionId) == count;
}

// The peak resident size starts again from the current one.
bool resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

class ManyLargeFrames : public ::testing::TestWithParam<size_t>
{
};

} // namespace

TEST_P(ManyLargeFrames, EveryOneArrivesWithinTheBudgetWhileADeviceKeepsMoving)
{
    const size_t servers = GetParam();
    // The thread checker keeps the state of every byte of the 3 GiB that
    // 64 servers send; the 16 servers' case runs the same paths there.
    if (kThreadSanitized && servers > 16)
        GTEST_SKIP() << "too slow with the thread checker; the 16 servers' case covers its paths";
    const int32_t device = static_cast<int32_t>(servers + 1);
    Fleet fleet;
    ASSERT_TRUE(fleet.start(servers + 1));
    std::vector<zvts::Bytes> frames;
    for (size_t i = 1; i <= servers; ++i)
        frames.push_back(largeFrame(static_cast<uint32_t>(i)));
    const size_t need = frames[0].size() - 8 + kMaxFrameSize; // the block beside its message

    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    budget->resetHighWater();
    const bool measure = !kSanitized && resetPeakResident();
    const uint64_t residentBefore = statusKib(::getpid(), "VmRSS");

    // The consumer keeps every large message until told otherwise: the
    // budget fills, and the other readers wait for it.
    fleet.driver.holdLarge();
    for (size_t i = 0; i < servers; ++i)
        fleet.hub(static_cast<int32_t>(i + 1)).session()->sendRaw(std::move(frames[i]));
    frames.clear();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return fleet.driver.largeArrived() >= 2 &&
                   fleet.driver.largeArrived() + budget->waiting(BudgetLane::Large) == servers;
        },
        std::chrono::seconds(120)))
        << fleet.driver.largeArrived() << " arrived, " << budget->waiting(BudgetLane::Large) << " waiting";
    const size_t admitted = fleet.driver.largeArrived();
    EXPECT_LE(admitted * need, ReceiveBudget::kLargeLaneSize);

    // The device's small replies pass all those waiting readers.
    EXPECT_TRUE(runDevice(fleet, device, 256)) << fleet.driver.smallTaken(device) << " replies passed on";
    EXPECT_EQ(fleet.driver.largeArrived(), admitted);
    EXPECT_EQ(budget->waiting(BudgetLane::Large), servers - admitted);

    fleet.driver.release();
    EXPECT_TRUE(pumpUntil([&] { return fleet.driver.largeArrived() == servers; }, std::chrono::seconds(240)))
        << fleet.driver.largeArrived() << " of " << servers << " arrived";
    for (size_t i = 1; i <= servers; ++i)
        EXPECT_EQ(fleet.driver.largeArrivedOn(static_cast<int32_t>(i)), 1u) << "connection " << i;
    EXPECT_EQ(fleet.driver.damaged(), 0u);
    EXPECT_EQ(fleet.driver.outOfOrder(), 0u);
    EXPECT_LE(budget->highWater(), budget->size(kConnections));
    EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
    if (measure)
    {
        const uint64_t growthKib = statusKib(::getpid(), "VmHWM") - residentBefore;
        EXPECT_LE(growthKib, 160u * 1024) << "peak resident growth " << growthKib / 1024 << " MiB";
    }
}

INSTANTIATE_TEST_SUITE_P(HostileFrames, ManyLargeFrames, ::testing::Values(size_t{16}, size_t{64}),
                         [](const ::testing::TestParamInfo<size_t>& servers) {
                             return std::to_string(servers.param) + "Servers";
                         });

TEST(HostileFrames, StalledConsumerKeepsItsShareAndTheOthersGoOn)
{
    constexpr size_t kOthers = 16;
    constexpr int32_t kStalled = 1;
    constexpr int32_t kDevice = kOthers + 2;
    Fleet fleet;
    ASSERT_TRUE(fleet.start(kOthers + 2));

    // Nearly its own room's worth of small replies, then a large one: all
    // kept; the small replies after it wait for that room.
    fleet.driver.stall(kStalled);
    auto stalledSession = fleet.hub(kStalled).session();
    constexpr uint32_t kBefore = 14;
    for (uint32_t tag = 0; tag < kBefore; ++tag)
        stalledSession->send(
            zvts::makeMessage(zvts::kBulkIntTransferAck, StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
    fleet.sendLarge(kStalled);
    for (uint32_t tag = kBefore; tag < 2 * kBefore; ++tag)
        stalledSession->send(
            zvts::makeMessage(zvts::kBulkIntTransferAck, StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
    const ReceiveCredit& credit = fleet.hub(kStalled).connection->receiveCredit();
    ASSERT_TRUE(pumpUntil([&] { return fleet.driver.largeArrivedOn(kStalled) == 1 && credit.holdingBack(); },
                          std::chrono::seconds(60)));
    EXPECT_LE(credit.outstanding(), credit.bound() + kMaxFrameSize);

    // The others' large frames all come through, and the device moves.
    for (int32_t id = 2; id <= static_cast<int32_t>(kOthers) + 1; ++id)
        fleet.sendLarge(id);
    EXPECT_TRUE(runDevice(fleet, kDevice, 256)) << fleet.driver.smallTaken(kDevice) << " replies passed on";
    EXPECT_TRUE(pumpUntil([&] { return fleet.driver.largeArrived() == kOthers + 1; }, std::chrono::seconds(240)))
        << fleet.driver.largeArrived() - 1 << " of " << kOthers << " arrived";
    EXPECT_TRUE(credit.holdingBack());
    EXPECT_LE(credit.outstanding(), credit.bound() + kMaxFrameSize);

    // The stalled consumer resumes: what it was sent arrives, in order.
    fleet.driver.release();
    EXPECT_TRUE(pumpUntil([&] { return fleet.driver.smallTaken(kStalled) == 2 * kBefore; }, std::chrono::seconds(60)))
        << fleet.driver.smallTaken(kStalled);
    EXPECT_EQ(fleet.driver.damaged(), 0u);
    EXPECT_EQ(fleet.driver.outOfOrder(), 0u);
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    EXPECT_LE(budget->highWater(), budget->size(kConnections));
    EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
}

TEST(HostileFrames, ReaderWaitingForTheBudgetOutlastsPingsAndStopsAtTheClose)
{
    enum class Then
    {
        OutlastPings, // then the budget frees up and the message arrives
        Close,
    };
    for (const Then then : {Then::OutlastPings, Then::Close})
    {
        SCOPED_TRACE(then == Then::Close ? "closed while waiting" : "outlasts the ping time-out");
        LogCapture log;
        // Two connections keep a large message each; the third's frame
        // finds no room beside them.
        constexpr int32_t kWaiter = 3;
        Fleet fleet;
        ASSERT_TRUE(fleet.start(kWaiter, [](FakeApplication& app) {
            // A check every second; a time-out that a loaded machine's late
            // ping answers do not reach before the wait.
            app.set("/Transport/PingInterval", "1");
            app.set("/Transport/PingTimeout", "5");
        }));
        fleet.driver.holdLarge();
        for (int32_t id = 1; id < kWaiter; ++id)
            fleet.sendLarge(id);
        ASSERT_TRUE(pumpUntil([&] { return fleet.driver.largeArrived() == kWaiter - 1; }, std::chrono::seconds(60)));
        const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
        fleet.sendLarge(kWaiter);
        HubConnection& waiter = fleet.hub(kWaiter);
        ASSERT_TRUE(pumpUntil(
            [&] { return budget->waiting(BudgetLane::Large) == 1 && waiter.connection->receiveCredit().holdingBack(); },
            std::chrono::seconds(30)))
            << budget->waiting(BudgetLane::Large) << " waiting, " << budget->used() << " bytes taken, "
            << fleet.driver.largeArrived() << " arrived, waiter in state " << waiter.connection->getState() << "\n"
            << ::testing::PrintToString(log.texts());

        if (then == Then::OutlastPings)
        {
            // Eight more pings: the ping thread has looked at the silence
            // for longer than the time-out, all the while the reader waited.
            auto pings = [&] {
                size_t n = 0;
                for (const auto& entry : waiter.server.log().messages())
                    n += entry.message.type == zvts::kClientPing;
                return n;
            };
            const size_t before = pings();
            EXPECT_TRUE(pumpUntil(
                [&] { return pings() >= before + 8 || waiter.connection->getState() == ConnectionStatus::Closed; },
                std::chrono::seconds(60)));
            EXPECT_FALSE(log.contains("Server ping timeout")) << ::testing::PrintToString(log.texts());
            EXPECT_EQ(budget->waiting(BudgetLane::Large), 1u);
            fleet.driver.release();
            EXPECT_TRUE(pumpUntil([&] { return fleet.driver.largeArrivedOn(kWaiter) == 1; }, std::chrono::seconds(60)));
            EXPECT_EQ(waiter.connection->getState(), ConnectionStatus::Started | ConnectionStatus::Bound);
        }
        else
        {
            EXPECT_TRUE(waiter.close());
            EXPECT_EQ(budget->waiting(BudgetLane::Large), 0u);
            fleet.driver.release();
            EXPECT_EQ(fleet.driver.largeArrivedOn(kWaiter), 0u);
        }
        EXPECT_EQ(fleet.driver.damaged(), 0u);
        EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
    }
}

namespace {

size_t isoArrived(Fleet& fleet, int32_t connectionId)
{
    return fleet.driver.isoSpread(connectionId) + fleet.driver.isoFailed(connectionId);
}

void sendIsoReplies(Fleet& fleet, int32_t connectionId, uint32_t count)
{
    const std::vector<uint8_t> reply = isoReply();
    auto session = fleet.hub(connectionId).session();
    for (uint32_t tag = 0; tag < count; ++tag)
        session->send(zvts::makeMessage(zvts::kIsoTransferV2Ack, reply, 7, tag));
}

const char kNoRoomLine[] = "isochronous reply for device 7 does not fit in the receive budget now, reported as failed";

} // namespace

TEST(HostileFrames, IsoRepliesKeptByAStalledConsumerSpreadOnlyWithinTheBudget)
{
    // Four servers send replies that each spread to 50 MiB, to a local side
    // that keeps them: at most three fit in the large lane beside each
    // other, so at least one of the four servers' first replies fails.
    constexpr int32_t kHostile = 4;
    constexpr int32_t kDevice = kHostile + 1;
    constexpr uint32_t kReplies = 4;
    LogCapture log;
    Fleet fleet;
    ASSERT_TRUE(fleet.start(kDevice));
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    budget->resetHighWater();

    for (int32_t id = 1; id <= kHostile; ++id)
    {
        fleet.driver.stall(id);
        sendIsoReplies(fleet, id, kReplies);
    }
    // Each has had a reply handled; a reader whose spread replies pass its
    // credit reads no further.
    auto state = [&] {
        std::ostringstream out;
        for (int32_t id = 1; id <= kHostile; ++id)
        {
            const ReceiveCredit& credit = fleet.hub(id).connection->receiveCredit();
            out << "connection " << id << ": " << isoArrived(fleet, id) << " arrived, " << credit.outstanding()
                << " bytes outstanding" << (credit.holdingBack() ? ", held back" : "") << "\n";
        }
        out << "budget: " << budget->used(BudgetLane::Small) << " + " << budget->used(BudgetLane::Large) << " bytes";
        return out.str();
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (int32_t id = 1; id <= kHostile; ++id)
            {
                const size_t arrived = isoArrived(fleet, id);
                if (arrived < kReplies && !(arrived >= 1 && fleet.hub(id).connection->receiveCredit().holdingBack()))
                    return false;
            }
            return true;
        },
        std::chrono::seconds(120)))
        << state();
    size_t spread = 0;
    size_t failed = 0;
    for (int32_t id = 1; id <= kHostile; ++id)
    {
        spread += fleet.driver.isoSpread(id);
        failed += fleet.driver.isoFailed(id);
    }
    EXPECT_GE(spread, 1u);
    EXPECT_LE(spread * kMaxFrameSize, ReceiveBudget::kLargeLaneSize);
    EXPECT_GE(failed, 1u);
    EXPECT_TRUE(log.contains(kNoRoomLine)) << ::testing::PrintToString(log.texts());
    EXPECT_LE(budget->highWater(), budget->size(kConnections));

    // The device's small replies pass meanwhile.
    EXPECT_TRUE(runDevice(fleet, kDevice, 256)) << fleet.driver.smallTaken(kDevice) << " replies passed on";

    // The local side resumes: every reply arrives, spread or failed, and
    // all of it is given back.
    fleet.driver.release();
    for (int32_t id = 1; id <= kHostile; ++id)
        EXPECT_TRUE(pumpUntil([&] { return isoArrived(fleet, id) == kReplies; }, std::chrono::seconds(120)))
            << "connection " << id << ": " << isoArrived(fleet, id);
    EXPECT_EQ(fleet.driver.damaged(), 0u);
    EXPECT_LE(budget->highWater(), budget->size(kConnections));
    EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
    for (int32_t id = 1; id <= kDevice; ++id)
    {
        const ReceiveCredit& credit = fleet.hub(id).connection->receiveCredit();
        EXPECT_TRUE(pumpUntil([&] { return credit.outstanding() == 0; }, std::chrono::seconds(20)))
            << "connection " << id << ": " << credit.outstanding();
        EXPECT_EQ(fleet.hub(id).connection->getState(), ConnectionStatus::Started | ConnectionStatus::Bound);
    }

    // With room again, such a reply is spread as before.
    const size_t spreadBefore = fleet.driver.isoSpread(1);
    const size_t failedBefore = fleet.driver.isoFailed(1);
    sendIsoReplies(fleet, 1, 3);
    EXPECT_TRUE(pumpUntil([&] { return isoArrived(fleet, 1) == kReplies + 3; }, std::chrono::seconds(120)));
    EXPECT_EQ(fleet.driver.isoSpread(1), spreadBefore + 3);
    EXPECT_EQ(fleet.driver.isoFailed(1), failedBefore);
    EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
}

TEST(HostileFrames, IsoFloodWithoutRoomFailsAtOnceInFewLines)
{
    // Two large messages kept by the local side fill the large lane as far
    // as others may.
    constexpr int32_t kKept = 2;
    constexpr int32_t kHostile = kKept + 1;
    constexpr uint32_t kReplies = 500;
    LogCapture log;
    Fleet fleet;
    ASSERT_TRUE(fleet.start(kHostile));
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    fleet.driver.holdLarge();
    for (int32_t id = 1; id <= kKept; ++id)
        fleet.sendLarge(id);
    ASSERT_TRUE(pumpUntil([&] { return fleet.driver.largeArrived() == kKept; }, std::chrono::seconds(120)));

    // Every reply of the flood fails without waiting for room, and is
    // taken by the local side at once: the reader never holds back.
    const auto begin = std::chrono::steady_clock::now();
    sendIsoReplies(fleet, kHostile, kReplies);
    EXPECT_TRUE(pumpUntil([&] { return isoArrived(fleet, kHostile) == kReplies; }, std::chrono::seconds(120)))
        << isoArrived(fleet, kHostile);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(fleet.driver.isoFailed(kHostile), kReplies);
    // One line a second at most.
    const size_t lines = log.count(kNoRoomLine);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 1) << ::testing::PrintToString(log.texts());
    EXPECT_LE(budget->highWater(), budget->size(kConnections));

    fleet.driver.release();
    EXPECT_EQ(fleet.driver.damaged(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return budget->used() == 0; }, std::chrono::seconds(20))) << budget->used();
    EXPECT_EQ(fleet.hub(kHostile).connection->getState(), ConnectionStatus::Started | ConnectionStatus::Bound);
}
