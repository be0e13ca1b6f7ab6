// The Rendalo lookup service: its own identity in the configuration, the
// add and remove handlers of the manual list, the refresh over the list
// (skipping connected servers and entries that do not decode), a path
// through the test rendezvous server and server peer arriving on the bus,
// a wrong PIN removing the address, and its settings.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection/Transport.h"
#include "lookup/RendaloLookupService.h"
#include "lookup/RendaloRendezvousConnectionAvailablePayload.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/StringPayload.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/RendezvousPeer.h"
#include "tests/testserver/RendezvousServer.h"

using namespace zvtest;
using namespace zvts;

namespace {

using Id = std::array<uint8_t, 16>;
using Pin = std::array<uint8_t, 4>;

Id idOf(uint8_t first)
{
    Id id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(first + i);
    return id;
}

std::string text(const Id& id) { return base58Encode(id.data(), id.size()); }
std::string text(const Pin& pin) { return base58Encode(pin.data(), pin.size()); }
std::string address(const Id& id, const Pin& pin) { return text(id) + "-" + text(pin); }

const Id kServerId = idOf(0x60);
const Pin kServerPin{{0x57, 0x2E, 0x47, 0x94}};

// A service on a fake application; `connected` answers which rendezvous ids
// count as connected servers.
struct ServiceFixture
{
    explicit ServiceFixture(const wxString& hostname = "127.0.0.1", const wxString& port = "9")
    {
        app.set("/Transport/RendaloHostname", hostname);
        app.set("/Transport/RendaloPort", port);
    }
    ~ServiceFixture()
    {
        service.reset();
        pumpIdle();
    }

    RendaloLookupService& make(RendaloLookupService::Options options = {})
    {
        service = std::make_unique<RendaloLookupService>(
            &app,
            [this](const Id& id) {
                std::lock_guard<std::mutex> lock(mutex);
                return connected.count(id) != 0;
            },
            options);
        return *service;
    }

    wxString list() { return app.readString("/Settings/ManualHubs", "<unset>"); }

    FakeApplication app;
    LogCapture log;
    std::mutex mutex;
    std::set<Id> connected;
    std::unique_ptr<RendaloLookupService> service;
};

Id decodedId(const wxString& textForm)
{
    Id id{};
    EXPECT_TRUE(base58DecodeNumber(std::string(textForm.utf8_str()), id.data(), id.size())) << textForm;
    return id;
}

Pin decodedPin(const wxString& textForm)
{
    Pin pin{};
    EXPECT_TRUE(base58DecodeNumber(std::string(textForm.utf8_str()), pin.data(), pin.size())) << textForm;
    return pin;
}

} // namespace

