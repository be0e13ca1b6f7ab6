// Servers that misbehave with their frames, beside servers that behave: a
// connection manager with the manual list and the reverse listener, and
// strangers that multicast DNS offered or that connect in. The strangers
// log in and then announce frames whose bodies never come (an LZ4 frame
// unpacking to 50 MiB, or a 1 MiB message 1.5 s later), and are back each
// time the client closes them; or they trickle 50 MiB bodies over 8 s and
// announce the next frame at once, offered or connecting in alike; or
// they send a byte now and then of frames that fill the room of small
// frames, or of large ones. Two well-behaved servers, one in the manual
// list and one that multicast DNS offered, ping the client every 100 ms
// and then send a 20 MiB message, and a device on one of them moves all
// the while: every ping is answered, the message taken, the device's
// replies all passed on in order.

#include <gtest/gtest.h>

#include "connection/ReceiveBudget.h"
#include "tests/connection/ServersBeside.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessStatus.h"

using namespace zvtest;
using namespace beside;

namespace {

// A stranger that logs in and then announces a frame it never sends: an
// LZ4 frame unpacking to the frame limit, or (1.5 s later) a 1 MiB message.
class Withholder
{
public:
    Withholder(Origin origin, bool large, int index)
        : origin_(origin), large_(large)
    {
        zvts::ServerOptions options;
        options.listen = origin == Origin::Announced;
        server = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverSerial = "STRANGER-" + std::to_string(index);
        // Once the frame is announced nothing more comes: not even the
        // answers to the client's pings.
        script.pingPolicy = zvts::PingPolicy::Ignore;
        zvts::installHubScript(*server, script);
        server->setHandler(zvts::kHubInfoAck, [this](zvts::Session& session, const zvts::Message&) {
            if (!large_)
                std::this_thread::sleep_for(1500ms);
            session.sendRaw(large_ ? zvts::frameHeader(209727, kFrameLimit)
                                   : zvts::frameHeader(0, 1024 * 1024 + 33));
            ++withheld;
        });
    }

    // Connects in, or is offered to the manager, again once its last
    // connection ended (and the first time).
    void comeBack(uint16_t listenerPort, FakeApplication& app)
    {
        const std::vector<std::shared_ptr<zvts::Session>> sessions = server->sessions();
        // Offered and not connected yet; an offer made while the client
        // still knew the closed connection was dropped as the same server,
        // and the next answer offers it again.
        if (sessions.size() < offered_ && Clock::now() - offeredAt_ < 1s)
            return;
        if (sessions.size() == offered_ && !sessions.empty() && !sessions.back()->state().peerClosed)
            return;
        offered_ = sessions.size() + 1;
        offeredAt_ = Clock::now();
        if (origin_ == Origin::ConnectingIn)
        {
            server->connectOut(listenerPort);
            return;
        }
        LookupStateChangePayload found;
        found.transport = new TCPTransport(-1, &app, "127.0.0.1", server->port(), false);
        found.serverSerial = wxString::Format("ANNOUNCED-%u", server->port());
        found.origin = ServerOrigin::Announced;
        bus::postPayload(EventId::ServerFound, found);
    }
    // How many of its connections the client closed.
    size_t closed() const
    {
        size_t n = 0;
        for (const auto& session : server->sessions())
            n += session->state().peerClosed;
        return n;
    }

    std::unique_ptr<zvts::TestServer> server;
    std::atomic<int> withheld{0};

private:
    const Origin origin_;
    const bool large_;
    size_t offered_ = 0;
    Clock::time_point offeredAt_;
};

// A server that sends plain frames of the frame limit, each body over
// eight seconds (or `frameTime`), and announces the next one as soon as
// one is out.
class Trickler
{
public:
    Trickler(Origin origin, int index, std::chrono::milliseconds frameTime = 8000ms)
        : server(std::make_unique<zvts::TestServer>(options(origin))), frameTime_(frameTime)
    {
        zvts::HubScript script;
        script.hubInfo.serverSerial = "TRICKLER-" + std::to_string(index);
        // Nothing but its frames: no answer to a ping may come between.
        script.pingPolicy = zvts::PingPolicy::Ignore;
        zvts::installHubScript(*server, script);
        server->setHandler(zvts::kHubInfoAck, [this](zvts::Session&, const zvts::Message&) { started_.store(true); });
        thread_ = std::thread([this] { run(); });
    }
    ~Trickler()
    {
        stop_.store(true);
        thread_.join();
    }

