// The connection manager: connection ids, duplicate servers, the cap on
// strangers' servers and the user's servers beyond it, servers connecting
// in (each kept, judged by their hub information, refusals logged at most
// once a second), ignoring new
// servers, removal of a manual server, refresh, the shutdown chain, which
// rendezvous ids are connected, and a server of the manual list becoming a
// logged-in connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/LookupServices.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/StrangerDevices.h"
#include "connection/TCPTransport.h"
#include "lookup/LookupService.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "payloads/UniqueFd.h"
#include "tests/connection/DriverStandIn.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/HubScript.h"

using namespace zvtest;

TEST(ConnectionIds, AllocationSkipsUsedIdsWrapsAndNeverGivesZero)
{
    struct Row
    {
        const char* what;
        uint16_t next;
        std::vector<uint16_t> used;
        int expected; // -1: none
        uint16_t nextAfter;
    } rows[] = {
        {"first", 1, {}, 1, 2},
        {"zero counts as one", 0, {}, 1, 2},
        {"skips used", 2, {2, 3}, 4, 5},
        {"last id", 65535, {}, 65535, 0},
        {"wraps to one", 65535, {65535}, 1, 2},
        {"wraps past used", 65534, {65534, 65535, 1}, 2, 3},
    };
    for (const Row& row : rows)
    {
        uint16_t next = row.next;
        const auto id = ConnectionManager::allocateConnectionId(next, [&](uint16_t candidate) {
            return std::find(row.used.begin(), row.used.end(), candidate) != row.used.end();
        });
        ASSERT_TRUE(id.has_value()) << row.what;
        EXPECT_EQ(*id, row.expected) << row.what;
        EXPECT_EQ(next, row.nextAfter) << row.what;
    }
    uint16_t next = 7;
    size_t asked = 0;
    EXPECT_FALSE(ConnectionManager::allocateConnectionId(next, [&](uint16_t candidate) {
                     ++asked;
                     EXPECT_NE(candidate, 0);
                     return true;
                 }).has_value());
    EXPECT_EQ(asked, 65535u);
    EXPECT_EQ(next, 7);
}

namespace {

struct ManagerFixture
{
    explicit ManagerFixture(std::function<void(FakeApplication&)> configure = {},
                            Connection::ThreadFactory threads = Connection::ThreadFactory())
    {
        app.set("/General/AutoRefreshLookupPeriod", "0");
        // The manager's multicast DNS lookups would ask the real network.
        app.set("/General/AutoFind", "0");
        if (configure)
            configure(app);
        manager = std::make_unique<ConnectionManager>(
            &app, driver.lookup(),
            [this](ConnectionManager& m) { return makeLookupServices(&app, m, LiteLookupService::AutoFindDefault()); },
            false, std::move(threads));
        // The manager's handlers of these ids end dispatch: record them first.
        chain = std::make_unique<BusRecorder>(std::vector<EventId>{EventId::RefreshLookups,
                                                                   EventId::AllConnectionsClosed});
    }

    ~ManagerFixture()
    {
        chain.reset();
        manager.reset();
        pumpIdle();
    }

    void found(const wxString& host, int port, const wxString& serial, ServerOrigin origin = ServerOrigin::Announced)
    {
        found(new TCPTransport(-1, &app, host, port, false), serial, origin);
    }

    void found(Transport* transport, const wxString& serial, ServerOrigin origin)
    {
        LookupStateChangePayload payload;
        payload.transport = transport;
        payload.serverSerial = serial;
        payload.origin = origin;
        bus::postPayload(EventId::ServerFound, payload);
        pumpIdle();
    }

    // The reports of one connection id.
    std::vector<int> states(uint16_t id) const
    {
        std::vector<int> out;
        for (const auto& record : recorder.recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report) && report.connectionId == id)
                out.push_back(report.state);
        }
        return out;
    }

    bool waitForState(uint16_t id, int state)
    {
        return pumpUntil([&] {
            const auto all = states(id);
            return std::find(all.begin(), all.end(), state) != all.end();
        });
    }

    bool shutdown()
    {
        bus::post(EventId::ShutdownConnectionManager);
        return recorder.waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(20));
    }

    FakeApplication app;
    DriverStandIn driver;
    BusRecorder recorder{{EventId::ConnectionStateChanged, EventId::LookupStateControl, EventId::CloseConnection,
                          EventId::ShutdownApplication}};
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<BusRecorder> chain;
};

using zvts::hubServer;

} // namespace

TEST(ConnectionManager, ServersBecomeConnectionsAndDuplicatesAreDropped)
{
    auto a = hubServer("SERIAL-A");
    auto b = hubServer("SERIAL-B");
    ManagerFixture f;
    f.found("127.0.0.1", a->port(), "127.0.0.1:a");
    f.found("127.0.0.1", b->port(), "127.0.0.1:b");
    ASSERT_TRUE(f.waitForState(1, 3));
    ASSERT_TRUE(f.waitForState(2, 3));
    EXPECT_EQ(f.manager->getConnectionServerSerial(1), "SERIAL-A");
    EXPECT_EQ(f.manager->getConnectionServerSerial(2), "SERIAL-B");
    EXPECT_EQ(f.manager->getConnectionServerSerial(9), "");
    EXPECT_EQ(f.manager->getConnectionTransportAddress(1), "127.0.0.1");
    EXPECT_EQ(f.manager->getConnectionTransportAddress(9), "");

    // The same host text and port, and the same serial, are the same server.
    f.found("127.0.0.1", a->port(), "another name");
    f.found("127.0.0.1", 1, "SERIAL-B");
    EXPECT_EQ(f.manager->getConnectionCount(), 2u);
    // Host texts are compared as texts; the same host on another port is
    // another server.
    zvts::RefusingPort refusing;
    f.found("localhost", a->port(), "localhost:a");
    f.found("127.0.0.1", refusing.port(), "refusing");
    EXPECT_EQ(f.manager->getConnectionCount(), 4u);
    EXPECT_TRUE(f.waitForState(3, 3));
    EXPECT_EQ(f.states(4).front(), ConnectionStatus::Connecting);

    bool visited = f.manager->withConnection(2, [](Connection& c) { EXPECT_EQ(c.getConnectionId(), 2); });
    EXPECT_TRUE(visited);
    EXPECT_FALSE(f.manager->withConnection(5, [](Connection&) { ADD_FAILURE(); }));
    ASSERT_TRUE(f.shutdown());
}