TEST(RendaloIdentity, MadeWhenMissingOrUnreadableKeptOtherwise)
{
    struct Row
    {
        const char* what;
        const char* storedId;  // null: not set
        const char* storedPin; // null: not set
        bool newId, newPin;
        std::vector<std::string> errors;
    } rows[] = {
        {"nothing stored", nullptr, nullptr, true, true, {}},
        {"empty texts", "", "", true, true, {}},
        {"both readable", "4eb8XqKcAqQ37LDFvMMNPE", "3EFU7m", false, false, {}},
        {"id with a 0", "4eb8XqKcAqQ37LDFvMMNP0", "3EFU7m", true, false, {"Cannot decode your rendaloId, regenerating..."}},
        {"id above 128 bits", "zzzzzzzzzzzzzzzzzzzzzzzz", "3EFU7m", true, false,
         {"Cannot decode your rendaloId, regenerating..."}},
        {"all-zero id", "1111111111111111", "3EFU7m", true, false, {"Cannot decode your rendaloId, regenerating..."}},
        {"PIN above 32 bits", "4eb8XqKcAqQ37LDFvMMNPE", "7YXq9H", false, true,
         {"Cannot decode your rendaloPin, regenerating..."}},
        {"PIN of ones is zero, kept", "4eb8XqKcAqQ37LDFvMMNPE", "111111", false, false, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ServiceFixture f(""); // disabled: the test loads the identity itself
        if (row.storedId)
            f.app.set("/Transport/RendaloId", row.storedId);
        if (row.storedPin)
            f.app.set("/Transport/RendaloPin", row.storedPin);
        RendaloLookupService& service = f.make();
        f.log.clear();
        ASSERT_TRUE(service.loadRendaloId());

        const wxString idText = f.app.readString("/Transport/RendaloId", "");
        const wxString pinText = f.app.readString("/Transport/RendaloPin", "");
        EXPECT_EQ(decodedId(idText), service.getOwnRendaloId());
        EXPECT_EQ(decodedPin(pinText), service.getOwnRendaloPin());
        if (row.newId)
        {
            EXPECT_NE(service.getOwnRendaloId(), Id{});
        }
        else
        {
            EXPECT_EQ(idText, row.storedId);
        }
        if (row.newPin)
        {
            EXPECT_NE(service.getOwnRendaloPin(), Pin{});
        }
        else
        {
            EXPECT_EQ(pinText, row.storedPin);
        }

        std::vector<std::string> errors;
        for (const auto& line : f.log.lines())
            if (line.level == wxLOG_Error)
                errors.push_back(line.text);
        EXPECT_EQ(errors, row.errors);

        // What was stored is what the next start reads, unchanged.
        const Id id = service.getOwnRendaloId();
        ASSERT_TRUE(service.loadRendaloId());
        EXPECT_EQ(service.getOwnRendaloId(), id);
        EXPECT_EQ(f.app.readString("/Transport/RendaloId", ""), idText);
    }
}

TEST(RendaloIdentity, NewIdsDiffer)
{
    std::set<Id> ids;
    for (int i = 0; i < 4; ++i)
    {
        ServiceFixture f("");
        f.make().loadRendaloId();
        ids.insert(f.service->getOwnRendaloId());
    }
    EXPECT_EQ(ids.size(), 4u);
}

TEST(RendaloLookup, AddAndRemoveEditTheManualList)
{
    const std::string a = address(idOf(0x10), kServerPin);
    const std::string b = address(idOf(0x20), kServerPin);
    struct Row
    {
        const char* what;
        EventId id;
        std::optional<std::string> before;
        std::string hub;
        std::string after;
    };
    const Row rows[] = {
        {"add to nothing", EventId::AddRendaloHub, std::nullopt, a, a},
        {"add after a host", EventId::AddRendaloHub, "lab:7575", a, "lab:7575," + a},
        {"add what is listed", EventId::AddRendaloHub, "lab:7575," + a, a, "lab:7575," + a},
        // An entry that only contains the address is another address.
        {"add inside a longer entry", EventId::AddRendaloHub, "x" + a + "y", a, "x" + a + "y," + a},
        {"remove the middle", EventId::RemoveRendaloHub, "h:1," + a + ",h:2", a, "h:1,h:2"},
        {"remove the first", EventId::RemoveRendaloHub, a + ",h:2", a, "h:2"},
        {"remove the last", EventId::RemoveRendaloHub, "h:1," + a, a, "h:1"},
        {"remove twice listed", EventId::RemoveRendaloHub, a + "," + b + "," + a, a, b},
        // Nothing dropped, nothing written: the doubled comma stays.
        {"remove what is not listed", EventId::RemoveRendaloHub, "h:1,," + b, a, "h:1,," + b},
        {"remove a part of an entry", EventId::RemoveRendaloHub, "x" + a, a, "x" + a},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ServiceFixture f("");
        if (row.before)
            f.app.set("/Settings/ManualHubs", *row.before);
        f.make();
        StringPayload hub;
        hub.string = row.hub;
        bus::postPayload(row.id, hub);
        pumpIdle();
        EXPECT_EQ(f.list(), row.after);
    }
}

TEST(RendaloLookup, HandlersPassTheEventOnAndIgnoreOtherPayloads)
{
    ServiceFixture f("");
    BusRecorder older({EventId::AddRendaloHub, EventId::RemoveRendaloHub, EventId::RendaloConnectionAvailable});
    f.make();
    f.app.set("/Settings/ManualHubs", "lab:7575");
    AssertCapture asserts;
    HostPortPayload wrong;
    wrong.host = "x";
    for (EventId id : {EventId::AddRendaloHub, EventId::RemoveRendaloHub, EventId::RendaloConnectionAvailable})
        bus::postPayload(id, wrong);
    StringPayload hub;
    hub.string = address(kServerId, kServerPin);
    bus::postPayload(EventId::AddRendaloHub, hub);
    pumpIdle();
    EXPECT_EQ(f.list(), "lab:7575," + address(kServerId, kServerPin));
    // 23 and 24 pass every event on; 93 is consumed only when it is a path.
    EXPECT_EQ(older.count(EventId::AddRendaloHub), 2u);
    EXPECT_EQ(older.count(EventId::RemoveRendaloHub), 1u);
    EXPECT_EQ(asserts.count(), 3u);
}

TEST(RendaloLookup, SettingsOfTheRendezvousServer)
{
    uint8_t iv[8] = {};
    EXPECT_TRUE(RendaloLookupService::parseIv("0102a3B4c5D6e7F8", iv));
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 8), (std::vector<uint8_t>{1, 2, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}));
    for (const char* bad : {"", "0102a3B4c5D6e7F", "0102a3B4c5D6e7F80", "0x02a3B4c5D6e7F8", "0102a3B4c5D6e7Fg",
                            " 102a3B4c5D6e7F8"})
        EXPECT_FALSE(RendaloLookupService::parseIv(bad, iv)) << bad;

    {
        ServiceFixture f("");
        f.make();
        EXPECT_TRUE(f.service->isDisabled());
        EXPECT_EQ(f.log.count("Rendalo is disabled: /Transport/RendaloHostname is empty"), 1u);
    }
    {
        ServiceFixture f;
        f.app.set("/Transport/RendaloIV", "not hex at all!!");
        f.make();
        EXPECT_FALSE(f.service->isDisabled());
        EXPECT_EQ(f.log.count("Invalid /Transport/RendaloIV \"not hex at all!!\" (16 hex digits expected), using "
                              "the default"),
                  1u);
    }
    {
        // Without a setting the documented host is used.
        FakeApplication app;
        LogCapture log;
        RendaloLookupService service(&app, {});
        EXPECT_FALSE(service.isDisabled());
        EXPECT_STREQ(RendaloLookupService::kDefaultHostname, "rendalo.zorvane.net");
    }
}

