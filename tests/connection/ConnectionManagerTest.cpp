// The connection manager: connection ids, duplicate servers, ignoring new
// servers, removal of a manual server, refresh, the shutdown chain, which
// rendezvous ids are connected, and a server of the manual list becoming a
// logged-in connection.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/LookupServices.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "lookup/LookupService.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/StringPayload.h"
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

    void found(const wxString& host, int port, const wxString& serial)
    {
        LookupStateChangePayload payload;
        payload.transport = new TCPTransport(-1, &app, host, port, false);
        payload.serverSerial = serial;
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

std::unique_ptr<zvts::TestServer> hubServer(const std::string& serial)
{
    auto server = std::make_unique<zvts::TestServer>();
    zvts::HubScript script;
    script.hubInfo.serverSerial = serial;
    zvts::installHubScript(*server, script);
    return server;
}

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

// Whatever finds them, the client keeps at most 256 connections; one log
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
    EXPECT_EQ(f.manager->getConnectionCount(), ConnectionManager::kMaxConnections);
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
    f.found("127.0.0.1", a->port(), "a");
    f.found("127.0.0.1", b->port(), "b");
    ASSERT_TRUE(f.waitForState(2, 3));

    HostPortPayload other;
    other.host = "localhost"; // another text for the same host closes nothing
    other.port = a->port();
    bus::postPayload(EventId::RemoveManualHub, other);
    pumpIdle(std::chrono::milliseconds(100));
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
    RendezvousStandIn(Application* application, int port, const RendezvousId& id, const RendezvousPin& pin)
        : TCPTransport(-1, application, "127.0.0.1", port, false)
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
    LookupStateChangePayload payload;
    if (rendezvous)
        payload.transport = new RendezvousStandIn(&f.app, hub.port(), id, pin);
    else
        payload.transport = new TCPTransport(-1, &f.app, "127.0.0.1", hub.port(), false);
    payload.serverSerial = "found";
    bus::postPayload(EventId::ServerFound, payload);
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