// The client keeps at most 256 connections to strangers' servers; one log
// line when servers are dropped for it, and another only once a connection
// was made again in between.
TEST(ConnectionManager, KeepsAtMost256Connections)
{
    // While `idle` is set a connection's first thread, its connect thread,
    // does nothing: the connection waits, new, until it is closed.
    std::atomic<bool> idle{true};
    ManagerFixture f({}, [&](std::function<void()> routine) {
        return idle.load() ? std::thread([] {}) : std::thread(std::move(routine));
    });
    LogCapture log;
    auto find = [&](int first, int count) {
        for (int i = first; i < first + count; ++i)
        {
            LookupStateChangePayload payload;
            payload.transport = new TCPTransport(-1, &f.app, "192.0.2.1", 1000 + i, false);
            payload.serverSerial = wxString::Format("S%d", i);
            bus::postPayload(EventId::ServerFound, payload);
        }
        pumpIdle();
    };
    const char* full = "not connected: the client keeps at most 256 connections";
    find(0, 300);
    EXPECT_EQ(f.manager->getConnectionCount(), ConnectionManager::kMaxStrangerConnections);
    EXPECT_EQ(log.count(full), 1u);
    EXPECT_EQ(log.count("Server S256 found, not connected"), 1u);

    // One closes: room for one more, and the next dropped server is told.
    idle.store(false);
    bus::postInt(EventId::CloseConnection, 1);
    ASSERT_TRUE(pumpUntil([&] { return f.manager->getConnectionCount() == 255; }));
    idle.store(true);
    find(300, 3);
    EXPECT_EQ(f.manager->getConnectionCount(), 256u);
    EXPECT_EQ(log.count(full), 2u);
    idle.store(false);
    ASSERT_TRUE(f.shutdown());
}

TEST(ConnectionManager, IgnoredServersAreDroppedUntilAccepted)
{
    auto a = hubServer("SERIAL-A");
    ManagerFixture f;
    bus::post(EventId::IgnoreNewServers);
    f.found("127.0.0.1", a->port(), "a");
    EXPECT_EQ(f.manager->getConnectionCount(), 0u);
    bus::post(EventId::AcceptNewServers);
    f.found("127.0.0.1", a->port(), "a");
    EXPECT_EQ(f.manager->getConnectionCount(), 1u);
    EXPECT_TRUE(f.waitForState(1, 3));
    ASSERT_TRUE(f.shutdown());
}

TEST(ConnectionManager, RemovingAManualServerClosesItsConnection)
{
    auto a = hubServer("SERIAL-A");
    auto b = hubServer("SERIAL-B");
    ManagerFixture f;
    f.found("127.0.0.1", a->port(), "a", ServerOrigin::Listed);
    f.found("127.0.0.1", b->port(), "b"); // a multicast DNS answer's
    ASSERT_TRUE(f.waitForState(2, 3));

    // The list did not open the connection to b: it goes on.
    HostPortPayload stranger;
    stranger.host = "127.0.0.1";
    stranger.port = b->port();
    bus::postPayload(EventId::RemoveManualHub, stranger);

    HostPortPayload other;
    other.host = "localhost"; // another text for the same host closes nothing either
    other.port = a->port();
    bus::postPayload(EventId::RemoveManualHub, other);
    pumpIdle(std::chrono::milliseconds(100));
    EXPECT_EQ(f.recorder.count(EventId::CloseConnection), 0u);
    EXPECT_EQ(f.manager->getConnectionCount(), 2u);

    HostPortPayload hub;
    hub.host = "127.0.0.1";
    hub.port = a->port();
    bus::postPayload(EventId::RemoveManualHub, hub);
    ASSERT_TRUE(f.waitForState(1, ConnectionStatus::Closed));
    pumpIdle();
    EXPECT_EQ(f.manager->getConnectionCount(), 1u);
    EXPECT_EQ(f.manager->getConnectionServerSerial(2), "SERIAL-B");
    ASSERT_TRUE(f.shutdown());
}