    std::unique_ptr<zvts::TestServer> server;

private:
    static zvts::ServerOptions options(Origin origin)
    {
        zvts::ServerOptions options;
        options.listen = origin == Origin::Announced;
        return options;
    }

    void run()
    {
        constexpr size_t kChunk = 256 * 1024;
        constexpr size_t kChunks = (kFrameLimit + kChunk - 1) / kChunk;
        const auto pace = std::chrono::duration_cast<Clock::duration>(frameTime_) / kChunks;
        while (!stop_.load() && !started_.load())
            std::this_thread::sleep_for(10ms);
        std::shared_ptr<zvts::Session> session = server->session(0, 1s);
        // Transfer replies of the frame limit, for a device the client does
        // not use: the local side counts them.
        zvts::Bytes head = zvts::frameHeader(0, kFrameLimit);
        zvts::Bytes message =
            zvts::encodeMessage(zvts::makeMessage(zvts::kBulkIntTransferAck, zvts::Bytes(kChunk - 33), 9));
        zvts::Bytes filler(kChunk, 0);
        auto next = Clock::now();
        while (session && !stop_.load() && !session->state().peerClosed)
        {
            session->sendRaw(head);
            for (size_t chunk = 0; chunk < kChunks && !stop_.load(); ++chunk)
            {
                zvts::Bytes bytes = chunk == 0 ? message : filler;
                // The message header says the whole frame: its payload
                // length is fixed up in the first chunk.
                if (chunk == 0)
                {
                    const uint32_t payloadLength = kFrameLimit - 33;
                    std::memcpy(&bytes[29], &payloadLength, 4);
                }
                bytes.resize(std::min(kChunk, size_t{kFrameLimit} - chunk * kChunk));
                // No more queued than the stream takes: the client may hold
                // this server back.
                while (!stop_.load() && session->unsentBytes() > 2 * kChunk)
                    std::this_thread::sleep_for(5ms);
                next += pace;
                std::this_thread::sleep_until(next);
                session->sendRaw(std::move(bytes));
            }
            next = Clock::now();
        }
    }

    const std::chrono::milliseconds frameTime_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A stranger that logs in and then sends frames a byte at a time: the
// frame's header and its first body byte at once, then one byte each
// tick, and the next frame at once when one is whole. Its frames are
// plain messages of one size, of a type nobody consumes, or an LZ4 frame
// of the frame limit unpacking to the frame limit (a block it never
// finishes). It starts once let go.
class Dripper
{
public:
    Dripper(Origin origin, int index, uint32_t size, bool lz4, std::chrono::milliseconds tick)
        : server(std::make_unique<zvts::TestServer>(options(origin))), size_(size), lz4_(lz4), tick_(tick)
    {
        zvts::HubScript script;
        script.hubInfo.serverSerial = "DRIPPER-" + std::to_string(index);
        // Once let go, nothing but its frames: an answer to a ping would be
        // read as their bytes. Until then it answers, so that the client
        // keeps it while the others log in (a busy machine takes its time).
        script.pingPolicy = zvts::PingPolicy::Ignore;
        zvts::installHubScript(*server, script);
        server->setHandler(zvts::kHubInfoAck, [this](zvts::Session&, const zvts::Message&) { loggedIn.store(true); });
        server->setHandler(zvts::kClientPing, [this](zvts::Session& session, const zvts::Message&) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!going_)
                session.send(zvts::makeMessage(zvts::kClientPingAck));
        });
        thread_ = std::thread([this] { run(); });
    }
    ~Dripper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void letGo()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            going_ = true;
        }
        wake_.notify_all();
    }

    std::unique_ptr<zvts::TestServer> server;
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> announced{false};

