// Strangers that stream large messages of a type the client drops, as fast
// as it takes them: servers that a multicast DNS answer led to, or that
// connected in to the reverse listener. The receive budget lets the client
// hold only so much of them at once; what it frees must go back to the
// system, whichever thread read it and whichever freed it. Its resident size
// may grow by what the budget holds and a small margin while they stream,
// and by the margin alone once it has read the last of them.
//
// The real program runs, since how its allocator keeps and gives back
// memory is set by the program itself. The client runs in a namespace of
// its own, joined to this one by a veth pair (tests/blackbox/MulticastLink.h).

#include "tests/blackbox/MulticastLink.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "connection/ReceiveBudget.h"

namespace {

using namespace zvtest::mdnslink;
using namespace std::chrono_literals;

enum class Origin
{
    Announced,   // a multicast DNS answer led the client to it
    ConnectedIn, // it connected in to the reverse listener
};

// Strangers found by multicast DNS are four: what one lookup of the client
// resolves from one responder (it answers more in one datagram than the
// client takes). Had each receive thread's pool kept what it once held, the
// four would leave 120 MiB or more behind, and sixteen would also peak well
// past the budget, on two cores as on many.
struct Row
{
    Origin origin;
    size_t strangers;
    uint32_t messageMiB;
};

std::string rowName(const Row& row)
{
    return std::string(row.origin == Origin::Announced ? "Announced" : "ConnectedIn") + "_" +
           std::to_string(row.strangers) + "x" + std::to_string(row.messageMiB) + "MiB";
}

void PrintTo(const Row& row, std::ostream* out) { *out << rowName(row); }

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kMessagesEach = 3;
constexpr uint8_t kDroppedType = 2; // no consumer: the protocol handler drops it
// What the budget holds at most with this many connections (each its own
// room for small frames, and the room all share for large ones).
constexpr size_t budgetFor(size_t connections)
{
    return ReceiveBudget::kLargeLaneSize + connections * ReceiveBudget::kOwnRoom;
}
// The allocator's pools may keep 16 MiB free (app/AllocatorSettings.h); the
// rest is the strangers' connections (threads, buffers) and the program's
// own state.
constexpr size_t kMargin = 32 * kMiB;

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// VmRSS and VmHWM of the process, in bytes (0 when unreadable).
struct Resident
{
    size_t now = 0;
    size_t peak = 0;
};

Resident residentOf(pid_t pid)
{
    Resident r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
            r.peak = std::stoull(line.substr(6)) * 1024;
        else if (line.rfind("VmRSS:", 0) == 0)
            r.now = std::stoull(line.substr(6)) * 1024;
    }
    return r;
}

std::string mib(size_t bytes)
{
    std::ostringstream out;
    out << static_cast<double>(bytes) / kMiB << " MiB";
    return out.str();
}

class StreamingStrangers : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        if (sanitized())
            GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
        struct stat st{};
        if (origin() == Origin::Announced && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    Origin origin() const { return GetParam().origin; }

    // The strangers, each a server of its own.
    void prepareStrangers()
    {
        for (size_t i = 0; i < GetParam().strangers; ++i)
        {
            zvts::ServerOptions options;
            options.bindAddress = "0.0.0.0";
            options.listen = origin() == Origin::Announced;
            auto server = std::make_unique<zvts::TestServer>(options);
            zvts::HubScript script;
            script.hubInfo.serverName = "Stranger " + std::to_string(i);
            script.hubInfo.serverSerial = "STREAM-" + std::to_string(i);
            script.hubInfo.hostname = "stream" + std::to_string(i);
            script.hubInfo.uuid[14] = 0x5E;
            script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
            zvts::installHubScript(*server, script);
            server->setHandler(zvts::kServerPingAck, [this](zvts::Session&, const zvts::Message&) { ++acks_; });
            strangers_.push_back(std::move(server));
        }
    }

    std::vector<Service> services() const
    {
        std::vector<Service> out;
        for (size_t i = 0; i < strangers_.size(); ++i)
            out.push_back({"Stranger " + std::to_string(i), "_zvusb._tcp", strangers_[i]->port(),
                           "STREAM-" + std::to_string(i), ""});
        return out;
    }

    // Each stranger's session once logged in. Those that connect in do so
    // one after the other (a connection is known by its peer address until
    // its login, and they all come from one).
    void joinStrangers()
    {
        for (size_t i = 0; i < strangers_.size(); ++i)
        {
            std::shared_ptr<zvts::Session> session;
            if (origin() == Origin::Announced)
                session = loggedIn(*strangers_[i]);
            else
            {
                // Again only when the client closed it (its listener may
                // still be starting).
                auto loggedInOrClosed = [&] {
                    for (const zvts::Message& m : session->received())
                        if (m.type == zvts::kHubInfoAck)
                            return true;
                    return session->state().peerClosed;
                };
                zvtest::waitUntil(
                    [&] {
                        session = strangers_[i]->connectOut(7573, kClientIPv4);
                        return session && zvtest::waitUntil(loggedInOrClosed, 30s) && !session->state().peerClosed;
                    },
                    60s);
                if (session && session->state().peerClosed)
                    session.reset();
            }
            ASSERT_TRUE(session) << "stranger " << i << " did not get logged in\n" << client_->log();
            sessions_.push_back(session);
        }
    }

    Link link_;
    Responder responder_;
    std::vector<std::unique_ptr<zvts::TestServer>> strangers_;
    std::vector<std::shared_ptr<zvts::Session>> sessions_;
    std::unique_ptr<BlackBoxClient> client_;
    std::atomic<size_t> acks_{0};
};

