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

#include <cmath>
#include <deque>
#include <numeric>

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

    // With `reportsDevice`, it reports one free device (kDevice) as it logs
    // in, and answers no request to use it or stop using it.
    RoomTaker(Origin origin, int index, uint32_t size, Way way, bool reportsDevice = false)
        : server(std::make_unique<zvts::TestServer>(options(origin))), origin_(origin), size_(size), way_(way),
          body_(bodyOf(size))
    {
        zvts::HubScript script;
        script.hubInfo.serverSerial = serial(index);
        // Nothing but its frames: an answer to a ping would be read as
        // their bytes.
        script.pingPolicy = zvts::PingPolicy::Ignore;
        script.answerUse = !reportsDevice;
        script.answerStopUsing = !reportsDevice;
        zvts::installHubScript(*server, script);
        server->setHandler(zvts::kHubInfoAck, [this, reportsDevice](zvts::Session& session, const zvts::Message&) {
            if (reportsDevice)
                session.send(zvts::deviceInfoMessage(zvts::freeDevice(kDevice)));
            ++logins;
        });
        thread_ = std::thread([this] { run(); });
    }

    static constexpr uint32_t kDevice = 1;
    static std::string serial(int index) { return "TAKER-" + std::to_string(index); }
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

// The servers the user chose beside strangers that take the room in the
// two ways that held them up when all servers took turns together:
// - comers (12 or 40) send 19 MiB messages, 8 MiB at once and the rest a
//   little faster than the pace, each on a connection of its own: after
//   every message they end the connection and come back on a new one
//   (connecting in again, or offered again at another of their ports);
// - pace keepers (40; 10 in a sanitized build) keep their connections and
//   send such messages one after another;
// and beside pace keepers that report a free device and answer no request
// once the user has run STOP USING ALL (a stop-using request for each), or
// switched on AUTO USE ALL (a use request for each); or beside 12 servers
// of the manual list that come back on new connections as the comers do.
// The server in the manual list and one that multicast DNS offered, whose
// device the client uses, have had room before the strangers come. Every
// ping of theirs is answered and their 20 MiB messages are taken, each
// time, without waiting for room the strangers hold; both devices pass
// every reply on, in order. Beside the pace keepers, one more stranger
// sends a 19 MiB frame of its own: it gets its room within the wait the
// budget promises a stranger's frame.

namespace {

// A server that sends one message per connection and comes back on a
// new one: a stranger, or (`listed`) a server in the manual list.
class Comer
{
public:
    Comer(Origin origin, int index, uint32_t size, bool listed = false)
        : origin_(listed ? Origin::Announced : origin), listed_(listed), index_(index), size_(size), body_(bodyOf(size))
    {
        // Offered: a few ports, since its ended connections stay with the
        // client until they time out, and an offer of a server the client
        // is connected to is dropped.
        const int ports = origin_ == Origin::Announced ? 4 : 1;
        for (int i = 0; i < ports; ++i)
        {
            zvts::ServerOptions options;
            options.listen = origin_ == Origin::Announced;
            options.keepMessages = false;
            auto server = std::make_unique<zvts::TestServer>(options);
            zvts::HubScript script;
            script.pingPolicy = zvts::PingPolicy::Ignore;
            zvts::installHubScript(*server, script);
            // A serial of its own on every connection: one that connects in
            // again with the serial of a connection still there is closed.
            server->setHandler(zvts::kHubLogin, [this](zvts::Session& session, const zvts::Message&) {
                zvts::HubInfoFields fields;
                fields.serverSerial = "COMER-" + std::to_string(index_) + "-" + std::to_string(++serials_);
                session.send(zvts::hubInfoMessage(fields));
            });
            server->setHandler(zvts::kHubInfoAck, [this](zvts::Session& session, const zvts::Message&) {
                std::lock_guard<std::mutex> lock(mutex_);
                loggedIn_.push_back(&session);
                wake_.notify_all();
            });
            servers_.push_back(std::move(server));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Comer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Connects in, or is offered, when it wants a new connection (main
    // thread): after each message, and again when the last try made none.
    void comeBack(Client& client)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!wantsNew_ || Clock::now() - triedAt_ < 2s)
                return;
            triedAt_ = Clock::now();
        }
        const size_t next = tries_++ % servers_.size();
        if (origin_ == Origin::ConnectingIn)
            servers_[next]->connectOut(client.reverse->listeningPort());
        else
            client.offer(servers_[next]->port(),
                         "COMER-OFFERED-" + std::to_string(index_) + "-" + std::to_string(tries_),
                         listed_ ? ServerOrigin::Listed : ServerOrigin::Announced);
    }