private:
    static zvts::ServerOptions options(Origin origin)
    {
        zvts::ServerOptions options;
        options.listen = origin == Origin::Announced;
        options.keepMessages = false;
        return options;
    }

    // Waits a tick (or until let go); false once stopped.
    bool pause(bool untilLetGo)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (untilLetGo)
            wake_.wait(lock, [this] { return stop_ || going_; });
        else
            wake_.wait_for(lock, tick_, [this] { return stop_; });
        return !stop_;
    }

    void run()
    {
        if (!pause(true))
            return;
        std::shared_ptr<zvts::Session> session = server->session(0, 30s);
        if (!session)
            return;
        // The body is zeros but, in a plain message, its header's type and
        // length: made byte by byte as it goes out. Making 50 MiB at once
        // takes seconds on a busy machine under a sanitizer, and a dripper
        // let go answers no more pings: the client took it for gone before
        // its first byte.
        uint8_t head[33] = {};
        if (!lz4_)
        {
            head[0] = 2; // a type nobody consumes: dropped once whole
            const uint32_t payloadLength = size_ - 33;
            std::memcpy(&head[29], &payloadLength, 4);
        }
        const size_t bodySize = lz4_ ? kFrameLimit : size_;
        const zvts::Bytes header = lz4_ ? zvts::frameHeader(kFrameLimit, kFrameLimit) : zvts::frameHeader(0, size_);
        size_t at = 0;
        do
        {
            zvts::Bytes bytes;
            if (at == 0)
                bytes = header;
            bytes.push_back(at < sizeof head ? head[at] : 0);
            session->sendRaw(std::move(bytes));
            announced.store(true);
            at = (at + 1) % bodySize;
        } while (pause(false) && !session->state().peerClosed);
    }

    const uint32_t size_;
    const bool lz4_;
    const std::chrono::milliseconds tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool going_ = false;
    std::thread thread_;
};

class Withholders : public ::testing::TestWithParam<std::tuple<Origin, int>>
{
};

} // namespace

TEST_P(Withholders, WellBehavedServersAreNotHeldUp)
{
    const Origin origin = std::get<0>(GetParam());
    const int count = std::get<1>(GetParam());
    // With the thread checker 64 in-process strangers take the machine
    // from everything else (the rows beside them starve); the 32 strangers'
    // case runs the same paths there.
    if (zvtest::kThreadSanitized && count > 32)
        GTEST_SKIP() << "too slow with the thread checker; the 32 strangers' case covers its paths";
    LogCapture log;
    Client client;
    Behaved behaved(client);
    ASSERT_TRUE(behaved.listedId && behaved.foundId);

    // The strangers: a fifth announce 50 MiB LZ4 frames, the others 1 MiB
    // messages; each is back once the client closed it.
    std::vector<std::unique_ptr<Withholder>> strangers;
    for (int i = 0; i < count; ++i)
        strangers.push_back(std::make_unique<Withholder>(origin, i % 5 == 0, i));
    auto comeBack = [&] {
        for (auto& stranger : strangers)
            stranger->comeBack(client.reverse->listeningPort(), client.app);
        return false;
    };
    auto allWithheld = [&](int times) {
        return std::all_of(strangers.begin(), strangers.end(),
                           [&](const auto& stranger) { return stranger->withheld.load() >= times; });
    };
    ASSERT_TRUE(pumpUntil([&] { return comeBack() || allWithheld(1); }, std::chrono::seconds(60)));

    // With every stranger withholding, the large messages come through.
    const auto begin = Clock::now();
    EXPECT_TRUE(behaved.sendLarge(std::chrono::seconds(60)));
    std::printf("  %d strangers: large messages in after %lld ms\n", count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));

    // Each stranger is closed and comes back, twice.
    EXPECT_TRUE(pumpUntil([&] { return comeBack() || allWithheld(3); }, std::chrono::seconds(120)));
    for (const auto& stranger : strangers)
        EXPECT_GE(stranger->closed(), 2u);
    behaved.check(kWorstPing, log);
    EXPECT_TRUE(log.contains("Server ping timeout"));
}

INSTANTIATE_TEST_SUITE_P(
    HostileServers, Withholders,
    ::testing::Combine(::testing::Values(Origin::Announced, Origin::ConnectingIn), ::testing::Values(4, 8, 32, 64)),
    [](const ::testing::TestParamInfo<std::tuple<Origin, int>>& param) {
        return std::string(std::get<0>(param.param) == Origin::Announced ? "Announced" : "ConnectingIn") +
               std::to_string(std::get<1>(param.param));
    });

