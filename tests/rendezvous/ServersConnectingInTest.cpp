// Servers that connect in to the reverse listener, many of them from one
// address as servers behind one gateway do (in a private network namespace):
// each is kept up to the strangers' cap and those past it are closed at once,
// in a few log lines that between them count every one; a stranger that
// connects in first and names that address as its serial keeps none out, and
// a server that logs in with a serial already logged in is closed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/ConnectionManager.h"
#include "lookup/ReverseLookupService.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/UniqueFd.h"
#include "tests/rendezvous/SocketsIn.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

using namespace zvtest;

namespace {

// A client with the reverse listener alone, listening on 127.0.0.1 at a
// port of the system's choosing. While `idle` is set a connection's threads
// do nothing: it stays as it was accepted and costs no thread.
struct ListeningClient
{
    ListeningClient()
    {
        app.set("/General/AutoRefreshLookupPeriod", "0");
        app.set("/General/ReverseLookupPort", "0");
        manager = std::make_unique<ConnectionManager>(
            &app, [] { return static_cast<DriverSink*>(nullptr); },
            [this](ConnectionManager&) {
                ConnectionManager::Finders finders;
                ReverseListenerService::Options listener;
                listener.bindHost = "127.0.0.1";
                auto service = std::make_unique<ReverseLookupService>(&app, listener);
                reverse = service.get();
                finders.push_back(std::move(service));
                return finders;
            },
            false,
            [this](std::function<void()> routine) {
                return idle.load() ? std::thread([] {}) : std::thread(std::move(routine));
            });
        LookupStateControlEvent start;
        start.lookupName = "Reverse";
        start.action = LookupControlAction::Start;
        bus::postPayload(EventId::LookupStateControl, start);
    }

    ~ListeningClient()
    {
        idle.store(false); // the closes need their threads
        bus::post(EventId::ShutdownConnectionManager);
        EXPECT_TRUE(recorder.waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(60)));
        manager.reset();
        pumpIdle();
    }

    uint16_t port()
    {
        pumpUntil([&] { return reverse->listeningPort() != 0; });
        return reverse->listeningPort();
    }

    // Whether the connection of that id reported the state.
    bool reported(uint16_t id, int state) const
    {
        for (const auto& record : recorder.recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report) && report.connectionId == id && report.state == state)
                return true;
        }
        return false;
    }

    FakeApplication app;
    std::atomic<bool> idle{false};
    ReverseLookupService* reverse = nullptr;
    std::unique_ptr<ConnectionManager> manager;
    BusRecorder recorder{{EventId::ConnectionStateChanged, EventId::CloseConnection, EventId::ShutdownApplication}};
};

size_t closedCount(const std::vector<UniqueFd>& fds)
{
    size_t closed = 0;
    for (const UniqueFd& fd : fds)
        closed += closedByTheClient(fd.get()) ? 1 : 0;
    return closed;
}

// The connections closed that the lines holding `fragment` tell of: one
// for each line and the count of those left out before it.
size_t toldOf(LogCapture& log, const std::string& fragment) { return log.count(fragment) + log.leftOut(fragment); }

// A server in the reverse role (it connects in) that logs in with `serial`.
std::unique_ptr<zvts::TestServer> reverseHub(const std::string& serial)
{
    zvts::ServerOptions options;
    options.listen = false;
    auto server = std::make_unique<zvts::TestServer>(options);
    zvts::HubScript script;
    script.hubInfo.serverSerial = serial;
    zvts::installHubScript(*server, script);
    return server;
}

const char* const kOverCap = "closed: the client keeps at most 256 connections to servers it did not choose";

} // namespace