    std::atomic<int> messages{0}; // sent whole

private:
    static std::shared_ptr<const zvts::Bytes> bodyOf(uint32_t size)
    {
        // One for all comers of a size (forty would hold 760 MiB).
        static std::mutex mutex;
        static std::shared_ptr<const zvts::Bytes> body;
        std::lock_guard<std::mutex> lock(mutex);
        if (!body || body->size() != size)
        {
            auto bytes = std::make_shared<zvts::Bytes>(size);
            (*bytes)[0] = 2; // a type nobody consumes
            const uint32_t payloadLength = size - 33;
            std::memcpy(&(*bytes)[29], &payloadLength, 4);
            body = bytes;
        }
        return body;
    }
    bool pause(std::chrono::milliseconds time)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, time, [this] { return stop_; });
    }
    // The next connection that logged in, once there is one.
    std::shared_ptr<zvts::Session> nextSession()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !loggedIn_.empty(); });
        if (stop_)
            return nullptr;
        zvts::Session* wanted = loggedIn_.front();
        loggedIn_.pop_front();
        lock.unlock();
        for (const auto& server : servers_)
            for (const auto& session : server->sessions())
                if (session.get() == wanted)
                    return session;
        return nullptr;
    }
    void run()
    {
        for (;;)
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wantsNew_ = true;
            }
            std::shared_ptr<zvts::Session> session = nextSession();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    return;
                wantsNew_ = false;
            }
            if (!session)
                continue;
            if (sendOne(*session))
                ++messages;
            session->finish();
        }
    }
    // 8 MiB at once, the rest at 1.1 times the pace; false once the
    // session or the run ends.
    bool sendOne(zvts::Session& session)
    {
        constexpr size_t kAtOnce = 8 * kMiB;
        constexpr size_t kChunk = 64 * 1024;
        const double pace = std::max(static_cast<double>(size_) / 10.0, double{kMiB});
        const auto perChunk =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kChunk / (1.1 * pace)));
        zvts::Bytes first = zvts::frameHeader(0, size_);
        first.insert(first.end(), body_->begin(), body_->begin() + kAtOnce);
        session.sendRaw(std::move(first));
        auto next = Clock::now();
        for (size_t at = kAtOnce; at < size_; at += kChunk)
        {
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
            session.sendRaw(zvts::Bytes(body_->begin() + at, body_->begin() + std::min<size_t>(at + kChunk, size_)));
        }
        // Until all of it went out: only then may the connection end.
        while (session.unsentBytes() > 0)
            if (!pause(5ms) || session.state().peerClosed)
                return false;
        return true;
    }

    const Origin origin_;
    const bool listed_;
    const int index_;
    const uint32_t size_;
    const std::shared_ptr<const zvts::Bytes> body_;
    std::vector<std::unique_ptr<zvts::TestServer>> servers_;
    std::atomic<int> serials_{0};
    size_t tries_ = 0; // main thread
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<zvts::Session*> loggedIn_;
    bool wantsNew_ = false;
    Clock::time_point triedAt_;
    bool stop_ = false;
    std::thread thread_;
};

enum class Strangers
{
    TwelveComers,
    FortyComers,
    FortyPaceKeepers,
    FortyPaceKeepersStoppedAll, // their devices: STOP USING ALL
    FortyPaceKeepersAutoUsed,   // their devices: AUTO USE ALL
    TwelveListedComers,         // not strangers: servers of the manual list
};

// What the tests allow the chosen servers' pings and 20 MiB messages: far
// above what a quiet machine shows (1 s and 2 s; the benchmark measures
// that), far below what these strangers made them wait when all servers
// took turns together (70 s, 100 s and more, and for ever).
constexpr std::chrono::milliseconds kChosenPing = kThreadSanitized ? 12000ms : kSanitized ? 6000ms : 4000ms;
constexpr std::chrono::milliseconds kChosenLarge = kThreadSanitized ? 20000ms : kSanitized ? 10000ms : 6000ms;

class ChosenRoom : public ::testing::TestWithParam<std::tuple<Origin, Strangers>>
{
};

} // namespace