class Tricklers : public ::testing::TestWithParam<Origin>
{
};

TEST_P(Tricklers, WellBehavedServersAreNotHeldUp)
{
    LogCapture log;
    // The program's own ping time-out: longer than a frame of theirs takes.
    Client client(false);
    Behaved behaved(client);
    ASSERT_TRUE(behaved.listedId && behaved.foundId);
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < 10; ++i)
    {
        tricklers.push_back(std::make_unique<Trickler>(GetParam(), i));
        if (GetParam() == Origin::Announced)
            client.offer(tricklers.back()->server->port(), "TRICKLER-OFFERED-" + std::to_string(i));
        else
            ASSERT_TRUE(tricklers.back()->server->connectOut(client.reverse->listeningPort()));
    }
    // Two of their frames at least have come in whole.
    auto taken = [&] { return client.driver.framesOfTheLimit(); };
    ASSERT_TRUE(pumpUntil([&] { return taken() >= 2; }, std::chrono::seconds(120)));

    const auto begin = Clock::now();
    EXPECT_TRUE(behaved.sendLarge(std::chrono::seconds(60)));
    std::printf("  trickle: large messages in after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    // Twenty seconds more of it, then the tally.
    const size_t before = taken();
    pumpUntil([] { return false; }, std::chrono::seconds(20));
    std::printf("  trickle: %zu frames of 50 MiB taken in 20 s\n", taken() - before);
    behaved.check(kWorstPing, log);
    // Strangers that keep sending are not taken for gone.
    EXPECT_FALSE(log.contains("Server ping timeout")) << ::testing::PrintToString(log.texts());
}

INSTANTIATE_TEST_SUITE_P(HostileServers, Tricklers, ::testing::Values(Origin::Announced, Origin::ConnectingIn),
                         [](const ::testing::TestParamInfo<Origin>& param) {
                             return std::string(param.param == Origin::Announced ? "Announced" : "ConnectingIn");
                         });

namespace {

enum class Fill
{
    SmallEveryHalfSecond, // the room of small frames, a byte every 0.5 s
    SmallEvery700ms,      // the same, a byte every 0.7 s
    Large,                // the large frames' room, a byte every 0.9 s
};

class Drippers : public ::testing::TestWithParam<std::tuple<Origin, Fill>>
{
};

} // namespace

TEST_P(Drippers, WellBehavedServersAreNotHeldUp)
{
    const Origin origin = std::get<0>(GetParam());
    const Fill fill = std::get<1>(GetParam());
    LogCapture log;
    Client client(false);
    Behaved behaved(client);
    ASSERT_TRUE(behaved.listedId && behaved.foundId);

    // Small frames: 15 of 1 MiB, then 512 KiB halving down to 64 bytes,
    // 16 MiB in all less 64 bytes (the room of small frames). Large: an
    // LZ4 frame whose place is twice the frame limit, and the largest
    // message that may come in beside it.
    std::vector<std::unique_ptr<Dripper>> strangers;
    if (fill == Fill::Large)
    {
        strangers.push_back(std::make_unique<Dripper>(origin, 0, kFrameLimit, true, 900ms));
        strangers.push_back(std::make_unique<Dripper>(origin, 1, 22 * 1024 * 1024, false, 900ms));
    }
    else
    {
        const auto tick = fill == Fill::SmallEveryHalfSecond ? 500ms : 700ms;
        std::vector<uint32_t> sizes(15, 1024 * 1024);
        for (uint32_t size = 512 * 1024; size >= 64; size /= 2)
            sizes.push_back(size);
        for (size_t i = 0; i < sizes.size(); ++i)
            strangers.push_back(std::make_unique<Dripper>(origin, static_cast<int>(i), sizes[i], false, tick));
    }
    for (size_t i = 0; i < strangers.size(); ++i)
    {
        if (origin == Origin::Announced)
            client.offer(strangers[i]->server->port(), "DRIPPER-OFFERED-" + std::to_string(i));
        else
            ASSERT_TRUE(strangers[i]->server->connectOut(client.reverse->listeningPort()));
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return std::all_of(strangers.begin(), strangers.end(), [](const auto& s) { return s->loggedIn.load(); }); },
        std::chrono::seconds(60)));

    // They take their places largest first, so that they fill the room.
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    for (auto& stranger : strangers)
    {
        stranger->letGo();
        ASSERT_TRUE(pumpUntil([&] { return stranger->announced.load(); }, std::chrono::seconds(30)));
        if (fill == Fill::Large && stranger == strangers.front())
        {
            EXPECT_TRUE(pumpUntil([&] { return budget->used(BudgetLane::Large) >= 2 * size_t{kFrameLimit}; },
                                  std::chrono::seconds(30)))
                << "large room used " << budget->used(BudgetLane::Large) << ", waiting "
                << budget->waiting(BudgetLane::Large) << ", places lost " << budget->placesLost() << ", cuts "
                << budget->cuts() << "; connections closed: " << ::testing::PrintToString(closings(log));
        }
    }
    // Past the time a place of theirs is safe from being taken back.
    pumpUntil([] { return false; }, std::chrono::seconds(1));

    const auto begin = Clock::now();
    EXPECT_TRUE(behaved.sendLarge(std::chrono::seconds(60)));
    std::printf("  drip: large messages in after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    // Ten seconds more of it, then the tally: pings, the device's replies.
    pumpUntil([] { return false; }, std::chrono::seconds(10));
    behaved.check(kWorstPing, log);
}