namespace {

// The rendezvous road in the test namespace: a rendezvous server on
// 127.0.0.1 and the service configured for it.
struct RoadFixture : ServiceFixture
{
    explicit RoadFixture(RendezvousServerOptions options = {})
        : ServiceFixture("127.0.0.1", "0"), server(options)
    {
        app.set("/Transport/RendaloPort", wxString::Format("%u", server.port()));
    }
    ~RoadFixture() { service.reset(); }

    bool requested(const Id& id) const
    {
        const auto requests = server.connectRequests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const RendezvousConnectRequest& r) { return r.id == id; });
    }

    RendezvousServer server;
};

// Takes the servers that the service hands over (ServerFound) as the
// connection manager would, keeping what they were found as; their
// transports are closed and deleted with the recorder.
struct FoundServers
{
    struct Found
    {
        wxString serial;
        wxString transportName;
        wxString host;
        int port = 0;
        std::array<uint8_t, 16> transportId{};
        ServerOrigin origin = ServerOrigin::Announced;
    };

    FoundServers() { bus::bind(EventId::ServerFound, &FoundServers::handle, this); }
    ~FoundServers()
    {
        pumpIdle();
        bus::unbind(EventId::ServerFound, &FoundServers::handle, this);
        for (Transport* transport : transports)
        {
            transport->close();
            transport->freeSSL();
            delete transport;
        }
    }

    void handle(wxThreadEvent& event)
    {
        LookupStateChangePayload payload;
        if (!bus::readPayload(event, payload) || !payload.transport)
            return;
        transports.push_back(payload.transport);
        found.push_back({payload.serverSerial, payload.transport->getName(), payload.transport->getHost(),
                         payload.transport->getPort(), payload.transport->getTransportId(), payload.origin});
    }

    std::vector<Transport*> transports;
    std::vector<Found> found;
};

} // namespace

