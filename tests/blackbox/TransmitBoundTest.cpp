// What a server can make the client hold on the way out, and what it must
// not break beside it.
//
// StrangerFloods: a stranger (found by multicast DNS, or connecting in to
// the reverse listener; the client's default settings otherwise) floods
// messages the client answers, as fast as the client takes them in: pings,
// grants of a device nobody asked for (given back), grants of ever new
// devices. Reading nothing, it must not grow the client beyond a few tens of
// MiB, however long it goes on, and the client closes it once nothing sent
// to it has moved for the ping time-out. Reading all, it keeps its
// connection. Meanwhile the user's own server answers, its device moves a
// stream of bytes through its loop in order, and a USE of another of its
// devices is answered at once.
//
// SlowReader: the user's own server reads in bursts and, between them,
// sends several MiB and reads nothing until the client has taken all of it
// in. A device's OUT data, far more than the client queues, all arrives in
// order, and nothing waits for ever.

#include "tests/blackbox/MulticastLink.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tests/blackbox/LoopStream.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ProcessStatus.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/FloodFrames.h"
#include "tests/testserver/LoopbackModel.h"

namespace {

using namespace zvtest::mdnslink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sanitizers keep freed memory resident: the client's size says nothing
// there.
constexpr bool kMeasureMemory = !zvtest::kSanitized;
constexpr uint64_t kGrowthBoundKib = 48 * 1024;
// Where a flood stops when the client takes it in without a bound.
constexpr uint64_t kGiveUpKib = 512 * 1024;
// What a USE may take while a stranger floods, on a loaded machine.
constexpr auto kUseLimit = zvtest::kSanitized ? 15s : 5s;

enum class Origin
{
    Announced,
    ConnectedIn,
};

enum class Flood
{
    PingsUnread,
    GrantsOfOneUnread,
    GrantsOfManyUnread,
    PingsRead,
};

const char* floodName(Flood flood)
{
    switch (flood)
    {
    case Flood::PingsUnread:
        return "PingsUnread";
    case Flood::GrantsOfOneUnread:
        return "GrantsOfOneUnread";
    case Flood::GrantsOfManyUnread:
        return "GrantsOfManyUnread";
    case Flood::PingsRead:
        return "PingsRead";
    }
    return "";
}

// The client ended the session: a server that reads nothing learns it from
// its next write.
bool ended(const zvts::Session& session)
{
    const zvts::Session::State state = session.state();
    return state.peerClosed || !state.writeError.empty();
}

size_t countOf(const zvts::Session& session, uint8_t type)
{
    size_t n = 0;
    for (const zvts::Message& m : session.received())
        n += m.type == type;
    return n;
}

class StrangerFloods : public ::testing::TestWithParam<std::tuple<Flood, Origin>>
{
protected:
    void SetUp() override
    {
        struct stat st
        {
        };
        if (origin() == Origin::Announced && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    void TearDown() override
    {
        if (HasFailure() && client_)
            std::fprintf(stderr, "client log:\n%s\n", client_->log().c_str());
    }

    Flood flood() const { return std::get<0>(GetParam()); }
    Origin origin() const { return std::get<1>(GetParam()); }

    uint32_t addLoopback()
    {
        zvts::HubDevice device;
        device.model = std::make_shared<zvts::LoopbackModel>(2);
        device.product = zvts::LoopbackModel::kProduct;
        return hub_->addDevice(device);
    }

    bool listed(const std::string& shown)
    {
        return zvtest::waitUntil(
            [&] {
                std::string out;
                client_->control("LIST", &out);
                return out.find("(" + shown + ")") != std::string::npos;
            },
            30s);
    }

    // The stranger's session once it is logged in.
    std::shared_ptr<zvts::Session> joinStranger()
    {
        if (origin() == Origin::Announced)
            return loggedIn(*stranger_);
        std::shared_ptr<zvts::Session> session;
        zvtest::waitUntil(
            [&] {
                session = stranger_->connectOut(7573, kClientIPv4);
                return session && zvtest::waitUntil([&] { return countOf(*session, zvts::kHubInfoAck) > 0; }, 5s);
            },
            30s);
        return session;
    }

    Link link_;
    Responder responder_;
    std::unique_ptr<zvts::DeviceHub> hub_;
    std::unique_ptr<zvts::TestServer> stranger_;
    std::unique_ptr<BlackBoxClient> client_;
};

TEST_P(StrangerFloods, ClientStaysSmallAndTheUsersDeviceMoves)
{
    // The user's server, in the manual list, with two loopback devices.
    zvts::DeviceHubOptions hubOptions;
    hubOptions.server.bindAddress = "0.0.0.0";
    hubOptions.server.keepMessages = false;
    hub_ = std::make_unique<zvts::DeviceHub>(hubOptions);
    const uint32_t streaming = addLoopback();
    const uint32_t second = addLoopback();

    // The stranger, announced before the client starts.
    zvts::ServerOptions strangerOptions;
    strangerOptions.bindAddress = "0.0.0.0";
    strangerOptions.listen = origin() == Origin::Announced;
    stranger_ = std::make_unique<zvts::TestServer>(strangerOptions);
    zvts::HubScript script;
    script.hubInfo.serverName = "Stranger";
    script.hubInfo.serverSerial = "STRANGER-1";
    script.hubInfo.hostname = "strangerhub";
    script.hubInfo.uuid[15] = 2;
    zvts::installHubScript(*stranger_, script);
    if (origin() == Origin::Announced)
    {
        std::string why;
        ASSERT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", stranger_->port(), "STRANGER-1", ""}}, {}, &why))
            << why;
    }

    std::map<std::string, std::string> settings;
    settings["/Settings/ManualHubs"] = std::string(kResponderIPv4) + ":" + std::to_string(hub_->port());
    if (origin() == Origin::ConnectedIn)
        settings["/General/ReverseLookup"] = "1";
    client_ = startClient(settings);
    ASSERT_TRUE(client_);
    const pid_t pid = client_->process().pid();

    // The user's device streams through its loop for the whole run.
    ASSERT_TRUE(listed("testhub." + std::to_string(streaming)));
    std::string out;
    ASSERT_EQ(client_->control("USE,testhub." + std::to_string(streaming), &out), 0) << out;
    const auto port = client_->vhci()->waitForAttach(20s);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info, 20s));
    zvtest::LoopStream stream(port, zvtest::LoopStream::Options());
    stream.start();

