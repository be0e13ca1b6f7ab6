// What a server can make the client hold on the way out. A server that
// floods messages the client answers (pings, grants it gives back) while it
// reads nothing must not grow the client, however long it goes on, and is
// closed once nothing sent to it has moved for the ping time-out; one that
// floods pings while it reads keeps its connection and gets its answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "connection/TransmitRoom.h"
#include "tests/connection/HubConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessStatus.h"
#include "tests/testserver/FloodFrames.h"
#include "tests/testserver/HubMessages.h"
#include "tests/testserver/WireCodec.h"

using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// Sanitizers keep freed memory resident: the process's size says nothing
// there.
constexpr bool kMeasureMemory = !kSanitized;
// Far above what the bounds let the client hold, far below what an
// unbounded queue reaches within the flood's time.
constexpr uint64_t kGrowthBoundKib = 64 * 1024;
// Where a flood stops when the client keeps taking in without a bound.
constexpr uint64_t kGiveUpKib = 512 * 1024;
constexpr int kPingTimeout = 5;

enum class Flood
{
    Pings,        // ServerPing
    GrantsOfOne,  // an unasked grant of one device, again and again
    GrantsOfMany, // unasked grants of ever new devices
};

struct Row
{
    const char* name;
    Flood flood;
    bool serverReads;
};

// The server reads nothing: the connection's own report tells the close.
bool closed(const HubConnection& hub)
{
    for (const ConnectionEvent& report : hub.reports())
        if (report.state == ConnectionStatus::Closed)
            return true;
    return false;
}

uint64_t residentKib() { return statusKib(getpid(), "VmRSS"); }

} // namespace

TEST(TransmitBound, FloodOfAnsweredMessages)
{
    const std::vector<Row> rows = {
        {"pings, nothing read", Flood::Pings, false},
        {"grants of one device, nothing read", Flood::GrantsOfOne, false},
        {"grants of ever new devices, nothing read", Flood::GrantsOfMany, false},
        {"pings, all read", Flood::Pings, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // Before the server, whose session may still answer as it ends.
        std::atomic<size_t> pingAnswers{0};
        HubConnection::Options options;
        // The server keeps nothing of what it receives: the process's size
        // is the client's.
        options.server.keepMessages = false;
        options.configure = [](FakeApplication& app) {
            app.set("/Transport/PingInterval", "1");
            app.set("/Transport/PingTimeout", std::to_string(kPingTimeout));
        };
        HubConnection hub(options);
        ASSERT_TRUE(hub.waitBound());
        const std::shared_ptr<zvts::Session> session = hub.session();
        ASSERT_TRUE(session);
        session->setHandler(zvts::kServerPingAck, [&](zvts::Session&, const zvts::Message&) { ++pingAnswers; });
        if (!row.serverReads)
            session->pauseReading(true);

        // As fast as the client takes it in: a batch whenever the server's
        // own queue runs short.
        uint32_t nextDevice = 1000;
        zvts::Bytes frames = zvts::floodBatch(row.flood == Flood::Pings);
        const uint64_t before = residentKib();
        uint64_t peak = before;
        const auto began = std::chrono::steady_clock::now();
        // Long enough for the close (time-out and check interval, on a
        // loaded machine); for a server that reads, several time-outs.
        const auto length = row.serverReads ? std::chrono::seconds(4 * kPingTimeout) : std::chrono::seconds(60);
        pumpUntil(
            [&] {
                if (session->unsentBytes() < 1024 * 1024)
                {
                    if (row.flood == Flood::GrantsOfMany)
                        zvts::renumberGrants(&frames, &nextDevice);
                    session->sendRaw(frames);
                }
                peak = std::max(peak, residentKib());
                return closed(hub) || peak - before > kGiveUpKib || std::chrono::steady_clock::now() - began > length;
            },
            length + 10s);
        if (kMeasureMemory)
        {
            EXPECT_LE(peak - before, kGrowthBoundKib) << "the client grew by " << (peak - before) / 1024 << " MiB";
        }

        if (row.serverReads)
        {
            // Answered all along, and not taken for a server that reads
            // nothing.
            EXPECT_FALSE(closed(hub)) << ::testing::PrintToString(log.texts());
            EXPECT_GT(pingAnswers.load(), 0u);
            const size_t answered = pingAnswers.load();
            session->send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
            EXPECT_TRUE(pumpUntil([&] { return pingAnswers.load() > answered; }, 20s));
            EXPECT_FALSE(log.contains("Server write timeout"));
            continue;
        }
        // Closed once what was sent to it did not move for the time-out,
        // with one line.
        EXPECT_TRUE(closed(hub))
            << "not closed after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s";
        EXPECT_EQ(log.count("Server write timeout, nothing sent to it was taken for 5 seconds, shutting down "
                            "connection 1..."),
                  1u)
            << ::testing::PrintToString(log.texts());
        EXPECT_FALSE(log.contains("Server ping timeout"));
    }
}

// The client's own data waits at its source (a device's thread) while the
// queue is full, and goes on as the transmit side makes room; a close ends
// the wait. Answers never wait; the receive thread does, while they are
// past their bound.
TEST(TransmitBound, ProducersWaitForRoomUntilTheClose)
{
    TransmitRoom room;
    const size_t half = TransmitRoom::kOwnBound / 2;
    ASSERT_TRUE(room.reserve(half));
    ASSERT_TRUE(room.reserve(half));            // now at the bound
    room.addAnswer(TransmitRoom::kAnswerBound); // answers go on regardless
    EXPECT_EQ(room.queuedBytes(), 2 * half + TransmitRoom::kAnswerBound);

    auto own = std::async(std::launch::async, [&] { return room.reserve(half); });
    auto reader = std::async(std::launch::async, [&] { return room.waitForAnswerRoom(); });
    EXPECT_EQ(own.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(pumpUntil([&] { return room.holdingBack(); }, 10s));

    // Written: both go on.
    room.releaseOwn(half);
    room.releaseAnswer(TransmitRoom::kAnswerBound);
    EXPECT_EQ(own.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(own.get());
    EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_FALSE(room.holdingBack());

    // Full again; the close ends the waits, which take nothing.
    room.addAnswer(TransmitRoom::kAnswerBound);
    const size_t queued = room.queuedBytes();
    auto late = std::async(std::launch::async, [&] { return room.reserve(half); });
    auto lateReader = std::async(std::launch::async, [&] { return room.waitForAnswerRoom(); });
    EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
    room.cancel();
    EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_EQ(lateReader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lateReader.get());
    EXPECT_EQ(room.queuedBytes(), queued);
}