TEST(RendaloLookup, RefreshTriesListedAddressesWhoseServerIsNotConnected)
{
    RoadFixture f;
    const Id connectedId = idOf(0x30), otherId = idOf(0x40);
    f.connected.insert(connectedId);
    f.app.set("/Settings/ManualHubs", "lab:7575," + address(connectedId, kServerPin) + ",4eb8XqKcAqQ37LDFvMMNP0-3EFU7m," +
                                          address(otherId, kServerPin) + ",4eb8XqKcAqQ37LDFvMMNPE-7YXq9H");
    f.make();
    ASSERT_TRUE(f.server.waitUntil([&](const RendezvousServer&) { return f.requested(otherId); }));
    // Every attempt of that cycle has registered by the time all have ended.
    ASSERT_TRUE(pumpUntil([&] { return f.service->runningAttempts() == 0; }, std::chrono::seconds(20)));
    EXPECT_FALSE(f.requested(connectedId));
    const auto requests = f.server.connectRequests();
    EXPECT_EQ(requests.size(), 1u);
    // The service registered with its own identity.
    const auto own = f.server.registrationOf(f.service->getOwnRendaloId());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->pin, f.service->getOwnRendaloPin());
    EXPECT_EQ(requests[0].pin, kServerPin);
    EXPECT_TRUE(f.log.contains("Rendalo failed to decode '4eb8XqKcAqQ37LDFvMMNP0'"));
    EXPECT_TRUE(f.log.contains("Rendalo failed to decode '7YXq9H'"));
}

TEST(RendaloLookup, PathToTheServerArrivesOnTheBusAndBecomesAFoundServer)
{
    using Style = RendezvousPeerOptions::Style;
    struct Row
    {
        const char* what;
        Style style;
        bool clientMode;
        std::string serverName;
    } rows[] = {
        {"waiting", Style::HelloOnly, true, "zvtest rendezvous server"},
        {"connecting: named by its id", Style::AnswerOnly, false, text(kServerId)},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        FoundServers servers; // outlives the service's last events
        RoadFixture f;
        RendezvousPeerOptions peerOptions;
        peerOptions.serverPort = f.server.port();
        peerOptions.id = kServerId;
        peerOptions.pin = kServerPin;
        peerOptions.style = row.style;
        RendezvousPeer peer(peerOptions);
        ASSERT_TRUE(peer.waitRegistered());
        f.app.set("/Settings/ManualHubs", address(kServerId, kServerPin));
        f.make();
        BusRecorder paths({EventId::RendaloConnectionAvailable}); // newest: sees the path first
        ASSERT_TRUE(paths.waitFor(EventId::RendaloConnectionAvailable, 1, std::chrono::seconds(20)));
        RendaloRendezvousConnectionAvailablePayload path;
        ASSERT_TRUE(bus::readPayload(*paths.records()[0].event, path));
        ASSERT_TRUE(peer.waitForPaths(1));
        const RendezvousPath peerPath = peer.paths()[0];
        const auto own = f.server.registrationOf(f.service->getOwnRendaloId());
        ASSERT_TRUE(own.has_value());

        EXPECT_EQ(path.clientMode, row.clientMode);
        EXPECT_EQ(path.peerId, kServerId);
        EXPECT_TRUE(std::equal(path.sessionKey.begin(), path.sessionKey.end(), own->key.begin()));
        EXPECT_TRUE(std::equal(path.extraData.begin(), path.extraData.end(), peerPath.ownKey.begin()));
        sockaddr_in remote{};
        std::memcpy(&remote, &path.remoteAddress, sizeof remote);
        EXPECT_TRUE(rdv::sameAddress(remote, peerPath.local));
        EXPECT_EQ(RendaloLookupService::serverIdentifier(path), row.serverName);

        // The path becomes a found server on a rendezvous transport of its own.
        ASSERT_TRUE(pumpUntil([&] { return !servers.found.empty(); }));
        const FoundServers::Found& found = servers.found[0];
        EXPECT_EQ(found.serial, row.serverName);
        EXPECT_EQ(found.transportName, "RendaloTransport");
        EXPECT_EQ(found.transportId, kServerId);
        // Only addresses the user listed are tried: the user's own server.
        EXPECT_TRUE(found.origin == ServerOrigin::Rendezvous);
        EXPECT_EQ(std::string(found.host.utf8_str()) + ":" + std::to_string(found.port),
                  rdv::addressText(peerPath.local));
    }
}

TEST(RendaloLookup, WrongPinRemovesTheAddressFromTheList)
{
    RoadFixture f;
    RendezvousPeerOptions peerOptions;
    peerOptions.serverPort = f.server.port();
    peerOptions.id = kServerId;
    peerOptions.pin = kServerPin;
    RendezvousPeer peer(peerOptions);
    ASSERT_TRUE(peer.waitRegistered());
    const std::string wrong = address(kServerId, Pin{{0x57, 0x2E, 0x47, 0x95}});
    f.app.set("/Settings/ManualHubs", "lab:7575," + wrong + "," + address(idOf(0x70), kServerPin));
    f.make();
    ASSERT_TRUE(f.log.waitFor(wrong + " is no longer a valid Rendalo address, removing...", std::chrono::seconds(20)));
    ASSERT_TRUE(pumpUntil([&] { return f.list().Find(wrong) == wxNOT_FOUND; }));
    EXPECT_EQ(f.list(), "lab:7575," + address(idOf(0x70), kServerPin));
}

