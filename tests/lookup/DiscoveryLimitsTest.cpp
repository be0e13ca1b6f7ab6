// What one multicast DNS answer can make the client do: a connection
// manager with the plain multicast DNS lookup (loopback sockets, a
// responder on 127.0.0.1), whose connections start their threads through a
// factory that can fail. Each row: one answer, what it opened, the one log
// line it gave, and that the client goes on (a server found afterwards is
// logged in to, and the shutdown completes).

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "lookup/LinkAddresses.h"
#include "lookup/LiteLookupService.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LookupStateChangePayload.h"
#include "tests/lookup/MdnsBytes.h"
#include "tests/lookup/MdnsResponder.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

using namespace zvtest;

namespace {

using zvts::hubServer;

// The loopback interface as a link whose only subnet is 10.9.0.0/16: what
// comes from 127.0.0.1 is then from off the link.
LinkAddresses loopbackElsewhere()
{
    LinkAddresses::Entry entry;
    entry.interfaceIndex = ::if_nametoindex("lo");
    entry.family = AF_INET;
    const uint8_t address[] = {10, 9, 0, 1};
    const uint8_t netmask[] = {255, 255, 0, 0};
    std::copy(std::begin(address), std::end(address), entry.address);
    std::copy(std::begin(netmask), std::end(netmask), entry.netmask);
    return LinkAddresses({entry});
}

struct DiscoveryFixture
{
    DiscoveryFixture(std::set<int> failingStarts, bool offLink) : failing(std::move(failingStarts))
    {
        app.set("/General/AutoFind", "0");
        app.set("/General/AutoRefreshLookupPeriod", "0");
        app.set("/General/BonjourLookupTimeout", "3");
        LiteLookupService::Network network;
        network.destination = responder.address();
        network.quietWait = std::chrono::milliseconds(100);
        network.openSockets = [](uint16_t) {
            std::vector<UniqueFd> sockets;
            UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in address = loopbackAddress();
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            sockets.push_back(std::move(fd));
            return sockets;
        };
        if (offLink)
            network.linkAddresses = &loopbackElsewhere;
        // The connections' threads, counted from 1; those of the row's
        // numbers cannot start, as when the system has none to give.
        auto threads = [this](std::function<void()> routine) {
            if (failing.count(++starts) != 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
            return std::thread(std::move(routine));
        };
        manager = std::make_unique<ConnectionManager>(
            &app, [] { return static_cast<DriverSink*>(nullptr); },
            [this, network](ConnectionManager&) {
                ConnectionManager::Finders finders;
                auto service = std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_zvusb._tcp", network);
                lookup = service.get();
                finders.push_back(std::move(service));
                return finders;
            },
            false, threads);
        // After the manager: it consumes the found servers.
        recorder = std::make_unique<BusRecorder>(std::vector<EventId>{EventId::ServerFound, EventId::StatusMessage,
                                                                      EventId::ConnectionStateChanged,
                                                                      EventId::ShutdownApplication});
    }

    ~DiscoveryFixture()
    {
        recorder.reset();
        manager.reset();
        pumpIdle();
    }

    // One lookup, to its end.
    bool runLookup()
    {
        bus::post(EventId::ShowSearchingMessage); // the closing text marks the end
        pumpIdle();
        lookup->start();
        return pumpUntil([&] { return recorder->count(EventId::StatusMessage) == 2; }, std::chrono::seconds(20));
    }

    std::vector<ConnectionEvent> reports() const
    {
        std::vector<ConnectionEvent> out;
        for (const auto& record : recorder->recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report))
                out.push_back(report);
        }
        return out;
    }

    std::set<int> ids() const
    {
        std::set<int> out;
        for (const ConnectionEvent& report : reports())
            out.insert(report.connectionId);
        return out;
    }

    FakeApplication app;
    MdnsResponder responder;
    const std::set<int> failing;
    std::atomic<int> starts{0};
    std::unique_ptr<ConnectionManager> manager;
    LiteLookupService* lookup = nullptr;
    std::unique_ptr<BusRecorder> recorder;
};

} // namespace

TEST(DiscoveryLimits, WhatOneAnswerCanOpen)
{
    struct Row
    {
        const char* what;
        size_t services;       // named by the one answer (sent three times)
        bool offLink;          // the answer comes from off the link it came in on
        std::set<int> failing; // thread starts that fail, counted from 1
        size_t found;          // servers the lookup handed on
        size_t opened;         // connections made of them
        const char* logLine;   // logged exactly once
    };
    const Row rows[] = {
        {"one answer naming 150 services",
         150,
         false,
         {},
         32,
         32,
         "Auto-find (Bonjour) left out 118 servers: one lookup takes at most 32 new servers"},
        {"an answer from off the link",
         1,
         true,
         {},
         0,
         0,
         "Ignored a multicast DNS answer from 127.0.0.1: the sender is not on the link of lo"},
        // Connect, transmit, receive, dispatch and ping threads start in this
        // order, then the close thread.
        {"the connect thread cannot start", 1, false, {1}, 1, 1, "Connection 1: its connect thread cannot be started"},
        {"the receive thread cannot start", 1, false, {3}, 1, 1, "Connection 1: its receive thread cannot be started"},
        {"the ping thread cannot start", 1, false, {5}, 1, 1, "Connection 1: its ping thread cannot be started"},
        {"neither the receive nor the close thread can start",
         1,
         false,
         {3, 4},
         1,
         1,
         "Connection 1: its close thread cannot be started"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        LogCapture log;
        auto server = hubServer("SERIAL-1");
        // Ports that refuse, for the many; the hub for one.
        std::vector<std::unique_ptr<zvts::RefusingPort>> refusing;
        std::vector<uint16_t> ports;
        for (size_t i = 0; i < row.services; ++i)
        {
            if (row.services == 1)
            {
                ports.push_back(server->port());
                break;
            }
            refusing.push_back(std::make_unique<zvts::RefusingPort>());
            ports.push_back(refusing.back()->port());
        }
        DiscoveryFixture f(row.failing, row.offLink);
        const auto answer = manyServices(ports).bytes;
        f.responder.answerWith({answer, answer, answer});
        ASSERT_TRUE(f.runLookup());
        pumpIdle();
        EXPECT_EQ(f.recorder->count(EventId::ServerFound), row.found);

        // Every connection made ends (the refused ones after their delay).
        ASSERT_TRUE(pumpUntil([&] { return f.manager->getConnectionCount() == 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(f.ids().size(), row.opened);
        for (const ConnectionEvent& report : f.reports())
        {
            if (report.state == ConnectionStatus::Closed)
            {
                EXPECT_TRUE(report.error) << report.connectionId;
            }
        }
        EXPECT_EQ(log.count(row.logLine), 1u) << ::testing::PrintToString(log.texts());

        // The client goes on: a server found now is logged in to.
        auto next = hubServer("SERIAL-2");
        LookupStateChangePayload found;
        found.transport = new TCPTransport(-1, &f.app, "127.0.0.1", next->port(), false);
        found.serverSerial = "next";
        bus::postPayload(EventId::ServerFound, found);
        EXPECT_TRUE(pumpUntil([&] {
            for (const ConnectionEvent& report : f.reports())
                if (report.serverSerial == "SERIAL-2" &&
                    report.state == (ConnectionStatus::Started | ConnectionStatus::Bound))
                    return true;
            return false;
        }));
        bus::post(EventId::ShutdownConnectionManager);
        EXPECT_TRUE(f.recorder->waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(20)));
    }
}