TEST_P(ChosenRoom, ServersTheUserChoseNeverWaitForStrangersRoom)
{
    const Origin origin = std::get<0>(GetParam());
    const Strangers kind = std::get<1>(GetParam());
    LogCapture log;
    Client client(false);
    Behaved behaved(client, true);
    ASSERT_TRUE(behaved.listedId && behaved.foundId);
    ASSERT_TRUE(behaved.countsAsChosen(behaved.listedId));
    ASSERT_TRUE(behaved.countsAsChosen(behaved.foundId));
    // Both have had room before the strangers come.
    std::chrono::milliseconds took{0};
    ASSERT_TRUE(behaved.sendLargeAgain(60s, &took));

    // (A sanitized build reads too slowly for twelve listed servers to keep
    // their pace in the room they share with the user's: four still come
    // back on new connections, beside them.)
    const size_t count = kind == Strangers::TwelveListedComers ? (kSanitized ? 4 : 12)
                         : kind == Strangers::TwelveComers     ? 12
                         : kSanitized                          ? 10
                                                               : 40;
    const bool keepingPace = kind == Strangers::FortyPaceKeepers || kind == Strangers::FortyPaceKeepersStoppedAll ||
                             kind == Strangers::FortyPaceKeepersAutoUsed;
    std::vector<std::unique_ptr<Comer>> comers;
    std::vector<std::unique_ptr<RoomTaker>> keepers;
    for (size_t i = 0; i < count; ++i)
    {
        if (keepingPace)
            keepers.push_back(std::make_unique<RoomTaker>(
                origin, static_cast<int>(i), 19 * kMiB, RoomTaker::Way::KeepPace, kind != Strangers::FortyPaceKeepers));
        else
            comers.push_back(
                std::make_unique<Comer>(origin, static_cast<int>(i), 19 * kMiB, kind == Strangers::TwelveListedComers));
    }
    auto comeBack = [&] {
        for (auto& comer : comers)
            comer->comeBack(client);
        for (auto& keeper : keepers)
            keeper->comeBack(client);
        return false;
    };
    // Each stranger has sent a message whole: they fill their room, and
    // queue for it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            comeBack();
            return std::all_of(comers.begin(), comers.end(), [](const auto& c) { return c->messages.load() >= 1; }) &&
                   std::all_of(keepers.begin(), keepers.end(), [](const auto& k) { return k->filled.load() >= 1; });
        },
        240s));
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    std::printf("  strangers in place: their room holds %zu MiB, %zu wait\n",
                budget->used(ReceiveBudget::Room::Strangers) / kMiB, budget->waiting(ReceiveBudget::Room::Strangers));

    // The user's command or rule, as it reaches each pace keeper's device:
    // a stop-using request, or a use request, which they leave unanswered.
    // A stop request never makes a stranger chosen; a use request does
    // only for as long as the USE command would wait for its answer.
    if (kind == Strangers::FortyPaceKeepersStoppedAll || kind == Strangers::FortyPaceKeepersAutoUsed)
    {
        const bool use = kind == Strangers::FortyPaceKeepersAutoUsed;
        std::vector<int32_t> ids;
        for (size_t i = 0; i < keepers.size(); ++i)
            ids.push_back(client.boundId(RoomTaker::serial(static_cast<int>(i))));
        ASSERT_TRUE(std::all_of(ids.begin(), ids.end(), [](int32_t id) { return id != 0; }));
        for (int32_t id : ids)
        {
            QualifiedAddressPayload request;
            request.connectionId = static_cast<uint16_t>(id);
            request.address = RoomTaker::kDevice;
            bus::postPayload(use ? EventId::PerformUseDevice : EventId::PerformStopUsingDevice, request);
        }
        const auto sent = Clock::now();
        pumpIdle();
        // A pace keeper cut meanwhile has left its connection, and the
        // request with it: only those still there count.
        size_t chosen = 0;
        size_t present = 0;
        for (int32_t id : ids)
        {
            bool there = false;
            chosen += behaved.countsAsChosen(id, &there) ? 1 : 0;
            present += there ? 1 : 0;
        }
        // (A use request counts for 3 s: look only if that is not past.)
        if (!use || Clock::now() - sent < 2s)
        {
            EXPECT_EQ(chosen, use ? present : 0u) << present << " of " << ids.size() << " still connected";
        }
        EXPECT_TRUE(pumpUntil(
            [&] {
                comeBack();
                return std::none_of(ids.begin(), ids.end(), [&](int32_t id) { return behaved.countsAsChosen(id); });
            },
            10s));
    }

    // One more stranger beside the pace keepers: its frame waits for its
    // turn, each of them having one more frame at most before it. The
    // room lets in at least its size less a frame each time its places
    // turn over, and a place is held for at most 10.5 s at the pace and a
    // second more before it is cut: so it waits no longer than that many
    // turnovers, and then takes its 19 MiB at the pace.
    std::unique_ptr<RoomTaker> late;
    Clock::time_point lateBegan;
    if (kind == Strangers::FortyPaceKeepers)
    {
        late = std::make_unique<RoomTaker>(origin, static_cast<int>(count), 19 * kMiB, RoomTaker::Way::KeepPace);
        late->comeBack(client);
        ASSERT_TRUE(pumpUntil([&] {
            comeBack();
            return late->begun.load() >= 1;
        }));
        lateBegan = Clock::now();
    }

    // Twice, a few seconds apart: each time the 20 MiB messages are taken
    // at once.
    for (int round = 1; round <= 2; ++round)
    {
        pumpUntil(comeBack, 3s);
        ASSERT_TRUE(behaved.sendLargeAgain(120s, &took, comeBack)) << "round " << round;
        std::printf("  round %d: large messages in after %lld ms\n", round, static_cast<long long>(took.count()));
        EXPECT_LE(took, kChosenLarge) << "round " << round;
    }
    if (late)
    {
        const double frames = static_cast<double>(count) * 19;
        const double turnovers = std::floor(frames / (ReceiveBudget::kLargeLaneSize / kMiB - 19)) + 1;
        const auto promised = std::chrono::milliseconds(static_cast<int64_t>((turnovers * 11.5 + 10.5) * 1000));
        // The promise holds while the strangers keep their pace; a
        // sanitized build on a busy machine cannot promise that their own
        // threads do (pace keepers are cut, and come back), so there the
        // frame has only to arrive whole.
        const bool whole = pumpUntil(
            [&] {
                comeBack();
                return late->filled.load() >= 1;
            },
            kSanitized ? std::chrono::milliseconds(240s) : promised + 30s);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lateBegan);
        std::printf("  the late stranger's frame whole after %lld ms (promised %lld ms)\n",
                    static_cast<long long>(waited.count()), static_cast<long long>(promised.count()));
        EXPECT_TRUE(whole);
        if (!kSanitized)
        {
            EXPECT_LE(waited, promised);
        }
    }
    behaved.check(kChosenPing, log);
    size_t closed = 0;
    for (const auto& keeper : keepers)
        closed += keeper->closed();
    std::printf(
        "  strangers' messages: %d; pace keepers closed %zu times, %llu cut\n",
        std::accumulate(comers.begin(), comers.end(), 0, [](int n, const auto& c) { return n + c->messages.load(); }),
        closed, static_cast<unsigned long long>(budget->cuts()));
}

