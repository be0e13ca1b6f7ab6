// The lookup service base (control events, the worker-thread discipline,
// shutdown) and the manual server list.

#include <gtest/gtest.h>

#include <atomic>

#include "connection/Transport.h"
#include "lookup/LookupService.h"
#include "lookup/ManualLookupService.h"
#include "payloads/Bus.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/StringPayload.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"

using namespace zvtest;

namespace {

// A service that counts what it was asked to do and, when started, runs a
// worker thread that ends when asked.
class CountingService : public LookupService
{
public:
    CountingService(Application* application, const wxString& name) : LookupService(application, name, "counting")
    {
    }
    // The worker's lambda reads and writes members of this object, and those are gone before the
    // base class destructor runs, so the thread has to be ended here.
    ~CountingService() override { stopLookupThread(); }

    void start() override
    {
        // Counted before the thread is asked for: starts is the number of requests, threadsRun the
        // number of workers that really ran, and the two differ when a start finds a worker
        // already running.
        ++starts;
        startLookupThread([this] {
            ++threadsRun;
            // The worker never ends by itself. A test can therefore rely on it still running until
            // stop() or the destructor, and the stop request is noticed within about a
            // millisecond.
            while (!isStopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    void stop() override
    {
        ++stops;
        stopLookupThread();
    }
    void restart() override { ++restarts; }
    ServerOrigin serverOrigin() const override { return ServerOrigin::Announced; }

    // Atomic because threadsRun is raised on the worker thread while the test's thread polls it.
    std::atomic<int> starts{0}, stops{0}, restarts{0}, threadsRun{0};
};

// Actions are 0 for start, 1 for stop and 2 for restart. The event is pumped before returning, so
// the caller can check the counters at once.
void control(const wxString& name, int action)
{
    LookupStateControlEvent event;
    event.lookupName = name;
    event.action = action;
    bus::postPayload(EventId::LookupStateControl, event);
    pumpIdle();
}

} // namespace

TEST(LookupService, ControlEventsReachTheNamedServicesOrAll)
{
    FakeApplication app;
    // Bound before the services, whose later handlers run first: it sees an event only if they
    // pass it on.
    BusRecorder older({EventId::LookupStateControl});
    CountingService alpha(&app, "Alpha"), beta(&app, "Beta");

    control("", 0); // both start
    EXPECT_EQ(alpha.starts, 1);
    EXPECT_EQ(beta.starts, 1);
    control("Alpha", 1);
    EXPECT_EQ(alpha.stops, 1);
    EXPECT_EQ(beta.stops, 0);
    control("alpha", 1); // names are case-sensitive
    control("Beta", 7);  // unknown action
    control("Gamma", 0); // no such service
    EXPECT_EQ(alpha.stops, 1);
    EXPECT_EQ(beta.stops + beta.restarts, 0);
    // Still the two starts of the first event: the unknown action and the unknown name added none.
    EXPECT_EQ(alpha.starts + beta.starts, 2);
    control("", 2);
    EXPECT_EQ(alpha.restarts, 1);
    EXPECT_EQ(beta.restarts, 1);
    // Every event went on to the older handlers.
    EXPECT_EQ(older.count(EventId::LookupStateControl), 6u);

    {
        // A payload of another type under the control event's id. The capture has to span the pump
        // as well, since the handlers run there.
        AssertCapture asserts;
        StringPayload wrong;
        bus::postPayload(EventId::LookupStateControl, wrong);
        pumpIdle();
        EXPECT_GE(asserts.count(), 1u);
    }
    // Six control() calls so far plus the event with the wrong payload, which is passed on too.
    EXPECT_EQ(older.count(EventId::LookupStateControl), 7u);
    // One start, one stop and one restart, so the wrong payload triggered nothing.
    EXPECT_EQ(alpha.starts + alpha.stops + alpha.restarts, 3);

    // After shutdown the service no longer listens.
    alpha.shutdown();
    control("", 2);
    EXPECT_EQ(alpha.restarts, 1);
    EXPECT_EQ(beta.restarts, 2);
}

TEST(LookupService, OneWorkerThreadPerRun)
{
    FakeApplication app;
    CountingService service(&app, "Worker");
    EXPECT_TRUE(service.isStopped());
    service.start();
    // The first worker is still running here, so this call must not add another. If it did, the
    // total at the end would be 3 instead of 2.
    service.start();
    // The worker raises the count on its own thread, possibly after start() has returned, hence
    // the wait.
    ASSERT_TRUE(pumpUntil([&] { return service.threadsRun.load() == 1; }));
    EXPECT_FALSE(service.isStopped());
    service.stop();
    EXPECT_TRUE(service.isStopped());
    service.stop(); // stopping a stopped service does nothing
    EXPECT_TRUE(service.isStopped());
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return service.threadsRun.load() == 2; }));
    service.stop();
    EXPECT_EQ(service.threadsRun, 2);
}

TEST(ManualLookup, ItemsAndPorts)
{
    // The port is what follows the last colon, so "fe80::1:7575" gives host "fe80::1". The host is
    // kept as written, with brackets or a leading space. The number may have a leading blank or
    // plus sign, but anything after the digits, or a value too large for an int such as
    // 99999999999, refuses the item.
    struct Row
    {
        const char* item;
        bool ok;
        const char* host;
        int port;
    } rows[] = {
        {"host.example:7575", true, "host.example", 7575},
        {"fe80::1:7575", true, "fe80::1", 7575},
        {"[fe80::1]:7575", true, "[fe80::1]", 7575},
        {" spaced:7575", true, " spaced", 7575},
        {"signed:+7575", true, "signed", 7575},
        {"blank: 7575", true, "blank", 7575},
        {"host:75x5", false, "", 0},
        {"host:7575 ", false, "", 0},
        {"host:", false, "", 0},
        {"host:-", false, "", 0},
        {"host:99999999999", false, "", 0},
        {"noport", false, "", 0},
        {"", false, "", 0},
        {"AbCdEfGhJkMnPqRsTuV-wxyz", false, "", 0}, // a rendezvous address
    };
    for (const Row& row : rows)
    {
        wxString host;
        int port = 0;
        EXPECT_EQ(ManualLookupService::parseHubItem(row.item, host, port), row.ok) << row.item;
        // For a refused item only the return value is checked, not what is left in host and port.
        if (row.ok)
        {
            EXPECT_EQ(host, row.host) << row.item;
            EXPECT_EQ(port, row.port) << row.item;
        }
    }
    EXPECT_TRUE(ManualLookupService::isSSLPort(7574, "7574"));
    EXPECT_FALSE(ManualLookupService::isSSLPort(7575, "7574"));
    // Entries are separated by commas and may have a blank in front. Each must be a number as a
    // whole: "8443x" in the next line does not count as 8443.
    EXPECT_TRUE(ManualLookupService::isSSLPort(8443, "7574, 8443"));
    EXPECT_FALSE(ManualLookupService::isSSLPort(8443, "7574,8443x"));
    EXPECT_FALSE(ManualLookupService::isSSLPort(0, ""));
}

namespace {

// Plain copies of what a found event carries, so that results can be compared after the transport
// is deleted.
struct Found
{
    wxString host;
    int port = 0;
    bool secure = false;
    wxString serial;
    bool operator==(const Found& o) const
    {
        return host == o.host && port == o.port && secure == o.secure && serial == o.serial;
    }
};

// Lets gtest print the servers when a comparison fails. It must be in the namespace of Found to be
// picked up.
std::ostream& operator<<(std::ostream& out, const Found& f)
{
    return out << f.host.utf8_str().data() << ":" << f.port << (f.secure ? " tls " : " plain ")
               << f.serial.utf8_str().data();
}

// Takes the servers found so far (and frees their transports).
std::vector<Found> takeFound(BusRecorder& recorder)
{
    std::vector<Found> out;
    for (const auto& record : recorder.recordsOf(EventId::ServerFound))
    {
        LookupStateChangePayload payload;
        if (!bus::readPayload(*record.event, payload))
            continue;
        // Everything needed is copied out before the transport is deleted below.
        out.push_back({payload.transport->getHost(), payload.transport->getPort(), payload.transport->isSecure(),
                       payload.serverSerial});
        EXPECT_NE(payload.lookupService, nullptr);
        EXPECT_TRUE(payload.origin == ServerOrigin::Listed); // the user's own list
        payload.transport->close();
        payload.transport->freeSSL();
        delete payload.transport;
    }
    // The recorded events still hold pointers to the deleted transports. Without this, the next
    // call would delete them again.
    recorder.clear();
    return out;
}

struct ManualFixture
{
    // The service's own first pass (one second after construction) is held
    // back, so that each test runs exactly the passes it asks for.
    ManualFixture() : service(&app) { bus::bind(EventId::ManualLookup, &ManualFixture::swallow, this); }
    // Pumping after the shutdown brings in events still queued, and takeFound then frees the
    // transports a test did not collect.
    ~ManualFixture()
    {
        bus::unbind(EventId::ManualLookup, &ManualFixture::swallow, this);
        service.shutdown();
        pumpIdle();
        takeFound(found);
    }
    // Bound after the service's own handler and so called first. It does not call Skip(), which
    // ends the event here.
    void swallow(wxThreadEvent&) {}

