// The frame layer and the receive budget: a frame takes its block and its
// message from the budget before its body is allocated, keeps only the
// message's part once decoded, and gives back everything it does not keep,
// whatever way the read ends. Over a socket, a frame header costs nothing
// and a frame whose server withholds the rest of its body keeps only what
// was sent.

#include <gtest/gtest.h>

#include <lz4.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/ReceiveCredit.h"
#include "connection/TCPTransport.h"
#include "payloads/UniqueFd.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/wire/ScriptedTransport.h"
#include "tests/wire/WireBytes.h"

using namespace zvtest;

namespace {

Bytes lz4Compress(const Bytes& plain)
{
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n =
        LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(block.data()),
                             static_cast<int>(plain.size()), static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n));
    return block;
}

// Notes what the budget holds each time the frame layer reads from the
// stream, and can cancel the account once the header is in.
class WatchedTransport : public ScriptedTransport
{
public:
    WatchedTransport(Application* application, const ReceiveBudget& budget)
        : ScriptedTransport(application), budget_(budget)
    {
    }

    int recv(void* buffer, size_t count) override
    {
        usedAtRead.push_back(budget_.used());
        return ScriptedTransport::recv(buffer, count);
    }

    std::vector<size_t> usedAtRead;

private:
    const ReceiveBudget& budget_;
};

} // namespace

TEST(FrameBudget, FrameTakesItsSizesFirstAndKeepsOnlyItsMessage)
{
    FakeApplication app;
    LogCapture log;
    ConnectionFlags flags;
    flags.connectionId = 7;

    Bytes payload(30000);
    for (size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<uint8_t>(k / 100);
    const Bytes plain = messageBytes(19, 5, 1, payload);
    const Bytes block = lz4Compress(plain);
    ASSERT_LT(block.size(), plain.size());
    const uint32_t c = static_cast<uint32_t>(block.size());
    const uint32_t u = static_cast<uint32_t>(plain.size());
    // A literal run whose length bytes go on past the end of the block.
    const Bytes corrupt(40, 0xFF);

    const struct Case
    {
        const char* name;
        Bytes stream;
        size_t usedWhileReadingBody; // what the budget holds while the body comes in
        bool delivered;
        std::string logged;
    } cases[] = {
        {"plain frame: its message", frameBytes(0, u, plain), u, true, ""},
        {"LZ4 frame: its block beside its message", frameBytes(c, u, block), size_t{c} + u, true, ""},
        {"corrupt LZ4 block", frameBytes(40, u, corrupt), 40 + size_t{u}, false,
         "Message decompression error (" + std::to_string(u) + ":40:"},
        {"stream ends inside the body", frameBytes(c, u, Bytes(block.begin(), block.begin() + 100)), size_t{c} + u,
         false, "Connection 7 remotely disconnected gracefully (rx)"},
        {"length in the message differs", frameBytes(0, u, messageBytes(19, 5, 1, payload, 10)), u, false,
         "Data stream corruption"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        log.clear();
        auto budget = ReceiveBudget::create();
        auto account = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);
        WatchedTransport transport(&app, *budget);
        transport.setConnection(nullptr, &flags);
        transport.addInput(k.stream, 4096);

        MsgPtr msg = transport.readMsg(account.get());
        ASSERT_GE(transport.usedAtRead.size(), 2u);
        EXPECT_EQ(transport.usedAtRead[0], 0u) << "taken before the header was read";
        for (size_t i = 1; i < transport.usedAtRead.size(); ++i)
            EXPECT_EQ(transport.usedAtRead[i], k.usedWhileReadingBody) << "read " << i;
        EXPECT_LE(budget->highWater(), k.usedWhileReadingBody);
        if (k.delivered)
        {
            ASSERT_TRUE(msg);
            EXPECT_EQ(
                Bytes(reinterpret_cast<uint8_t*>(msg.get()), reinterpret_cast<uint8_t*>(msg.get()) + msgSize(msg)),
                plain);
            // The block went back once decoded; the message keeps its own
            // part, and its charge, wherever it goes.
            EXPECT_EQ(budget->used(), size_t{u});
            EXPECT_EQ(account->outstanding(), size_t{u});
            MsgPtr movedOn = std::move(msg);
            EXPECT_EQ(budget->used(), size_t{u});
            movedOn.reset();
        }
        else
        {
            EXPECT_FALSE(msg);
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(log.lines()[0].text.rfind(k.logged, 0), 0u) << log.lines()[0].text;
        }
        EXPECT_EQ(budget->used(), 0u);
        EXPECT_EQ(account->outstanding(), 0u);
    }
}

TEST(FrameBudget, NothingIsTakenForRefusedFramesOrCancelledAccounts)
{
    FakeApplication app;
    LogCapture log;
    ConnectionFlags flags;
    flags.connectionId = 7;
    const Bytes plain = messageBytes(19, 5, 1, Bytes(100, 1));

    for (const bool cancelled : {false, true})
    {
        SCOPED_TRACE(cancelled ? "cancelled account" : "frame over the limit");
        log.clear();
        auto budget = ReceiveBudget::create();
        auto account = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);
        if (cancelled)
            account->cancel();
        WatchedTransport transport(&app, *budget);
        transport.setConnection(nullptr, &flags);
        transport.addInput(cancelled ? frameBytes(0, static_cast<uint32_t>(plain.size()), plain)
                                     : frameBytes(52428801, 52428800, plain));
        EXPECT_FALSE(transport.readMsg(account.get()));
        // The header alone was read; a closing connection logs nothing.
        EXPECT_EQ(transport.bytesRead, 8u);
        EXPECT_EQ(budget->highWater(), 0u);
        EXPECT_EQ(log.lines().size(), cancelled ? 0u : 1u);
    }
}