TEST(ConnectionManager, RefreshRestartsEveryLookup)
{
    ManagerFixture f([](FakeApplication& app) { app.set("/General/AutoRefreshLookupPeriod", "1"); });
    // The periodic refresh comes by itself.
    ASSERT_TRUE(f.chain->waitFor(EventId::RefreshLookups, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(f.recorder.waitFor(EventId::LookupStateControl, 1));
    LookupStateControlEvent control;
    ASSERT_TRUE(bus::readPayload(*f.recorder.recordsOf(EventId::LookupStateControl)[0].event, control));
    EXPECT_EQ(control.lookupName, "");
    EXPECT_EQ(control.action, 2);
    ASSERT_TRUE(f.shutdown());
}

TEST(ConnectionManager, RefreshPeriodEndsInTheFuture)
{
    // A wait whose end does not fit the clock ends at once: a period of 10^10
    // seconds would refresh in a tight loop.
    struct Row
    {
        long setting;
        long seconds;
    } rows[] = {{30, 30}, {0, 0}, {-5, -5}, {10000000000L, 2147483647}, {LONG_MAX, 2147483647}};
    for (const Row& row : rows)
    {
        const std::chrono::seconds period = ConnectionManager::refreshPeriod(row.setting);
        EXPECT_EQ(period.count(), row.seconds) << row.setting;
        if (period.count() > 0)
        {
            const auto now = std::chrono::steady_clock::now();
            EXPECT_GT(now + std::chrono::ceil<std::chrono::steady_clock::duration>(period), now) << row.setting;
        }
    }
}

TEST(ConnectionManager, ShutdownWithoutConnections)
{
    ManagerFixture f;
    EXPECT_EQ(f.manager->getLookupServices().size(), 6u);
    ASSERT_TRUE(f.shutdown());
    ASSERT_EQ(f.chain->count(EventId::AllConnectionsClosed), 1u);
    const auto controls = f.recorder.recordsOf(EventId::LookupStateControl);
    ASSERT_EQ(controls.size(), 1u);
    LookupStateControlEvent control;
    ASSERT_TRUE(bus::readPayload(*controls[0].event, control));
    EXPECT_EQ(control.lookupName, "");
    EXPECT_EQ(control.action, 1);
    ASSERT_EQ(f.recorder.count(EventId::CloseConnection), 1u);
    EXPECT_EQ(f.recorder.recordsOf(EventId::CloseConnection)[0].intValue, -1);
    EXPECT_TRUE(f.manager->getLookupServices().empty());
}

TEST(ConnectionManager, ShutdownClosesEveryConnectionFirst)
{
    auto a = hubServer("SERIAL-A");
    auto b = hubServer("SERIAL-B");
    ManagerFixture f;
    f.found("127.0.0.1", a->port(), "a");
    f.found("127.0.0.1", b->port(), "b");
    ASSERT_TRUE(f.waitForState(1, 3));
    ASSERT_TRUE(f.waitForState(2, 3));
    ASSERT_TRUE(f.shutdown());
    EXPECT_EQ(f.states(1).back(), ConnectionStatus::Closed);
    EXPECT_EQ(f.states(2).back(), ConnectionStatus::Closed);
    EXPECT_EQ(f.manager->getConnectionCount(), 0u);
    // The chain went on only once every connection was gone.
    EXPECT_EQ(f.chain->count(EventId::AllConnectionsClosed), 1u);
}

TEST(ConnectionManager, ServerFoundDuringShutdownIsDropped)
{
    auto a = hubServer("SERIAL-A");
    ManagerFixture f;
    LogCapture log;
    bus::post(EventId::ShutdownConnectionManager);
    f.found("127.0.0.1", a->port(), "late");
    ASSERT_TRUE(f.recorder.waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(20)));
    EXPECT_TRUE(log.contains("Server late found while shutting down, not connected"));
    EXPECT_TRUE(f.states(1).empty());
}

TEST(ConnectionManager, ManualListEntryBecomesALoggedInConnection)
{
    auto a = hubServer("SERIAL-A");
    ManagerFixture f([&](FakeApplication& app) {
        app.set("/Settings/ManualHubs", wxString::Format("badentry,127.0.0.1:%d", a->port()));
    });
    // One second after start-up the list is looked up.
    ASSERT_TRUE(f.waitForState(1, 3));
    ASSERT_TRUE(a->log().waitForType(zvts::kHubLogin));
    EXPECT_EQ(f.manager->getConnectionServerSerial(1), "SERIAL-A");
    f.manager->withConnection(1, [](Connection& c) { EXPECT_NE(c.getProtocolHandler(), nullptr); });
    // A refresh finds it again, and it is not connected twice.
    bus::post(EventId::RefreshLookups);
    pumpIdle(std::chrono::milliseconds(100));
    EXPECT_EQ(f.manager->getConnectionCount(), 1u);
    ASSERT_TRUE(f.shutdown());
}

namespace {

using RendezvousId = std::array<uint8_t, 16>;
using RendezvousPin = std::array<uint8_t, 4>;

RendezvousId rendezvousId(uint8_t first)
{
    RendezvousId id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(first + i);
    return id;
}

wxString rendezvousAddress(const RendezvousId& id, const RendezvousPin& pin)
{
    return wxString(base58Encode(id.data(), id.size()) + "-" + base58Encode(pin.data(), pin.size()));
}

// A server reached through the rendezvous, as the manager sees it: a
// transport of the rendezvous kind, opened for an id and a PIN; underneath
// plain TCP to a test hub.
class RendezvousStandIn : public TCPTransport
{
public:
    RendezvousStandIn(Application* application, int port, const RendezvousId& id, const RendezvousPin& pin,
                      const wxString& host = "127.0.0.1")
        : TCPTransport(-1, application, host, port, false)
    {
        transportId_ = id;
        setTransportPin(pin);
    }
    wxString getName() const override { return "RendaloTransport"; }
};

// A test hub that reports `reported` as its rendezvous id (available and
// switched on).
std::unique_ptr<zvts::TestServer> hubReporting(const RendezvousId& reported)
{
    auto server = std::make_unique<zvts::TestServer>();
    zvts::HubScript script;
    script.hubInfo.serverSerial = "SERIAL-R";
    script.hubInfo.rendaloId = reported;
    zvts::installHubScript(*server, script);
    return server;
}

// Connection 1 of the fixture: to the hub, directly or as a rendezvous
// connection opened for `id` and `pin`; waits until it is logged in.
bool connectOne(ManagerFixture& f, const zvts::TestServer& hub, bool rendezvous, const RendezvousId& id,
                const RendezvousPin& pin)
{
    if (rendezvous)
        f.found(new RendezvousStandIn(&f.app, hub.port(), id, pin), "found", ServerOrigin::Rendezvous);
    else
        f.found(new TCPTransport(-1, &f.app, "127.0.0.1", hub.port(), false), "found", ServerOrigin::Listed);
    return f.waitForState(1, 3);
}

} // namespace

TEST(ConnectionManager, ARendezvousIdCountsConnectedOnlyThroughARendezvousConnection)
{
    // What a server reports of its rendezvous id is its word only: a
    // connected server that names another server's id must not keep that
    // server from being tried.
    const RendezvousId x = rendezvousId(0xA0), y = rendezvousId(0x30);
    const RendezvousPin pin{{0x11, 0x22, 0x33, 0x44}};
    struct Row
    {
        const char* what;
        bool rendezvous;
        RendezvousId openedFor; // the rendezvous connection's id
        RendezvousId asked;
        bool connected;
    } rows[] = {
        {"a direct connection to a server that reports the id", false, {}, x, false},
        {"a rendezvous connection to the id", true, x, x, true},
        {"a rendezvous connection to another id, whose server reports this one", true, y, x, false},
        {"that connection's own id", true, y, y, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto hub = hubReporting(x);
        ManagerFixture f;
        EXPECT_FALSE(f.manager->hasRendaloConnection(row.asked));
        ASSERT_TRUE(connectOne(f, *hub, row.rendezvous, row.openedFor, pin));
        EXPECT_EQ(f.manager->hasRendaloConnection(row.asked), row.connected);
        ASSERT_TRUE(f.shutdown());
    }
}

TEST(ConnectionManager, RemovingARendezvousAddressClosesOnlyTheConnectionOpenedThroughIt)
{
    const RendezvousId x = rendezvousId(0xA0), y = rendezvousId(0x30);
    const RendezvousPin pin{{0x11, 0x22, 0x33, 0x44}}, otherPin{{0x11, 0x22, 0x33, 0x45}};
    struct Row
    {
        const char* what;
        bool rendezvous; // connection 1: through x-pin, or direct to a server reporting x
        wxString removed;
        bool closes;
    } rows[] = {
        {"the address it was opened through", true, rendezvousAddress(x, pin), true},
        {"a stale entry with another PIN", true, rendezvousAddress(x, otherPin), false},
        {"another id with the same PIN", true, rendezvousAddress(y, pin), false},
        {"a direct connection to the server of that address", false, rendezvousAddress(x, pin), false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto hub = hubReporting(x);
        ManagerFixture f;
        ASSERT_TRUE(connectOne(f, *hub, row.rendezvous, x, pin));
        StringPayload removal;
        removal.string = row.removed;
        bus::postPayload(EventId::RemoveRendaloHub, removal);
        pumpIdle(std::chrono::milliseconds(100));
        size_t closes = 0;
        for (const auto& record : f.recorder.recordsOf(EventId::CloseConnection))
            closes += record.intValue == 1 ? 1 : 0;
        EXPECT_EQ(closes, row.closes ? 1u : 0u);
        if (row.closes)
        {
            EXPECT_TRUE(f.waitForState(1, ConnectionStatus::Closed));
        }
        else
        {
            EXPECT_EQ(f.manager->getConnectionCount(), 1u);
        }
        ASSERT_TRUE(f.shutdown());
    }
}

namespace {

// One side of a duplicate check: a server as a lookup hands it over.
struct Offer
{
    ServerOrigin origin;
    const char* host;
    int port;
    bool tls;
    const char* serial;
    bool rendezvous = false; // a transport of the rendezvous kind
};

Transport* transportFor(FakeApplication& app, const Offer& offer)
{
    if (offer.rendezvous)
        return new RendezvousStandIn(&app, offer.port, rendezvousId(0x40), RendezvousPin{{1, 2, 3, 4}}, offer.host);
    return new TCPTransport(-1, &app, offer.host, offer.port, offer.tls);
}

// Connections that never get further than New while `idle` is set: their
// first thread does nothing. Their closes need real threads.
Connection::ThreadFactory idleWhile(std::atomic<bool>& idle)
{
    return [&idle](std::function<void()> routine) {
        return idle.load() ? std::thread([] {}) : std::thread(std::move(routine));
    };
}

} // namespace

// A server that the client is already connected to is dropped. A stranger
// (a multicast DNS answer, a server that connected in) can claim any serial
// and any address: what its connection claims keeps out no server the user
// chose (the manual list, a rendezvous address), while strangers are still
// kept from doubling the user's servers.
TEST(ConnectionManager, WhatCountsAsAServerAlreadyConnected)
{
    using O = ServerOrigin;
    struct Row
    {
        const char* what;
        Offer existing;
        Offer found;
        bool connects;
    } rows[] = {
        {"a stranger with a stranger's serial",
         {O::Announced, "127.0.1.1", 7575, false, "SERIAL-A"},
         {O::Announced, "127.0.1.2", 7575, false, "SERIAL-A"},
         false},
        // The port a server connected in from names no server, and a
        // list's item is the client's name for a server, no serial: the
        // hub information of each decides once they are logged in.
        {"a stranger connected in from the address and port of a listed server",
         {O::Listed, "127.0.1.1", 7575, false, "127.0.1.1:7575"},
         {O::ConnectedIn, "127.0.1.1", 7575, false, "127.0.1.1"},
         true},
        {"a stranger that names a listed server's item as its serial",
         {O::Listed, "lab", 7575, false, "lab:7575"},
         {O::Announced, "127.0.1.2", 7575, false, "lab:7575"},
         true},
        {"a listed server whose item a stranger claims as its serial",
         {O::Announced, "127.0.1.9", 7575, false, "lab:7575"},
         {O::Listed, "lab", 7575, false, "lab:7575"},
         true},
        {"a rendezvous server whose name a stranger claims",
         {O::ConnectedIn, "127.0.1.9", 40000, false, "zvtest rendezvous server"},
         {O::Rendezvous, "127.0.1.5", 4000, false, "zvtest rendezvous server", true},
         true},
        {"a listed server whose address a stranger connected in from",
         {O::ConnectedIn, "127.0.1.1", 7575, false, "127.0.1.1"},
         {O::Listed, "127.0.1.1", 7575, false, "127.0.1.1:7575"},
         true},
        {"a listed server that a multicast DNS answer already connected to",
         {O::Announced, "127.0.1.1", 7575, false, "SERIAL-A"},
         {O::Listed, "127.0.1.1", 7575, false, "127.0.1.1:7575"},
         false},
        {"a listed TLS server that a multicast DNS answer connected to without TLS",
         {O::Announced, "127.0.1.1", 7574, false, "SERIAL-A"},
         {O::Listed, "127.0.1.1", 7574, true, "127.0.1.1:7574"},
         true},
        {"a rendezvous server at an address a multicast DNS answer named",
         {O::Announced, "127.0.1.1", 4000, false, "SERIAL-A"},
         {O::Rendezvous, "127.0.1.1", 4000, false, "SERIAL-R", true},
         true},
        {"a listed server at the address of a listed one",
         {O::Listed, "127.0.1.1", 7575, false, "127.0.1.1:7575"},
         {O::Listed, "127.0.1.1", 7575, false, "127.0.1.1:7575 again"},
         false},
        {"a listed server whose item a rendezvous server names as its serial",
         {O::Rendezvous, "127.0.1.1", 4000, false, "127.0.1.2:7575", true},
         {O::Listed, "127.0.1.2", 7575, false, "127.0.1.2:7575"},
         true},
        {"a rendezvous server with the serial of a rendezvous one",
         {O::Rendezvous, "127.0.1.1", 4000, false, "SERIAL-R", true},
         {O::Rendezvous, "127.0.1.2", 4001, false, "SERIAL-R", true},
         false},
        // Servers connecting in from one address: the address the listener
        // names them by is compared with nothing.
        {"a server connected in from the address of another",
         {O::ConnectedIn, "127.0.0.1", 40000, false, "127.0.0.1"},
         {O::ConnectedIn, "127.0.0.1", 40001, false, "127.0.0.1"},
         true},
        {"a server connected in from an address a stranger names as its serial",
         {O::Announced, "127.0.1.9", 7575, false, "127.0.0.1"},
         {O::ConnectedIn, "127.0.0.1", 40000, false, "127.0.0.1"},
         true},
        {"a stranger that names as its serial the address a server connected in from",
         {O::ConnectedIn, "127.0.0.1", 40000, false, "127.0.0.1"},
         {O::Announced, "127.0.1.9", 7575, false, "127.0.0.1"},
         true},
        {"a stranger announced at the address and port a server connected in from",
         {O::ConnectedIn, "127.0.0.1", 40000, false, "127.0.0.1"},
         {O::Announced, "127.0.0.1", 40000, false, "SERIAL-A"},
         true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::atomic<bool> idle{true};
        ManagerFixture f({}, idleWhile(idle));
        f.found(transportFor(f.app, row.existing), row.existing.serial, row.existing.origin);
        ASSERT_EQ(f.manager->getConnectionCount(), 1u);
        f.found(transportFor(f.app, row.found), row.found.serial, row.found.origin);
        EXPECT_EQ(f.manager->getConnectionCount(), row.connects ? 2u : 1u);
        EXPECT_EQ(f.manager->getConnectionServerSerial(2), row.connects ? row.found.serial : "");
        idle.store(false);
        ASSERT_TRUE(f.shutdown());
    }
}

// A server the user lists that a multicast DNS answer led to already (the
// same transport to the same host and port) is not connected twice: the
// connection becomes the user's, and its reports say so from then on.
TEST(ConnectionManager, AListedServerThatMulticastDnsFoundFirstBecomesTheUsers)
{
    auto hub = hubServer("SERIAL-U");
    ManagerFixture f;
    f.found("127.0.0.1", hub->port(), "SERIAL-U");
    ASSERT_TRUE(f.waitForState(1, 3));
    auto lastReport = [&] {
        ConnectionEvent last;
        for (const auto& record : f.recorder.recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report) && report.connectionId == 1)
                last = report;
        }
        return last;
    };
    EXPECT_FALSE(lastReport().chosenByUser);

    f.found("127.0.0.1", hub->port(), wxString::Format("127.0.0.1:%d", hub->port()), ServerOrigin::Listed);
    EXPECT_EQ(f.manager->getConnectionCount(), 1u);
    ServerOrigin origin = ServerOrigin::Announced;
    ASSERT_TRUE(f.manager->withConnection(1, [&](Connection& c) { origin = c.origin(); }));
    EXPECT_EQ(origin, ServerOrigin::Listed);
    EXPECT_TRUE(pumpUntil([&] { return lastReport().chosenByUser; }));
    EXPECT_EQ(lastReport().state, 3);
    ASSERT_TRUE(f.shutdown());
}

// The serial a stranger's server gives in its hub information once logged
// in counts no more than the one in its announcement.
TEST(ConnectionManager, AStrangersLoggedInClaimKeepsNoUserServerOut)
{
    auto stranger = hubServer("SERIAL-R");
    auto users = hubServer("SERIAL-U");
    ManagerFixture f;
    f.found("127.0.0.1", stranger->port(), "SERIAL-S");
    ASSERT_TRUE(f.waitForState(1, 3));
    ASSERT_EQ(f.manager->getConnectionServerSerial(1), "SERIAL-R");

    f.found(new RendezvousStandIn(&f.app, users->port(), rendezvousId(0x40), RendezvousPin{{1, 2, 3, 4}}), "SERIAL-R",
            ServerOrigin::Rendezvous);
    ASSERT_TRUE(f.waitForState(2, 3));
    EXPECT_EQ(f.manager->getConnectionServerSerial(2), "SERIAL-U");
    EXPECT_TRUE(f.manager->hasRendaloConnection(rendezvousId(0x40)));
    ASSERT_TRUE(f.shutdown());
}

// Strangers' servers share one cap, counted over their own connections; the
// user's servers are taken beyond it, and their connections make no room
// for strangers.
TEST(ConnectionManager, TheUsersServersAreTakenBeyondTheStrangersCap)
{
    std::atomic<bool> idle{true};
    ManagerFixture f({}, idleWhile(idle));
    LogCapture log;
    const char* full = "not connected: the client keeps at most 256 connections";
    auto announce = [&](int i) {
        f.found(wxString::Format("127.0.2.%d", i % 250), 1000 + i, wxString::Format("A%d", i));
    };
    auto connectIn = [&](int i) {
        const wxString host = wxString::Format("127.0.3.%d", i);
        f.found(host, 50000 + i, host, ServerOrigin::ConnectedIn);
    };
    auto closeAndWait = [&](uint16_t id, size_t left) {
        idle.store(false); // the close thread
        bus::postInt(EventId::CloseConnection, id);
        const bool closed = pumpUntil([&] { return f.manager->getConnectionCount() == left; });
        idle.store(true);
        return closed;
    };
    for (int i = 0; i < 200; ++i)
        announce(i);
    for (int i = 0; i < 56; ++i)
        connectIn(i);
    ASSERT_EQ(f.manager->getConnectionCount(), 256u);
    announce(200);
    connectIn(56);
    EXPECT_EQ(f.manager->getConnectionCount(), 256u);
    EXPECT_EQ(log.count(full), 1u) << ::testing::PrintToString(log.texts());

    f.found("lab", 7575, "lab:7575", ServerOrigin::Listed);
    f.found(new RendezvousStandIn(&f.app, 4000, rendezvousId(0x40), RendezvousPin{{1, 2, 3, 4}}, "127.0.4.1"),
            "SERIAL-R", ServerOrigin::Rendezvous);
    ASSERT_EQ(f.manager->getConnectionCount(), 258u);
    EXPECT_EQ(f.manager->getConnectionServerSerial(257), "lab:7575");
    EXPECT_EQ(f.manager->getConnectionServerSerial(258), "SERIAL-R");
    // Still full for strangers, and the one line stands for this filling.
    announce(201);
    EXPECT_EQ(f.manager->getConnectionCount(), 258u);
    EXPECT_EQ(log.count(full), 1u);

    // A user's connection that closes leaves no room for a stranger.
    ASSERT_TRUE(closeAndWait(257, 257));
    announce(202);
    EXPECT_EQ(f.manager->getConnectionCount(), 257u);
    // A stranger's does, for one.
    ASSERT_TRUE(closeAndWait(1, 256));
    connectIn(57);
    EXPECT_EQ(f.manager->getConnectionCount(), 257u);
    announce(203);
    EXPECT_EQ(f.manager->getConnectionCount(), 257u);
    EXPECT_EQ(log.count(full), 2u);
    idle.store(false);
    ASSERT_TRUE(f.shutdown());
}

namespace {

// A server that connected in, as a reverse listener hands it over: a socket
// already connected (here to a test hub), named by the address it came
// from. Null when the connect failed.
Transport* connectedIn(FakeApplication& app, const zvts::TestServer& hub)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(hub.port());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return nullptr;
    return new TCPTransport(fd.release(), &app, "127.0.0.1", ntohs(local.sin_port), false);
}

size_t hubInfoAcks(zvts::TestServer& hub)
{
    size_t acks = 0;
    for (const auto& entry : hub.log().messages())
        acks += entry.message.type == zvts::kHubInfoAck ? 1 : 0;
    return acks;
}

// The connections closed that the lines holding `fragment` tell of: one
// for each line and the count of those left out before it.
size_t toldOf(LogCapture& log, const std::string& fragment) { return log.count(fragment) + log.leftOut(fragment); }

} // namespace

// Servers connecting in from one address (servers behind one gateway) are
// each kept, up to the strangers' cap; those past it are closed, in a few
// log lines that between them count every one.
TEST(ConnectionManager, ServersConnectingInFromOneAddressAreEachKeptUpToTheCap)
{
    std::atomic<bool> idle{true};
    ManagerFixture f({}, idleWhile(idle));
    LogCapture log;
    const std::string closed = "closed: the client keeps at most 256 connections to servers it did not choose";
    int sent = 0;
    auto connectIn = [&](int count) {
        for (int i = 0; i < count; ++i, ++sent)
        {
            LookupStateChangePayload payload;
            payload.transport = new TCPTransport(-1, &f.app, "127.0.0.1", 40000 + sent, false);
            payload.serverSerial = "127.0.0.1";
            payload.origin = ServerOrigin::ConnectedIn;
            bus::postPayload(EventId::ServerFound, payload);
        }
        pumpIdle();
    };
    const auto begin = std::chrono::steady_clock::now();
    connectIn(300);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(f.manager->getConnectionCount(), 256u);
    EXPECT_EQ(f.manager->getConnectionServerSerial(256), "127.0.0.1");
    const size_t lines = log.count(closed);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 1) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.contains("Server connected in from 127.0.0.1:40256, closed: "));

    // A second on, the next one's line tells how many were left out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains("more like it left out") && std::chrono::steady_clock::now() < deadline)
        connectIn(1);
    EXPECT_EQ(toldOf(log, closed), static_cast<size_t>(sent - 256)) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(f.manager->getConnectionCount(), 256u);
    idle.store(false);
    ASSERT_TRUE(f.shutdown());
}