TEST_P(StreamingStrangers, ResidentSizeStaysWithinTheBudget)
{
    prepareStrangers();
    if (origin() == Origin::Announced)
    {
        std::string why;
        ASSERT_TRUE(responder_.start(services(), {}, &why)) << why;
    }
    std::map<std::string, std::string> settings;
    if (origin() == Origin::ConnectedIn)
        settings["/General/ReverseLookup"] = "1";
    client_ = startClient(settings);
    ASSERT_TRUE(client_);
    joinStrangers();
    if (HasFatalFailure())
        return;

    const pid_t pid = client_->process().pid();
    ASSERT_EQ(zvtest::readFile("/proc/" + std::to_string(pid) + "/comm"), "zvclient\n");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; // the peak starts afresh
    const size_t before = residentOf(pid).now;
    ASSERT_GT(before, 0u);

    // Each stranger gets its next message as soon as its socket has taken
    // the one before, and a ping behind its last: the answer tells that the
    // client has read them all.
    const zvts::Bytes frame = zvts::encodeFrame(
        zvts::makeMessage(kDroppedType, zvts::Bytes(GetParam().messageMiB * kMiB - zvts::kMessageHeaderSize)));
    std::vector<size_t> sent(sessions_.size(), 0);
    const bool allSent = zvtest::waitUntil(
        [&] {
            bool done = true;
            for (size_t i = 0; i < sessions_.size(); ++i)
            {
                if (sent[i] > kMessagesEach)
                    continue;
                done = false;
                if (sessions_[i]->unsentBytes() > 0)
                    continue;
                if (sent[i] < kMessagesEach)
                    sessions_[i]->sendRaw(frame);
                else
                    sessions_[i]->send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
                ++sent[i];
            }
            return done;
        },
        180s);
    ASSERT_TRUE(allSent) << client_->log();
    ASSERT_TRUE(zvtest::waitUntil([&] { return acks_.load() >= sessions_.size(); }, 60s))
        << acks_.load() << " of " << sessions_.size() << " strangers had their last message read\n"
        << client_->log();

    const Resident during = residentOf(pid);
    // The strangers and the client's own hub.
    const size_t budget = budgetFor(sessions_.size() + 1);
    EXPECT_LE(during.peak, before + budget + kMargin)
        << "grew from " << mib(before) << " to a peak of " << mib(during.peak) << " (the budget holds "
        << mib(budget) << ")";
    // All read: what was freed goes back (a message may still be on its
    // way to being dropped).
    size_t after = 0;
    const bool back = zvtest::waitUntil(
        [&] {
            after = residentOf(pid).now;
            return after <= before + kMargin;
        },
        20s);
    EXPECT_TRUE(back) << "grew from " << mib(before) << " to " << mib(after) << " and stayed";
    for (const auto& session : sessions_)
        EXPECT_FALSE(session->state().peerClosed) << "a stranger that kept sending was closed";
}

INSTANTIATE_TEST_SUITE_P(, StreamingStrangers,
                         ::testing::Values(Row{Origin::Announced, 4, 30}, Row{Origin::ConnectedIn, 16, 19}),
                         [](const ::testing::TestParamInfo<Row>& row) { return rowName(row.param); });

} // namespace
