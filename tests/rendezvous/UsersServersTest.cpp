// The cap on strangers' connections never locks out the user's own servers:
// a connection manager with the manual list, the reverse listener and the
// rendezvous service (against the test rendezvous road) already keeps 256
// connections to servers that multicast DNS answers offered. A server the
// user then lists by address and one listed by its rendezvous address both
// connect at the next refresh, while servers that connect in to the reverse
// listener are still closed at once, in at most one log line a second.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "lookup/ManualLookupService.h"
#include "lookup/RendaloLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/UniqueFd.h"
#include "tests/rendezvous/SocketsIn.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/RendezvousRole.h"
#include "tests/testserver/TestServer.h"

using namespace zvtest;

namespace {

using zvts::hubServer;

} // namespace

TEST(UsersServers, ConnectBeyondAFullCapWhileConnectionsInStayCapped)
{
    LogCapture log;
    auto listed = hubServer("SERIAL-LISTED");
    auto reached = hubServer("SERIAL-REACHED");
    zvts::RendezvousRole role(*reached, {});
    ASSERT_TRUE(role.ok());
    ASSERT_TRUE(role.waitRegistered());

    FakeApplication app;
    app.set("/General/AutoRefreshLookupPeriod", "0");
    app.set("/General/ReverseLookupPort", "0");
    app.set("/Transport/RendaloHostname", wxString::FromUTF8(role.rendezvousHost().c_str()));
    app.set("/Transport/RendaloPort", wxString::Format("%u", role.rendezvousPort()));
    // While `idle` is set a connection's first thread does nothing: the
    // strangers' connections stay new and cost no socket.
    std::atomic<bool> idle{true};
    auto threads = [&idle](std::function<void()> routine) {
        return idle.load() ? std::thread([] {}) : std::thread(std::move(routine));
    };
    ReverseLookupService* reverse = nullptr;
    auto manager = std::make_unique<ConnectionManager>(
        &app, [] { return static_cast<DriverSink*>(nullptr); },
        [&](ConnectionManager& m) {
            ConnectionManager::Finders finders;
            finders.push_back(std::make_unique<ManualLookupService>(&app));
            ReverseListenerService::Options listener;
            listener.bindHost = "127.0.0.1";
            auto service = std::make_unique<ReverseLookupService>(&app, listener);
            reverse = service.get();
            finders.push_back(std::move(service));
            // Quicker than the program's, and as there, an attempt ends well
            // before the next cycle could start another for the same address.
            RendaloLookupService::Options rhythm;
            rhythm.firstDelay = std::chrono::milliseconds(100);
            rhythm.cyclePeriod = std::chrono::milliseconds(3000);
            rhythm.attemptLength = std::chrono::milliseconds(1500);
            finders.push_back(std::make_unique<RendaloLookupService>(
                &app, [&m](const std::array<uint8_t, 16>& id) { return m.hasRendaloConnection(id); }, rhythm));
            return finders;
        },
        false, threads);
    // After the manager: it takes the found servers.
    BusRecorder recorder({EventId::ConnectionStateChanged, EventId::ShutdownApplication});

    // 256 servers that multicast DNS answers offered.
    for (int i = 0; i < 256; ++i)
    {
        LookupStateChangePayload found;
        found.transport = new TCPTransport(-1, &app, wxString::Format("127.0.2.%d", i % 250), 1000 + i, false);
        found.serverSerial = wxString::Format("ANNOUNCED-%d", i);
        found.origin = ServerOrigin::Announced;
        bus::postPayload(EventId::ServerFound, found);
    }
    pumpIdle();
    ASSERT_EQ(manager->getConnectionCount(), 256u);
    idle.store(false);

    auto loggedIn = [&](const wxString& serial) {
        for (const auto& record : recorder.recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report) && report.serverSerial == serial &&
                report.state == (ConnectionStatus::Started | ConnectionStatus::Bound))
                return true;
        }
        return false;
    };
    app.set("/Settings/ManualHubs",
            wxString::Format("127.0.0.1:%u,", listed->port()) + wxString::FromUTF8(role.rendezvousAddress().c_str()));
    bus::post(EventId::RefreshLookups);
    EXPECT_TRUE(pumpUntil([&] { return loggedIn("SERIAL-LISTED"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(pumpUntil([&] { return loggedIn("SERIAL-REACHED"); }, std::chrono::seconds(30)));
    EXPECT_EQ(manager->getConnectionCount(), 258u);
    EXPECT_FALSE(log.contains("not connected: the client keeps at most"));

    // A flood of servers connecting in: each is closed at once, with at
    // most one log line a second.
    LookupStateControlEvent start;
    start.lookupName = "Reverse";
    start.action = LookupControlAction::Start;
    bus::postPayload(EventId::LookupStateControl, start);
    ASSERT_TRUE(pumpUntil([&] { return reverse->listeningPort() != 0; }));
    const auto begin = std::chrono::steady_clock::now();
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 20; ++i)
    {
        flood.push_back(connectIn(reverse->listeningPort()));
        ASSERT_TRUE(flood.back()) << i;
    }
    for (const UniqueFd& fd : flood)
        ASSERT_TRUE(pumpUntil([&] { return closedByTheClient(fd.get()); }, std::chrono::seconds(20)));
    pumpIdle();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(manager->getConnectionCount(), 258u);
    const size_t lines = log.count("Server connected in from 127.0.0.1:");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 1) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(log.count("closed: the client keeps at most 256 connections to servers it did not choose"), lines);

    bus::post(EventId::ShutdownConnectionManager);
    EXPECT_TRUE(recorder.waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(30)));
    manager.reset();
    pumpIdle();
}
