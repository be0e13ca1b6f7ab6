// Strangers that try to keep the receive room from well-behaved servers
// beside them, offered by multicast DNS or connecting in:
// - regainers send a frame's header and a byte, two seconds later all of
//   its body but the last four bytes, then a byte every eight seconds, and
//   the next frame when one is whole; with 1 MiB messages (16 of them) or
//   with 50, 50, 44 and 10 MiB ones, coming back whenever they are closed;
// - pace keepers (40; 10 in a sanitized build) send 19 MiB messages one
//   after another, each with 8 MiB at once and the rest a little faster
//   than the pace that keeps a place.
// Beside them a server in the manual list and one offered by multicast DNS
// have every ping answered and their 20 MiB messages taken, each time, and
// a device on the first passes every reply on, in order.

#include <gtest/gtest.h>

#include "connection/ReceiveBudget.h"
#include "tests/connection/ServersBeside.h"
#include "tests/support/LogCapture.h"

using namespace zvtest;
using namespace beside;

namespace {

constexpr uint32_t kMiB = 1024 * 1024;

// A stranger that takes room with plain messages of a type nobody
// consumes, one after another.
class RoomTaker
{
public:
    enum class Way
    {
        Regain,   // a byte, all but four bytes 2 s later, then a byte every 8 s
        KeepPace, // 8 MiB at once, the rest at 1.1 times the pace
    };

    RoomTaker(Origin origin, int index, uint32_t size, Way way)
        : server(std::make_unique<zvts::TestServer>(options(origin))), origin_(origin), size_(size), way_(way),
          body_(bodyOf(size))
    {
        zvts::HubScript script;
        script.hubInfo.serverSerial = "TAKER-" + std::to_string(index);
        // Nothing but its frames: an answer to a ping would be read as
        // their bytes.
        script.pingPolicy = zvts::PingPolicy::Ignore;
        zvts::installHubScript(*server, script);
        server->setHandler(zvts::kHubInfoAck, [this](zvts::Session&, const zvts::Message&) { ++logins; });
        thread_ = std::thread([this] { run(); });
    }
    ~RoomTaker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Connects in, or is offered, again once its last connection ended
    // (and the first time).
    void comeBack(Client& client)
    {
        const std::vector<std::shared_ptr<zvts::Session>> sessions = server->sessions();
        if (sessions.size() < offered_ && Clock::now() - offeredAt_ < 2s)
            return;
        if (!sessions.empty() && sessions.size() >= offered_ && !sessions.back()->state().peerClosed)
            return;
        offered_ = sessions.size() + 1;
        offeredAt_ = Clock::now();
        if (origin_ == Origin::ConnectingIn)
            server->connectOut(client.reverse->listeningPort());
        else
            client.offer(server->port(), "TAKER-OFFERED-" + std::to_string(server->port()) + "-" +
                                             std::to_string(offered_));
    }
    size_t closed() const
    {
        size_t n = 0;
        for (const auto& session : server->sessions())
            n += session->state().peerClosed;
        return n;
    }

    std::unique_ptr<zvts::TestServer> server;
    std::atomic<int> logins{0};
    // Frames begun, and those that held all but their last bytes.
    std::atomic<int> begun{0};
    std::atomic<int> filled{0};

private:
    static zvts::ServerOptions options(Origin origin)
    {
        zvts::ServerOptions options;
        options.listen = origin == Origin::Announced;
        options.keepMessages = false;
        return options;
    }