TEST(RendaloLookup, ServiceEndsWhileAnAttemptRuns)
{
    RoadFixture f;
    f.app.set("/Settings/ManualHubs", address(kServerId, kServerPin)); // never registered: no answer
    f.make();
    ASSERT_TRUE(f.server.waitUntil([&](const RendezvousServer&) { return f.requested(kServerId); }));
    ASSERT_EQ(f.service->runningAttempts(), 1);
    // The destructor stops the service and waits for the attempt; nothing
    // of the attempt may touch the service afterwards.
    f.service.reset();
    EXPECT_FALSE(f.log.contains("still running"));
}

namespace {

// Short cycles and attempts, so that three refresh cycles take seconds.
// The lines told about one listed address, in order.
std::vector<std::string> toldAbout(zvtest::LogCapture& log, const std::string& listed)
{
    std::vector<std::string> told;
    for (const std::string& line : log.texts())
        if (line.rfind("Rendalo: " + listed, 0) == 0)
            told.push_back(line);
    return told;
}

RendaloLookupService::Options quickCycles()
{
    RendaloLookupService::Options options;
    options.firstDelay = std::chrono::milliseconds(0);
    options.cyclePeriod = std::chrono::milliseconds(1000);
    options.attemptLength = std::chrono::milliseconds(1200);
    return options;
}

// Takes 127.0.0.2 off the namespace's loopback while it lives: 127.0.0.1
// is all that is left to register from.
struct OnlyLoopback
{
    OnlyLoopback() { EXPECT_EQ(std::system("ip addr del 127.0.0.2/8 dev lo"), 0); }
    ~OnlyLoopback() { EXPECT_EQ(std::system("ip addr add 127.0.0.2/8 dev lo"), 0); }
};

// A UDP socket on 127.0.0.1 that takes whatever comes and answers nothing.
struct SilentSocket
{
    SilentSocket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = rdv::ipv4("127.0.0.1", 0);
        socklen_t length = sizeof local;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            ADD_FAILURE() << "no silent socket";
        port = ntohs(local.sin_port);
    }
    ~SilentSocket() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

} // namespace