// A server that connected in is judged by its hub information: when it
// logs in with the serial of a connection already logged in, it is closed
// before it is acknowledged, with a line, and that connection stays. A
// stranger's claim never closes another connection: a server the user
// chose that logs in after a stranger took its serial stays too.
TEST(ConnectionManager, AServerConnectedInThatLogsInWithATakenSerialIsClosed)
{
    using O = ServerOrigin;
    struct Row
    {
        const char* what;
        O first;
        O second;
        bool secondStays;
    } rows[] = {
        {"a listed server's serial", O::Listed, O::ConnectedIn, false},
        {"a multicast DNS server's serial", O::Announced, O::ConnectedIn, false},
        {"the serial of a server connected in before", O::ConnectedIn, O::ConnectedIn, false},
        {"a listed server logs in with a serial a stranger took", O::ConnectedIn, O::Listed, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto first = hubServer("SERIAL-A");
        auto second = hubServer("SERIAL-A");
        ManagerFixture f;
        LogCapture log;
        auto find = [&](const zvts::TestServer& hub, O origin) {
            if (origin == O::ConnectedIn)
            {
                Transport* transport = connectedIn(f.app, hub);
                ASSERT_NE(transport, nullptr);
                f.found(transport, "127.0.0.1", origin);
            }
            else
            {
                f.found("127.0.0.1", hub.port(), wxString::Format("127.0.0.1:%u", hub.port()), origin);
            }
        };
        find(*first, row.first);
        ASSERT_TRUE(f.waitForState(1, 3));
        find(*second, row.second);
        if (row.secondStays)
        {
            ASSERT_TRUE(f.waitForState(2, 3));
        }
        else
        {
            ASSERT_TRUE(f.waitForState(2, ConnectionStatus::Closed));
            const auto states = f.states(2);
            EXPECT_EQ(std::count(states.begin(), states.end(), 3), 0);
            // Everything the client sent has arrived once its end is seen.
            auto session = second->session(0);
            ASSERT_TRUE(session);
            ASSERT_TRUE(session->waitFor([](const zvts::Session::State& state) { return state.peerClosed; }));
            EXPECT_EQ(hubInfoAcks(*second), 0u);
            EXPECT_TRUE(log.contains("Server SERIAL-A connected in from 127.0.0.1:"));
            EXPECT_TRUE(log.contains(", closed: connection 1 is logged in with that serial"));
        }
        pumpIdle();
        EXPECT_EQ(f.states(1).back(), 3);
        EXPECT_EQ(f.manager->getConnectionCount(), row.secondStays ? 2u : 1u);
        EXPECT_EQ(f.manager->getConnectionServerSerial(1), "SERIAL-A");
        ASSERT_TRUE(f.shutdown());
    }
}

// A stranger that connects in first and names the address the others
// connect in from as its serial keeps none of them out.
TEST(ConnectionManager, AServerClaimingTheAddressOthersConnectInFromKeepsNoneOut)
{
    constexpr int kServers = 20;
    auto stranger = hubServer("127.0.0.1");
    std::vector<std::unique_ptr<zvts::TestServer>> servers;
    for (int i = 0; i < kServers; ++i)
        servers.push_back(hubServer("SERIAL-" + std::to_string(i)));
    ManagerFixture f;
    LogCapture log;
    Transport* first = connectedIn(f.app, *stranger);
    ASSERT_NE(first, nullptr);
    f.found(first, "127.0.0.1", ServerOrigin::ConnectedIn);
    ASSERT_TRUE(f.waitForState(1, 3));
    ASSERT_EQ(f.manager->getConnectionServerSerial(1), "127.0.0.1");
    for (const auto& server : servers)
    {
        Transport* transport = connectedIn(f.app, *server);
        ASSERT_NE(transport, nullptr);
        f.found(transport, "127.0.0.1", ServerOrigin::ConnectedIn);
    }
    for (uint16_t id = 2; id <= kServers + 1; ++id)
    {
        EXPECT_TRUE(f.waitForState(id, 3)) << id;
    }
    EXPECT_EQ(f.manager->getConnectionCount(), static_cast<size_t>(kServers + 1));
    EXPECT_EQ(f.recorder.count(EventId::CloseConnection), 0u);
    EXPECT_FALSE(log.contains("closed"));
    ASSERT_TRUE(f.shutdown());
}

namespace {

// A test hub whose 1024 devices have every text full, then a report of a
// device gone that the client never kept: it passes every bound, so its
// event tells that every report before it was handled.
zvts::DeviceInfoFields fullDevice(uint32_t address)
{
    zvts::DeviceInfoFields device = zvts::freeDevice(address);
    device.vendor = std::string(64, 'v');
    device.product = std::string(64, 'p');
    device.nickname = std::string(64, 'k');
    device.clientId = std::string(64, 'c');
    device.deviceSerial = std::string(128, 'd');
    device.boundClientHostname = std::string(64, 'b');
    device.boundTime = std::string(32, 't');
    return device;
}

std::unique_ptr<zvts::TestServer> fullHub(const std::string& serial)
{
    auto server = std::make_unique<zvts::TestServer>();
    zvts::HubScript script;
    script.hubInfo.serverSerial = serial;
    script.hubInfo.serverName = std::string(128, 'n');
    script.hubInfo.interfaceName = std::string(256, 'i');
    for (uint32_t address = 1000; address < 2024; ++address)
        script.devices.push_back(fullDevice(address));
    zvts::DeviceInfoFields marker = zvts::freeDevice(99999);
    marker.flags = 0;
    script.devices.push_back(marker);
    installHubScript(*server, script);
    return server;
}

} // namespace

// Each server the client did not choose has an allowance of its own for its
// devices: two strangers reporting 1024 devices with every text full fill
// only theirs, and a third, found by multicast DNS after them, has all its
// five devices kept, beside every device of the user's own server. A report
// past an allowance is dropped with a line that says so, and the device is
// noted as dropped. The user asking for a device of a stranger has the
// reports held past its allowance, and all its later ones, go on; the user
// listing a stranger whose reports were dropped past what it holds has it
// connected to anew, and every device of it is reported.
TEST(ConnectionManager, EachStrangerHasAnAllowanceOfItsOwnTheUsersServersTakeNone)
{
    auto announced = fullHub("SERIAL-A");
    auto connecting = fullHub("SERIAL-B");
    auto users = fullHub("SERIAL-U");
    auto small = std::make_unique<zvts::TestServer>();
    zvts::HubScript smallScript;
    smallScript.hubInfo.serverSerial = "SERIAL-S";
    for (uint32_t address = 1; address <= 5; ++address)
        smallScript.devices.push_back(zvts::freeDevice(address));
    zvts::installHubScript(*small, smallScript);
    ManagerFixture f;
    LogCapture log;
    BusRecorder reports({EventId::DeviceInfo});
    auto present = [&](uint16_t id) {
        std::vector<DeviceEvent> out;
        for (const auto& record : reports.recordsOf(EventId::DeviceInfo))
        {
            DeviceEvent device;
            if (bus::readPayload(*record.event, device) && device.connectionId == id && device.state != 0)
                out.push_back(device);
        }
        return out;
    };
    auto handled = [&](uint16_t id, uint32_t marker) {
        for (const auto& record : reports.recordsOf(EventId::DeviceInfo))
        {
            DeviceEvent device;
            if (bus::readPayload(*record.event, device) && device.connectionId == id && device.address == marker)
                return true;
        }
        return false;
    };
    auto dropped = [&](uint16_t id, uint32_t address) {
        bool out = false;
        f.manager->withConnection(id, [&](Connection& c) { out = c.droppedReports().contains(address); });
        return out;
    };

    f.found("127.0.0.1", announced->port(), "SERIAL-A");
    f.found(connectedIn(f.app, *connecting), "127.0.0.1", ServerOrigin::ConnectedIn);
    const wxString usersItem = wxString::Format("127.0.0.1:%d", users->port());
    f.found("127.0.0.1", users->port(), usersItem, ServerOrigin::Listed);
    ASSERT_TRUE(pumpUntil([&] { return handled(1, 99999) && handled(2, 99999) && handled(3, 99999); },
                          std::chrono::seconds(60)));
    f.found("127.0.0.1", small->port(), "SERIAL-S");
    ASSERT_TRUE(pumpUntil([&] { return present(4).size() == 5; }, std::chrono::seconds(30)));

    EXPECT_EQ(present(3).size(), 1024u);
    for (uint16_t id : {1, 2})
    {
        size_t bytes = 0;
        size_t largest = 0;
        for (const DeviceEvent& device : present(id))
        {
            bytes += StrangerDevices::bytesOf(device);
            largest = std::max(largest, StrangerDevices::bytesOf(device));
        }
        EXPECT_LE(present(id).size(), StrangerDevices::kMaxDevices) << "connection " << id;
        EXPECT_LE(bytes, StrangerDevices::kMaxBytes) << "connection " << id;
        EXPECT_GT(bytes + largest, StrangerDevices::kMaxBytes) << "connection " << id << ": its room was left unfilled";
        EXPECT_FALSE(dropped(id, present(id).front().address));
        EXPECT_TRUE(dropped(id, 2023)) << "connection " << id;
    }
    EXPECT_FALSE(dropped(3, 2023));
    EXPECT_TRUE(log.contains("the server reports more devices than the client keeps for a server it did not choose"));

    // The user asks for a device of the stranger that connected in: the
    // reports held past its allowance go on at once, in the order the
    // server sent them, and from then on its reports go on (the device's
    // own among them, as the use is answered); a device reported so is no
    // longer a dropped one.
    const size_t shownBeforeUse = present(2).size();
    auto useRequests = [&] {
        size_t count = 0;
        for (const auto& entry : connecting->log().messages())
            count += entry.message.type == 25 && entry.message.address == 1000;
        return count;
    };
    QualifiedAddressPayload use;
    use.address = 1000;
    use.connectionId = 2;
    bus::postPayload(EventId::PerformUseDevice, use);
    ASSERT_TRUE(pumpUntil([&] { return useRequests() > 0; }, std::chrono::seconds(30)));
    zvts::DeviceInfoFields goneAfterUse = zvts::freeDevice(99997);
    goneAfterUse.flags = 0;
    connecting->session(0)->send(zvts::deviceInfoMessage(fullDevice(2023)));
    connecting->session(0)->send(zvts::deviceInfoMessage(goneAfterUse));
    ASSERT_TRUE(pumpUntil([&] { return handled(2, 99997); }, std::chrono::seconds(30)));
    EXPECT_TRUE(handled(2, 2023));
    EXPECT_FALSE(dropped(2, 2023));
    std::vector<uint32_t> order;
    for (const DeviceEvent& device : present(2))
        order.push_back(device.address);
    ASSERT_GT(order.size(), shownBeforeUse + 2) << "no held report went on";
    EXPECT_EQ(order.back(), 2023u);
    order.pop_back();
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], 1000 + i);
    EXPECT_FALSE(dropped(2, order.back()));

    // The user lists the server a multicast DNS answer led to: its
    // connection is made anew, and the new one, the user's, reports every
    // device.
    f.found("127.0.0.1", announced->port(), wxString::Format("127.0.0.1:%d", announced->port()), ServerOrigin::Listed);
    ASSERT_TRUE(f.waitForState(1, 8));
    ASSERT_TRUE(pumpUntil([&] { return handled(5, 99999); }, std::chrono::seconds(60)));
    EXPECT_EQ(present(5).size(), 1024u);
    ServerOrigin origin = ServerOrigin::Announced;
    ASSERT_TRUE(f.manager->withConnection(5, [&](Connection& c) { origin = c.origin(); }));
    EXPECT_EQ(origin, ServerOrigin::Listed);
    // Listed again (the list's lookup finds it at every pass): it stays.
    f.found("127.0.0.1", announced->port(), wxString::Format("127.0.0.1:%d", announced->port()), ServerOrigin::Listed);
    EXPECT_EQ(f.manager->getConnectionCount(), 4u);
    EXPECT_EQ(hubInfoAcks(*announced), 2u);

    // The server with all its devices kept becomes the user's as it is.
    f.found("127.0.0.1", small->port(), wxString::Format("127.0.0.1:%d", small->port()), ServerOrigin::Listed);
    ASSERT_TRUE(f.manager->withConnection(4, [&](Connection& c) { origin = c.origin(); }));
    EXPECT_EQ(origin, ServerOrigin::Listed);
    EXPECT_EQ(hubInfoAcks(*small), 1u);
    ASSERT_TRUE(f.shutdown());
}