    const std::shared_ptr<zvts::Session> stranger = joinStranger();
    ASSERT_TRUE(stranger) << client_->log();
    const bool reads = flood() == Flood::PingsRead;
    if (!reads)
        stranger->pauseReading(true);
    ASSERT_TRUE(zvtest::waitUntil([&] { return stream.readBack() > 0; }, 20s)) << stream.problem();

    // The flood, as fast as the client takes it in.
    uint32_t nextDevice = 1000;
    zvts::Bytes frames = zvts::floodBatch(flood() == Flood::PingsUnread || flood() == Flood::PingsRead);
    const uint64_t before = zvtest::statusKib(pid, "VmRSS");
    uint64_t peak = before;
    const uint64_t streamedBefore = stream.readBack();
    const size_t answersBefore = countOf(*stranger, zvts::kServerPingAck);
    const auto began = Clock::now();
    const auto length = reads ? 30s : 60s;
    bool usedSecond = false;
    Clock::duration useTook{};
    zvtest::waitUntil(
        [&] {
            if (stranger->unsentBytes() < 1024 * 1024)
            {
                if (flood() == Flood::GrantsOfManyUnread)
                    zvts::renumberGrants(&frames, &nextDevice);
                stranger->sendRaw(frames);
            }
            peak = std::max(peak, zvtest::statusKib(pid, "VmRSS"));
            if (!usedSecond && Clock::now() - began > 3s)
            {
                // The user's USE, amid the flood.
                usedSecond = true;
                const auto asked = Clock::now();
                std::string reply;
                EXPECT_EQ(client_->control("USE,testhub." + std::to_string(second), &reply), 0) << reply;
                useTook = Clock::now() - asked;
                EXPECT_EQ(reply.rfind("OK", 0), 0u) << reply;
            }
            return ended(*stranger) || peak - before > kGiveUpKib || Clock::now() - began > length;
        },
        length + 10s);
    const uint64_t growthKib = peak - before;

    if (kMeasureMemory)
    {
        EXPECT_LE(growthKib, kGrowthBoundKib) << "the client grew by " << growthKib / 1024 << " MiB";
    }
    EXPECT_TRUE(usedSecond);
    EXPECT_LE(useTook, kUseLimit) << "USE took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(useTook).count() << " ms";
    if (reads)
    {
        EXPECT_FALSE(ended(*stranger));
        EXPECT_GT(countOf(*stranger, zvts::kServerPingAck), answersBefore);
        EXPECT_EQ(client_->log().find("Server write timeout"), std::string::npos);
    }
    else
    {
        EXPECT_TRUE(ended(*stranger)) << "still open after "
                                      << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()
                                      << " s";
        EXPECT_TRUE(client_->waitForLog("Server write timeout, nothing sent to it was taken for 10 seconds", 20s));
    }