// Each cause of a failed attempt gives one line naming the address, and no
// repeat over three refresh cycles.
TEST(RendaloLookup, AFailedAttemptSaysWhyOnce)
{
    enum class Road
    {
        Off,
        Unresolved,
        OnlyLoopback,
        Silent,
        Refused,
        UnknownId,
        ServerSilent,
    };
    struct Row
    {
        const char* what;
        Road road;
        std::string cause; // "{server}": the rendezvous server's host:port
        bool prefix = false;
    } rows[] = {
        {"settings missing", Road::Off, "the rendezvous service is off (/Transport/RendaloHostname is empty)"},
        {"host name does not resolve", Road::Unresolved, "cannot resolve the rendezvous server nosuch.invalid:9 (",
         true},
        {"no address but 127.0.0.1", Road::OnlyLoopback, "no local IPv4 address other than 127.0.0.1 to register from"},
        {"rendezvous server silent", Road::Silent, "no answer from the rendezvous server {server}"},
        {"registration refused", Road::Refused, "the rendezvous server {server} refused this client's registration"},
        {"id mistyped but valid", Road::UnknownId, "the rendezvous server does not know " + text(kServerId)},
        {"server does not answer its hellos", Road::ServerSilent,
         "the server did not answer on the path that the rendezvous server gave"},
    };
    const std::string listed = address(kServerId, kServerPin);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::unique_ptr<SilentSocket> silent;
        std::unique_ptr<RendezvousServer> server;
        std::unique_ptr<RendezvousPeer> peer;
        std::unique_ptr<OnlyLoopback> onlyLoopback;
        std::string serverText;
        FoundServers found;
        ServiceFixture f;
        switch (row.road)
        {
        case Road::Off:
            f.app.set("/Transport/RendaloHostname", "");
            break;
        case Road::Unresolved:
            f.app.set("/Transport/RendaloHostname", "nosuch.invalid");
            break;
        case Road::OnlyLoopback:
            onlyLoopback = std::make_unique<OnlyLoopback>();
            break;
        case Road::Silent:
            silent = std::make_unique<SilentSocket>();
            serverText = "127.0.0.1:" + std::to_string(silent->port);
            break;
        case Road::Refused:
        case Road::UnknownId:
        case Road::ServerSilent:
        {
            RendezvousServerOptions options;
            options.accepted = row.road == Road::Refused ? 0 : 1;
            server = std::make_unique<RendezvousServer>(options);
            serverText = "127.0.0.1:" + std::to_string(server->port());
            if (row.road == Road::ServerSilent)
            {
                RendezvousPeerOptions peerOptions;
                peerOptions.serverPort = server->port();
                peerOptions.id = kServerId;
                peerOptions.pin = kServerPin;
                peerOptions.style = RendezvousPeerOptions::Style::Silent;
                peer = std::make_unique<RendezvousPeer>(peerOptions);
                ASSERT_TRUE(peer->waitRegistered());
            }
            break;
        }
        }
        if (!serverText.empty())
            f.app.set("/Transport/RendaloPort", serverText.substr(serverText.find(':') + 1));
        f.app.set("/Settings/ManualHubs", "lab:7575," + listed);
        RendaloLookupService& service = f.make(quickCycles());

        if (row.road == Road::Off)
        {
            // Nothing is tried; adding the address and the refreshes tell
            // why, once.
            StringPayload hub;
            hub.string = listed;
            for (int cycle = 0; cycle < 3; ++cycle)
            {
                bus::postPayload(EventId::AddRendaloHub, hub);
                service.restart();
                pumpIdle();
            }
            EXPECT_EQ(service.endedAttempts(), 0);
        }
        else
        {
            ASSERT_TRUE(pumpUntil([&] { return service.endedAttempts() >= 3; }, std::chrono::seconds(60)));
        }

        std::string cause = row.cause;
        const size_t at = cause.find("{server}");
        if (at != std::string::npos)
            cause.replace(at, 8, serverText);
        const std::string line = "Rendalo: " + listed + ": " + cause;
        const std::vector<std::string> told = toldAbout(f.log, listed);
        const std::string trace = ::testing::PrintToString(told);
        ASSERT_FALSE(told.empty());
        EXPECT_TRUE(row.prefix ? told.front().rfind(line, 0) == 0 : told.front() == line) << trace;
        // Told once: on a loaded machine a cycle may miss the live
        // rendezvous server's answer, which is a cause of its own, and the
        // row's cause is told again after it; never twice in a row.
        const std::string missed = "Rendalo: " + listed + ": no answer from the rendezvous server " + serverText;
        for (size_t i = 1; i < told.size(); ++i)
        {
            EXPECT_NE(told[i], told[i - 1]) << trace;
            EXPECT_TRUE(server && (told[i] == missed || told[i] == told.front())) << trace;
        }
    }
}

TEST(RendaloLookup, ASuccessAfterAFailureIsToldOnce)
{
    const std::string listed = address(kServerId, kServerPin);
    FoundServers found;
    auto silent = std::make_unique<SilentSocket>();
    const uint16_t port = silent->port;
    ServiceFixture f("127.0.0.1", wxString::Format("%u", port));
    f.app.set("/Settings/ManualHubs", listed);
    RendaloLookupService& service = f.make(quickCycles());
    const std::string failed =
        "Rendalo: " + listed + ": no answer from the rendezvous server 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(f.log.waitFor(failed, std::chrono::seconds(20)));

    // The rendezvous server comes up on that port, with the server.
    silent.reset();
    RendezvousServerOptions options;
    options.port = port;
    RendezvousServer server(options);
    ASSERT_TRUE(server.ok());
    RendezvousPeerOptions peerOptions;
    peerOptions.serverPort = port;
    peerOptions.id = kServerId;
    peerOptions.pin = kServerPin;
    peerOptions.style = RendezvousPeerOptions::Style::HelloOnly;
    RendezvousPeer peer(peerOptions);
    const std::string reached = "Rendalo: " + listed + " reached";
    ASSERT_TRUE(f.log.waitFor(reached, std::chrono::seconds(20)));
    const int ended = service.endedAttempts();
    ASSERT_TRUE(pumpUntil([&] { return service.endedAttempts() >= ended + 3 && found.found.size() >= 3; },
                          std::chrono::seconds(60)));

    // The server is never counted connected here: every cycle reaches it
    // anew. Each outcome is told when it differs from the last one told,
    // never twice in a row. On a loaded machine a later cycle may miss its
    // answer (or find the rendezvous server before the server registered
    // with it); such a failure after a success is rightly told again, and
    // the next success with it.
    const std::vector<std::string> told = toldAbout(f.log, listed);
    const std::string trace = ::testing::PrintToString(told);
    ASSERT_GE(told.size(), 2u) << trace;
    EXPECT_EQ(told.front(), failed) << trace;
    for (size_t i = 1; i < told.size(); ++i)
        EXPECT_NE(told[i], told[i - 1]) << "told twice in a row at " << i << ": " << trace;
    EXPECT_NE(std::find(told.begin(), told.end(), reached), told.end()) << trace;
}