    FakeApplication app;
    BusRecorder found{{EventId::ServerFound}};
    // Declared last, so it is built after the application it points to and destroyed before it.
    ManualLookupService service;
};

void postHub(EventId id, const wxString& host, int port)
{
    HostPortPayload hub;
    hub.host = host;
    hub.port = port;
    bus::postPayload(id, hub);
    pumpIdle();
}

} // namespace

TEST(ManualLookup, APassHandsEveryHostPortItemOn)
{
    ManualFixture f;
    f.app.set("/General/SSLPort", "7574, 8443");
    f.app.set("/Settings/ManualHubs",
              "a.example:7575,b.example:7574,,AbCdEfGhJkMnPqRsTuV-wxyz,bad:7x,[fe80::1]:8443,Mixed.Case:1");
    // Called directly, as a pass requested through the ManualLookup event would be swallowed by
    // the fixture.
    f.service.start();
    pumpIdle();
    // Four of the seven items pass: the empty one, the one without a port and "bad:7x" are skipped
    // silently. Ports 7574 and 8443 are in the SSLPort list and give TLS, and the item's text
    // becomes the serial.
    EXPECT_EQ(takeFound(f.found), (std::vector<Found>{{"a.example", 7575, false, "a.example:7575"},
                                                      {"b.example", 7574, true, "b.example:7574"},
                                                      {"[fe80::1]", 8443, true, "[fe80::1]:8443"},
                                                      {"Mixed.Case", 1, false, "Mixed.Case:1"}}));
    // Restart is another pass; stop changes nothing.
    control("Manual", 1);
    // Nothing is collected between the stop and this restart, so four servers rather than eight
    // also show that the stop ran no pass.
    control("Manual", 2);
    EXPECT_EQ(takeFound(f.found).size(), 4u);

    f.app.set("/Settings/ManualHubs", "");
    f.service.start();
    pumpIdle();
    EXPECT_TRUE(takeFound(f.found).empty());
}

TEST(ManualLookup, TheFirstPassRunsOneSecondAfterConstruction)
{
    // Built without ManualFixture, whose handler would swallow the very pass under test.
    FakeApplication app;
    app.set("/Settings/ManualHubs", "late.example:7575");
    BusRecorder found({EventId::ServerFound});
    // Read before the construction, so the measured time includes the whole delay. The bound of
    // 900 ms leaves some room below the full second.
    const auto start = std::chrono::steady_clock::now();
    ManualLookupService service(&app);
    ASSERT_TRUE(found.waitFor(EventId::ServerFound, 1, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(takeFound(found), (std::vector<Found>{{"late.example", 7575, false, "late.example:7575"}}));
    service.shutdown();
}

TEST(ManualLookup, AddingKeepsTheListLowerCaseAndLooksTheServerUp)
{
    ManualFixture f;
    postHub(EventId::AddManualHub, "Host.Example", 7574);
    EXPECT_EQ(f.app.readString("/Settings/ManualHubs", ""), "host.example:7574");
    // The host to connect to keeps the spelling of the request, while the serial is the lower-case
    // item as stored.
    EXPECT_EQ(takeFound(f.found), (std::vector<Found>{{"Host.Example", 7574, true, "host.example:7574"}}));

    // Already in the list: nothing happens.
    postHub(EventId::AddManualHub, "HOST.example", 7574);
    EXPECT_EQ(f.app.readString("/Settings/ManualHubs", ""), "host.example:7574");
    EXPECT_TRUE(takeFound(f.found).empty());

    // A name that is only part of a listed item is a server of its own.
    postHub(EventId::AddManualHub, "example", 7574);
    EXPECT_EQ(f.app.readString("/Settings/ManualHubs", ""), "host.example:7574,example:7574");
    // Two servers are listed by now but only the new one is handed on: adding does not run a pass
    // over the whole list.
    EXPECT_EQ(takeFound(f.found), (std::vector<Found>{{"example", 7574, true, "example:7574"}}));

    // A stop request leaves the list handlers working.
    control("Manual", 1);
    postHub(EventId::AddManualHub, "second", 7575);
    EXPECT_EQ(f.app.readString("/Settings/ManualHubs", ""), "host.example:7574,example:7574,second:7575");
    EXPECT_EQ(takeFound(f.found).size(), 1u);
}

TEST(ManualLookup, RemovingDropsOnlyEqualItems)
{
    // Removal compares whole items in lower case: "B" with port 2 drops "b:2", but "a:10" leaves
    // "a:100" alone although it is a prefix of it. In the last row both copies of "a:1" go, and
    // the empty item with them.
    struct Row
    {
        const char* list;
        const char* host;
        int port;
        const char* after; // null: not written
    } rows[] = {
        {"a:1,b:2,c:3", "B", 2, "a:1,c:3"},
        {"a:1", "a", 1, ""},
        {"a:1,a:100", "a", 10, nullptr},
        {"x:1,,a:1,a:1", "a", 1, "x:1"},
    };
    for (const Row& row : rows)
    {
        // A new fixture for each row, so that no list or event carries over to the next.
        ManualFixture f;
        f.app.set("/Settings/ManualHubs", row.list);
        postHub(EventId::RemoveManualHub, row.host, row.port);
        if (row.after)
            EXPECT_EQ(f.app.readString("/Settings/ManualHubs", "?"), row.after) << row.list;
        else
            EXPECT_EQ(f.app.readString("/Settings/ManualHubs", "?"), row.list) << row.list;
    }
}