namespace {

std::string chosenRoomRow(const ::testing::TestParamInfo<std::tuple<Origin, Strangers>>& param)
{
    const char* kinds[] = {
        "TwelveComingBackOnNewConnections",
        "FortyComingBackOnNewConnections",
        "QueueOfFortyPaceKeepers",
        "QueueOfFortyPaceKeepersAfterStopUsingAll",
        "QueueOfFortyPaceKeepersWithAutoUseAll",
        "TwelveListedComingBackOnNewConnections",
    };
    const Strangers kind = std::get<1>(param.param);
    if (kind == Strangers::TwelveListedComers)
        return kinds[static_cast<int>(kind)];
    return std::string(std::get<0>(param.param) == Origin::Announced ? "Announced" : "ConnectingIn") +
           kinds[static_cast<int>(kind)];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    HostileServers, ChosenRoom,
    ::testing::Combine(::testing::Values(Origin::Announced, Origin::ConnectingIn),
                       ::testing::Values(Strangers::TwelveComers, Strangers::FortyComers, Strangers::FortyPaceKeepers,
                                         Strangers::FortyPaceKeepersStoppedAll, Strangers::FortyPaceKeepersAutoUsed)),
    chosenRoomRow);
// (Servers of the manual list come by the manual list alone.)
INSTANTIATE_TEST_SUITE_P(ListedServers, ChosenRoom,
                         ::testing::Values(std::make_tuple(Origin::Announced, Strangers::TwelveListedComers)),
                         chosenRoomRow);