    bool pause(std::chrono::milliseconds time)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, time, [this] { return stop_; });
    }
    bool stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }
    // The frame's body, shared by the strangers that send frames of its
    // size.
    static std::shared_ptr<const zvts::Bytes> bodyOf(uint32_t size)
    {
        static std::mutex mutex;
        static std::map<uint32_t, std::shared_ptr<const zvts::Bytes>> bodies;
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<const zvts::Bytes>& body = bodies[size];
        if (!body)
        {
            auto bytes = std::make_shared<zvts::Bytes>(size);
            (*bytes)[0] = 2;
            const uint32_t payloadLength = size - 33;
            std::memcpy(&(*bytes)[29], &payloadLength, 4);
            body = bytes;
        }
        return body;
    }
    zvts::Bytes part(size_t from, size_t to) const { return zvts::Bytes(body_->begin() + from, body_->begin() + to); }

    void run()
    {
        size_t seen = 0;
        while (!stopped())
        {
            // The next connection of it (the client closes the one before).
            std::vector<std::shared_ptr<zvts::Session>> sessions = server->sessions();
            if (sessions.size() <= seen || logins.load() < static_cast<int>(sessions.size()))
            {
                pause(20ms);
                continue;
            }
            seen = sessions.size();
            std::shared_ptr<zvts::Session> session = sessions.back();
            while (!stopped() && !session->state().peerClosed)
            {
                if (!(way_ == Way::Regain ? regain(*session) : keepPace(*session)))
                    break;
            }
        }
    }

    // One frame; false once the session or the run ends.
    bool regain(zvts::Session& session)
    {
        zvts::Bytes first = zvts::frameHeader(0, size_);
        first.push_back((*body_)[0]);
        session.sendRaw(std::move(first));
        ++begun;
        if (!pause(2000ms) || session.state().peerClosed)
            return false;
        session.sendRaw(part(1, size_ - 4));
        ++filled;
        for (uint32_t at = size_ - 4; at < size_; ++at)
        {
            if (!pause(8000ms) || session.state().peerClosed)
                return false;
            session.sendRaw(part(at, at + 1));
        }
        return true;
    }

    bool keepPace(zvts::Session& session)
    {
        constexpr size_t kAtOnce = 8 * kMiB;
        constexpr size_t kChunk = 64 * 1024;
        const double pace = std::max(static_cast<double>(size_) / 10.0, double{kMiB});
        const auto perChunk =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kChunk / (1.1 * pace)));
        zvts::Bytes first = zvts::frameHeader(0, size_);
        zvts::Bytes head = part(0, kAtOnce);
        first.insert(first.end(), head.begin(), head.end());
        session.sendRaw(std::move(first));
        ++begun;
        auto next = Clock::now();
        for (size_t at = kAtOnce; at < size_; at += kChunk)
        {
            // No more queued than the stream takes: the client may hold
            // this server back (it waits for its turn).
            while (session.unsentBytes() > 4 * kChunk)
            {
                if (!pause(5ms) || session.state().peerClosed)
                    return false;
                next = Clock::now();
            }
            next += perChunk;
            if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())) ||
                session.state().peerClosed)
                return false;
            session.sendRaw(part(at, std::min<size_t>(at + kChunk, size_)));
        }
        ++filled;
        return true;
    }

    const Origin origin_;
    const uint32_t size_;
    const Way way_;
    const std::shared_ptr<const zvts::Bytes> body_;
    size_t offered_ = 0;
    Clock::time_point offeredAt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

enum class Attack
{
    RegainSmall, // 16 strangers, 1 MiB messages
    RegainLarge, // 50, 50, 44 and 10 MiB messages
    KeepPace,    // 40 strangers, 19 MiB messages
};

// How long the tests allow a well-behaved server's 20 MiB message to wait:
// far above what a quiet machine shows (the benchmark measures that), far
// below what these strangers made it wait before (half a minute and more).
constexpr std::chrono::milliseconds kLargeTaken = kThreadSanitized ? 30000ms : 10000ms;

class SharedRoom : public ::testing::TestWithParam<std::tuple<Origin, Attack>>
{
};

} // namespace