namespace {

// Bytes written to the peer's end of a socket pair, all of them.
bool writeAll(int fd, const Bytes& bytes, size_t from, size_t count)
{
    for (size_t done = 0; done < count;)
    {
        const ssize_t n = ::write(fd, bytes.data() + from + done, count - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(FrameBudget, HeaderAloneCostsNothingAndAWithheldBodyHoldsOnlyWhatWasSent)
{
    FakeApplication app;
    LogCapture log;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[1]);
    // The real transport over its socket: it reads ahead and reads what
    // has arrived without waiting.
    TCPTransport transport(pair[0], &app, "peer", 1, false);
    ConnectionFlags flags;
    flags.connectionId = 9;
    transport.setConnection(nullptr, &flags);
    // A frame must keep its pace from 100 ms after it got its place.
    ReceiveBudget::Pace pace;
    pace.grace = std::chrono::milliseconds(100);
    auto budget = ReceiveBudget::create(ReceiveBudget::kOwnRoom, ReceiveBudget::kLargeLaneSize,
                                        ReceiveBudget::kSmallFrame, pace);
    auto account = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);

    // A plain 2 MiB message (the large lane).
    Bytes payload(2 * 1024 * 1024);
    for (size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<uint8_t>(k * 7);
    const Bytes plain = messageBytes(19, 5, 1, payload);
    const uint32_t size = static_cast<uint32_t>(plain.size());
    const Bytes stream = frameBytes(0, size, plain);

    std::promise<MsgPtr> read;
    std::thread reader([&] { read.set_value(transport.readMsg(account.get())); });

    // The header alone: the reader waits for the body and holds nothing.
    ASSERT_TRUE(writeAll(server.get(), stream, 0, 8));
    ASSERT_TRUE(waitUntil([&] { return account->lastProgressNanos() != 0; }));
    EXPECT_EQ(budget->used(), 0u);

    // The first bytes of the body: the frame takes its room, all of it.
    ASSERT_TRUE(writeAll(server.get(), stream, 8, 1000));
    ASSERT_TRUE(waitUntil([&] { return budget->used() == size; })) << budget->used();

    // Its server sends no more while another connection needs the room:
    // the place goes back, and the 1000 bytes sent stay counted.
    ReceiveBudget::Holder other;
    const size_t wanted = ReceiveBudget::kLargeLaneSize - 1000;
    std::atomic<bool> never{false};
    std::thread otherAsks([&] { EXPECT_TRUE(budget->request(other, BudgetLane::Large, wanted, never)); });
    otherAsks.join();
    EXPECT_EQ(budget->placesLost(), 1u);
    EXPECT_EQ(account->held(), 1000u);
    EXPECT_EQ(budget->used(), 1000 + wanted);

    // The other's frame is done; the rest of the body comes: the frame
    // asks again for the rest of its room, and the message arrives intact,
    // holding its own size.
    budget->endPlace(other, wanted);
    ASSERT_TRUE(writeAll(server.get(), stream, 1008, stream.size() - 1008));
    std::future<MsgPtr> result = read.get_future();
    MsgPtr msg = result.get();
    reader.join();
    ASSERT_TRUE(msg);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(msg.get()), reinterpret_cast<uint8_t*>(msg.get()) + msgSize(msg)),
              plain);
    EXPECT_EQ(budget->used(), size_t{size});
    msg.reset();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
}