INSTANTIATE_TEST_SUITE_P(
    HostileServers, Drippers,
    ::testing::Combine(::testing::Values(Origin::Announced, Origin::ConnectingIn),
                       ::testing::Values(Fill::SmallEveryHalfSecond, Fill::SmallEvery700ms, Fill::Large)),
    [](const ::testing::TestParamInfo<std::tuple<Origin, Fill>>& param) {
        const Fill fill = std::get<1>(param.param);
        return std::string(std::get<0>(param.param) == Origin::Announced ? "Announced" : "ConnectingIn") +
               (fill == Fill::SmallEveryHalfSecond ? "SmallByteEvery500ms"
                : fill == Fill::SmallEvery700ms    ? "SmallByteEvery700ms"
                                                   : "LargeByteEvery900ms");
    });

TEST(Drippers, FiftyMiBOverASlowLineBesideThemArrives)
{
    LogCapture log;
    Client client(false);
    // The two strangers of the large frames' room, connecting in.
    Dripper lz4(Origin::ConnectingIn, 0, kFrameLimit, true, 900ms);
    Dripper beside(Origin::ConnectingIn, 1, 22 * 1024 * 1024, false, 900ms);
    for (Dripper* stranger : {&lz4, &beside})
        ASSERT_TRUE(stranger->server->connectOut(client.reverse->listeningPort()));
    ASSERT_TRUE(pumpUntil([&] { return lz4.loggedIn.load() && beside.loggedIn.load(); }, std::chrono::seconds(60)));
    lz4.letGo();
    ASSERT_TRUE(pumpUntil(
        [&] { return ReceiveBudget::processWide()->used(BudgetLane::Large) >= 2 * size_t{kFrameLimit}; },
        std::chrono::seconds(30)));
    beside.letGo();
    ASSERT_TRUE(pumpUntil([&] { return beside.announced.load(); }, std::chrono::seconds(30)));

    // The user's server sends 50 MiB messages over a line slower than the
    // pace that keeps a place (each over 17 s): its frames go by the room
    // of the servers the user chose, which the strangers cannot take, so
    // its place never has to go back; its message comes in, and nobody is
    // taken for gone.
    const uint64_t lostBefore = ReceiveBudget::processWide()->placesLost();
    Trickler slow(Origin::Announced, 0, 17000ms);
    client.addManual(slow.server->port());
    EXPECT_TRUE(pumpUntil([&] { return client.driver.framesOfTheLimit() >= 1; }, std::chrono::seconds(90)));
    for (const auto& session : slow.server->sessions())
        EXPECT_FALSE(session->state().peerClosed);
    EXPECT_EQ(ReceiveBudget::processWide()->placesLost(), lostBefore);
    EXPECT_FALSE(log.contains("Server ping timeout")) << ::testing::PrintToString(log.texts());
}