TEST(ServersConnectingIn, ThreeHundredFromOneAddressAre256KeptAndTheRestClosedInAFewLines)
{
    constexpr size_t kServers = 300;
    ListeningClient client;
    client.idle.store(true);
    LogCapture log;
    const uint16_t port = client.port();
    ASSERT_NE(port, 0);

    // In bursts that the listener's queue holds: past it the system drops
    // connection requests, and each one dropped comes again a second later.
    constexpr size_t kBurst = 10;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<UniqueFd> servers;
    while (servers.size() < kServers)
    {
        for (size_t i = 0; i < kBurst && servers.size() < kServers; ++i)
        {
            servers.push_back(connectIn(port));
            ASSERT_TRUE(servers.back()) << servers.size();
        }
        ASSERT_TRUE(
            pumpUntil([&] { return client.manager->getConnectionCount() + closedCount(servers) == servers.size(); },
                      std::chrono::seconds(60)))
            << client.manager->getConnectionCount() << " kept, " << closedCount(servers) << " closed of "
            << servers.size();
    }
    const size_t over = kServers - ConnectionManager::kMaxStrangerConnections;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    pumpIdle();
    EXPECT_EQ(client.manager->getConnectionCount(), ConnectionManager::kMaxStrangerConnections);
    EXPECT_EQ(closedCount(servers), over);
    const size_t lines = log.count(kOverCap);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 1) << ::testing::PrintToString(log.texts());

    // A second on, the next server's line tells how many were left out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.contains("more like it left out") && std::chrono::steady_clock::now() < deadline)
    {
        servers.push_back(connectIn(port));
        ASSERT_TRUE(servers.back());
        ASSERT_TRUE(pumpUntil([&] { return closedByTheClient(servers.back().get()); }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(toldOf(log, kOverCap), servers.size() - ConnectionManager::kMaxStrangerConnections)
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(client.manager->getConnectionCount(), ConnectionManager::kMaxStrangerConnections);
}

TEST(ServersConnectingIn, AStrangerNamingTheirAddressAsItsSerialKeepsNoneOut)
{
    constexpr int kServers = 20;
    ListeningClient client;
    LogCapture log;
    const uint16_t port = client.port();
    ASSERT_NE(port, 0);
    const int loggedIn = ConnectionStatus::Started | ConnectionStatus::Bound;

    auto stranger = reverseHub("127.0.0.1");
    ASSERT_TRUE(stranger->connectOut(port));
    ASSERT_TRUE(pumpUntil([&] { return client.reported(1, loggedIn); }, std::chrono::seconds(30)));
    ASSERT_EQ(client.manager->getConnectionServerSerial(1), "127.0.0.1");

    std::vector<std::unique_ptr<zvts::TestServer>> servers;
    for (int i = 0; i < kServers; ++i)
    {
        servers.push_back(reverseHub("SERIAL-" + std::to_string(i)));
        ASSERT_TRUE(servers.back()->connectOut(port)) << i;
    }
    for (uint16_t id = 2; id <= kServers + 1; ++id)
    {
        EXPECT_TRUE(pumpUntil([&] { return client.reported(id, loggedIn); }, std::chrono::seconds(60))) << id;
    }
    EXPECT_EQ(client.manager->getConnectionCount(), static_cast<size_t>(kServers + 1));

    // One more that claims the serial of one of them is closed before it is
    // acknowledged; the one logged in with it stays.
    auto copy = reverseHub("SERIAL-7");
    auto session = copy->connectOut(port);
    ASSERT_TRUE(session);
    EXPECT_TRUE(pumpUntil([&] { return session->state().peerClosed; }, std::chrono::seconds(60)));
    for (const auto& entry : copy->log().messages())
        EXPECT_NE(entry.message.type, zvts::kHubInfoAck);
    uint16_t holder = 0;
    for (uint16_t id = 2; id <= kServers + 1; ++id)
        holder = client.manager->getConnectionServerSerial(id) == "SERIAL-7" ? id : holder;
    ASSERT_NE(holder, 0);
    EXPECT_TRUE(log.waitFor("Server SERIAL-7 connected in from 127.0.0.1:"));
    EXPECT_TRUE(log.contains(wxString::Format(", closed: connection %u is logged in with that serial", holder)))
        << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(pumpUntil([&] { return client.manager->getConnectionCount() == static_cast<size_t>(kServers + 1); }));
    EXPECT_TRUE(client.reported(holder, loggedIn));
    EXPECT_FALSE(client.reported(holder, ConnectionStatus::Closed));
    EXPECT_EQ(client.recorder.count(EventId::CloseConnection), 0u);
}