// A plain connection opened through the service whose server ends it before
// its login answer (what a TLS server does to a client without a CA file)
// is told once, with the setting to look at; a later login once too.
TEST(RendaloLookup, PlainConnectionEndedBeforeTheLoginIsToldOnce)
{
    const std::string listed = address(kServerId, kServerPin);
    const std::string told = "Rendalo: " + listed +
                             ": the server closed the connection before it answered the login; if it uses TLS, set "
                             "/General/SSLCAFile";
    constexpr int kStarted = ConnectionStatus::Started;
    constexpr int kBound = ConnectionStatus::Started | ConnectionStatus::Bound;
    struct Row
    {
        const char* what;
        std::vector<int> states; // of one connection, Closed at the end
        bool secure = false;
        bool listedStill = true;
        size_t lines; // of the cause, after three such connections
    } rows[] = {
        {"plain, ended after the link came up", {ConnectionStatus::Connecting, kStarted}, false, true, 1},
        {"the link never came up", {ConnectionStatus::Connecting}, false, true, 0},
        {"TLS", {ConnectionStatus::Connecting, kStarted}, true, true, 0},
        {"logged in", {ConnectionStatus::Connecting, kStarted, kBound}, false, true, 0},
        {"the address was removed", {ConnectionStatus::Connecting, kStarted}, false, false, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        FoundServers found;
        ServiceFixture f("127.0.0.1", "9");
        f.app.set("/Settings/ManualHubs", row.listedStill ? listed : std::string("lab:7575"));
        RendaloLookupService::Options options;
        options.firstDelay = std::chrono::hours(1); // no attempts of its own
        f.make(options);

        // A path to the server, as an attempt hands it over.
        SilentSocket pathSocket;
        RendaloRendezvousConnectionAvailablePayload path;
        path.socket = ::dup(pathSocket.fd);
        path.peerId = kServerId;
        path.targetPin = kServerPin;
        path.address = listed;
        const sockaddr_in remote = rdv::ipv4("127.0.0.1", 9);
        std::memcpy(&path.remoteAddress, &remote, sizeof remote);
        bus::postPayload(EventId::RendaloConnectionAvailable, path);
        ASSERT_TRUE(pumpUntil([&] { return found.found.size() == 1; }));
        EXPECT_EQ(found.transports[0]->getTransportPin(), kServerPin);

        for (uint16_t connection = 1; connection <= 3; ++connection)
        {
            ConnectionEvent report;
            report.connectionId = connection;
            report.transportId = kServerId;
            report.secure = row.secure;
            for (int state : row.states)
            {
                report.state = state;
                bus::postPayload(EventId::ConnectionStateChanged, report);
            }
            report.state = ConnectionStatus::Closed;
            bus::postPayload(EventId::ConnectionStateChanged, report);
            pumpIdle();
        }
        EXPECT_EQ(f.log.countExact(told), row.lines) << ::testing::PrintToString(f.log.texts());

        // The server then answers a login: told once as well.
        ConnectionEvent report;
        report.connectionId = 4;
        report.transportId = kServerId;
        for (int state : {kStarted, kBound, kBound})
        {
            report.state = state;
            bus::postPayload(EventId::ConnectionStateChanged, report);
        }
        pumpIdle();
        EXPECT_EQ(f.log.countExact("Rendalo: " + listed + " connected"), row.lines);
    }
}