    // The user's device kept moving, every byte in order.
    EXPECT_GT(stream.readBack(), streamedBefore);
    const uint64_t streamed = stream.readBack();
    EXPECT_TRUE(zvtest::waitUntil([&] { return stream.readBack() > streamed || !stream.problem().empty(); }, 20s));
    stream.stop();
    EXPECT_EQ(stream.problem(), "");
    EXPECT_EQ(stream.readBack(), stream.written());
}

INSTANTIATE_TEST_SUITE_P(, StrangerFloods,
                         ::testing::Combine(::testing::Values(Flood::PingsUnread, Flood::GrantsOfOneUnread,
                                                              Flood::GrantsOfManyUnread, Flood::PingsRead),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Flood, Origin>>& row) {
                             return std::string(floodName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced" : "_ConnectedIn");
                         });

// The user's server reads in bursts; between them it sends 4 MiB and reads
// nothing until the client has taken all of it in, as a server does that
// writes what it has before it reads again. The device writes 64 MiB
// through its loop meanwhile, 1 MiB a transfer, 8 in flight: far more than
// the client queues for one server.
TEST(SlowReader, DeviceDataArrivesInOrderWithoutADeadlock)
{
    zvts::DeviceHubOptions hubOptions;
    hubOptions.server.keepMessages = false;
    zvts::DeviceHub hub(hubOptions);
    zvts::HubDevice device;
    device.model = std::make_shared<zvts::LoopbackModel>(2);
    device.product = zvts::LoopbackModel::kProduct;
    const uint32_t address = hub.addDevice(device);

    BlackBoxClient::Options options;
    options.settings["/General/AutoFind"] = "0";
    options.settings["/General/ReverseLookup"] = "0";
    options.settings["/General/SSLReverseLookup"] = "0";
    options.settings["/Settings/ManualHubs"] = "127.0.0.1:" + std::to_string(hub.port());
    BlackBoxClient client(options);
    ASSERT_TRUE(client.start()) << client.process().err();
    const std::string qualified = "testhub." + std::to_string(address);
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            std::string out;
            client.control("LIST", &out);
            return out.find("(" + qualified + ")") != std::string::npos;
        },
        30s))
        << client.log();
    std::string out;
    ASSERT_EQ(client.control("USE," + qualified, &out), 0) << out;
    const auto port = client.vhci()->waitForAttach(20s);
    ASSERT_TRUE(port) << client.log();
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info, 20s));
    const std::shared_ptr<zvts::Session> session = hub.server().session(0);
    ASSERT_TRUE(session);

    zvtest::LoopStream::Options streamOptions;
    streamOptions.chunk = 1024 * 1024;
    streamOptions.depth = 8;
    streamOptions.total = 64ull * 1024 * 1024;
    streamOptions.replyLimit = 120s;
    zvtest::LoopStream stream(port, streamOptions);
    stream.start();

    // Messages the client reads and drops, and a ping it answers.
    const zvts::Message bulk = zvts::makeMessage(2, zvts::Bytes(1024 * 1024 - 33, 0x5A));
    size_t bursts = 0;
    bool stuck = false;
    while (!stream.finished() && !stuck)
    {
        session->pauseReading(true);
        for (int i = 0; i < 4; ++i)
            session->send(bulk);
        session->send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
        // Everything it sent taken in before it reads again.
        stuck = !zvtest::waitUntil([&] { return session->unsentBytes() == 0 || stream.finished(); }, 60s);
        session->pauseReading(false);
        const uint64_t written = stream.written();
        zvtest::waitUntil([&] { return stream.written() > written || stream.finished(); }, 5s);
        ++bursts;
    }
    EXPECT_FALSE(stuck) << "the server's own sends were not taken in for 60 s; " << stream.written()
                        << " bytes written\n"
                        << client.log();
    stream.join();
    EXPECT_EQ(stream.problem(), "") << client.log();
    EXPECT_EQ(stream.written(), streamOptions.total);
    EXPECT_EQ(stream.readBack(), streamOptions.total);
    EXPECT_GT(bursts, 1u);
    EXPECT_FALSE(session->state().peerClosed) << client.log();
}

} // namespace