TEST_P(SharedRoom, WellBehavedServersBesideStrangersTakingRoomAreNotHeldUp)
{
    const Origin origin = std::get<0>(GetParam());
    const Attack attack = std::get<1>(GetParam());
    LogCapture log;
    // The program's own ping time-out: the strangers send nothing for
    // seconds on end.
    Client client(false);
    Behaved behaved(client);
    ASSERT_TRUE(behaved.listedId && behaved.foundId);

    std::vector<uint32_t> sizes;
    RoomTaker::Way way = RoomTaker::Way::Regain;
    switch (attack)
    {
    case Attack::RegainSmall:
        sizes.assign(16, kMiB);
        break;
    case Attack::RegainLarge:
        sizes = {50 * kMiB, 50 * kMiB, 44 * kMiB, 10 * kMiB};
        break;
    case Attack::KeepPace:
        // A sanitized build reads too slowly for forty: ten still fill
        // the room and queue for it.
        sizes.assign(kSanitized ? 10 : 40, 19 * kMiB);
        way = RoomTaker::Way::KeepPace;
        break;
    }
    std::vector<std::unique_ptr<RoomTaker>> strangers;
    for (size_t i = 0; i < sizes.size(); ++i)
        strangers.push_back(std::make_unique<RoomTaker>(origin, static_cast<int>(i), sizes[i], way));
    auto comeBack = [&] {
        for (auto& stranger : strangers)
            stranger->comeBack(client);
        return false;
    };
    // Every regainer has sent its frame all but its last bytes a second
    // ago; every pace keeper has had a turn (sent a frame whole), so that
    // each has had room as the well-behaved servers have not.
    ASSERT_TRUE(pumpUntil(
        [&] {
            comeBack();
            return std::all_of(strangers.begin(), strangers.end(), [&](const auto& s) { return s->filled.load() >= 1; });
        },
        std::chrono::seconds(way == RoomTaker::Way::Regain ? 120 : 240)));
    pumpUntil(comeBack, std::chrono::seconds(1));

    // Each well-behaved server sends its 20 MiB message: taken at once. A
    // regainer is back for the room each time it is closed: three times,
    // some seconds apart. (Pace keepers that have had less room than the
    // servers that took 20 MiB go first: fair turns.)
    const size_t rounds = way == RoomTaker::Way::Regain ? 3 : 1;
    for (size_t round = 1; round <= rounds; ++round)
    {
        const auto begin = Clock::now();
        for (WellBehaved* server : {&behaved.listed, &behaved.found})
            server->server->session(0)->sendRaw(behaved.largeFrame_);
        const bool taken = pumpUntil(
            [&] {
                comeBack();
                return client.driver.large(behaved.listedId) == round && client.driver.large(behaved.foundId) == round;
            },
            std::chrono::seconds(120));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        std::printf("  round %zu: large messages in after %lld ms\n", round, static_cast<long long>(took.count()));
        ASSERT_TRUE(taken);
        EXPECT_LE(took, kLargeTaken);
        pumpUntil(comeBack, std::chrono::seconds(5));
    }
    behaved.check(kWorstPing, log);
    size_t closed = 0;
    for (const auto& stranger : strangers)
        closed += stranger->closed();
    std::printf("  strangers closed %zu times, %llu cut\n", closed,
                static_cast<unsigned long long>(ReceiveBudget::processWide()->cuts()));
    // Strangers that keep pace are never cut off. (A sanitized build on a
    // busy machine cannot promise that the strangers' own threads keep
    // their pace.)
    if (attack == Attack::KeepPace && !kSanitized)
    {
        EXPECT_EQ(closed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostileServers, SharedRoom,
    ::testing::Combine(::testing::Values(Origin::Announced, Origin::ConnectingIn),
                       ::testing::Values(Attack::RegainSmall, Attack::RegainLarge, Attack::KeepPace)),
    [](const ::testing::TestParamInfo<std::tuple<Origin, Attack>>& param) {
        const Attack attack = std::get<1>(param.param);
        return std::string(std::get<0>(param.param) == Origin::Announced ? "Announced" : "ConnectingIn") +
               (attack == Attack::RegainSmall   ? "RegainSmallFrames"
                : attack == Attack::RegainLarge ? "RegainLargeFrames"
                                                : "QueueOfPaceKeepers");
    });
