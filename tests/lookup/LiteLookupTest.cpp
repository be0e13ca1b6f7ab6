// The multicast DNS lookup thread against a responder on 127.0.0.1: the
// service is given loopback sockets and the responder's address in place of
// the multicast group, so nothing leaves the machine. Found servers (also
// from the records of several datagrams, and after the question for a
// host's addresses), the searching notice, and start, stop and restart.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "connection/Transport.h"
#include "lookup/LiteLookupService.h"
#include "payloads/Bus.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/Translation.h"
#include "tests/lookup/MdnsBytes.h"
#include "tests/lookup/MdnsResponder.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFlood.h"

using namespace zvtest;

namespace {

struct Found
{
    wxString host;
    int port = 0;
    bool secure = false;
    bool needsConnect = false;
    wxString serial;
    const LookupService* service = nullptr;
    ServerOrigin origin = ServerOrigin::Listed;
};

std::vector<Found> takeFound(BusRecorder& recorder)
{
    std::vector<Found> out;
    for (const auto& record : recorder.recordsOf(EventId::ServerFound))
    {
        LookupStateChangePayload payload;
        if (!bus::readPayload(*record.event, payload) || !payload.transport)
            continue;
        Transport* t = payload.transport;
        out.push_back({t->getHost(), t->getPort(), t->isSecure(), t->needsConnect(), payload.serverSerial,
                       payload.lookupService, payload.origin});
        t->close();
        t->freeSSL();
        delete t;
    }
    recorder.clear();
    return out;
}

std::vector<wxString> statusTexts(const BusRecorder& recorder)
{
    std::vector<wxString> out;
    for (const auto& record : recorder.recordsOf(EventId::StatusMessage))
        out.push_back(record.text);
    return out;
}

struct LookupFixture
{
    LookupFixture()
    {
        app.set("/General/AutoFind", "0");
        app.set("/General/BonjourLookupTimeout", "3");
    }
    ~LookupFixture()
    {
        for (auto& service : services)
        {
            service->stop();
            service->shutdown();
        }
        services.clear();
        pumpIdle();
        takeFound(found);
    }

    // A service whose sockets are loopback ones and whose questions go to
    // the responder; 100 ms waits.
    LiteLookupService& make(const wxString& name, const wxString& type, bool withSocket = true)
    {
        LiteLookupService::Network network;
        network.destination = responder.address();
        network.quietWait = std::chrono::milliseconds(100);
        network.openSockets = [this, withSocket](uint16_t localPort) {
            {
                std::lock_guard<std::mutex> lock(portsMutex);
                localPorts.push_back(localPort);
            }
            std::vector<UniqueFd> sockets;
            if (!withSocket)
                return sockets;
            UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in address = loopbackAddress();
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            sockets.push_back(std::move(fd));
            return sockets;
        };
        services.push_back(std::make_unique<LiteLookupService>(&app, name, name, type, network));
        return *services.back();
    }

    FakeApplication app;
    MdnsResponder responder;
    BusRecorder found{{EventId::ServerFound, EventId::StatusMessage}};
    std::vector<uint16_t> ports()
    {
        std::lock_guard<std::mutex> lock(portsMutex);
        return localPorts;
    }

    std::mutex portsMutex;
    std::vector<uint16_t> localPorts; // the local port each lookup asked for
    std::vector<std::unique_ptr<LiteLookupService>> services;
};

void control(const wxString& name, int action)
{
    LookupStateControlEvent event;
    event.lookupName = name;
    event.action = action;
    bus::postPayload(EventId::LookupStateControl, event);
    pumpIdle();
}

} // namespace

TEST(LiteLookup, AnswersBecomeFoundServers)
{
    LookupFixture f;
    f.app.set("/General/AutoFind", "1");
    // A plain server, a TLS one (heard by the plain lookup too), a datagram
    // without SRV, a broken one and another type's answer.
    DnsBytes noSrv;
    noSrv.header(0x8400, 0, 1, 0, 0).name({"x"}).fixed(1, 4).u32(0x0A000001);
    f.responder.answerWith({serverAnswer("_zvusb", "Hub One", 7575, "SERIAL-1").bytes,
                            serverAnswer("_ssl_zvusb", "SSL Hub", 7574, "SERIAL-2").bytes, noSrv.bytes,
                            {0, 0, 0x84, 0, 0, 9, 0xC0},
                            serverAnswer("_http", "Web", 80, "WEB").bytes});
    LiteLookupService& plain = f.make("Bonjour", "_zvusb._tcp"); // starts itself: auto-find is on
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 2));
    pumpIdle();

    const auto found = takeFound(f.found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].host, "192.0.2.7");
    EXPECT_EQ(found[0].port, 7575);
    EXPECT_FALSE(found[0].secure);
    EXPECT_TRUE(found[0].needsConnect);
    EXPECT_EQ(found[0].serial, "SERIAL-1");
    EXPECT_EQ(found[0].service, &plain);
    // Anyone on the link can answer: a stranger's server.
    EXPECT_TRUE(found[0].origin == ServerOrigin::Announced);
    EXPECT_EQ(found[1].port, 7574);
    EXPECT_TRUE(found[1].secure);
    EXPECT_EQ(found[1].serial, "SERIAL-2");

    // The question: the PTR question for the service type, unicast answer.
    const auto questions = f.responder.questions();
    ASSERT_EQ(questions.size(), 1u);
    DnsBytes expected;
    expected.header(0, 1, 0, 0, 0).name({"_zvusb", "_tcp", "local"}).u16(12).u16(0x8001);
    EXPECT_EQ(questions[0], expected.bytes);
    EXPECT_EQ(f.ports(), std::vector<uint16_t>{0});

    // The TLS lookup asks for its own type and takes only the TLS answer.
    LiteLookupService& tls = f.make("Bonjour SSL", "_ssl_zvusb._tcp");
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
    pumpIdle();
    const auto secure = takeFound(f.found);
    ASSERT_EQ(secure.size(), 1u);
    EXPECT_EQ(secure[0].serial, "SERIAL-2");
    EXPECT_EQ(secure[0].service, &tls);
    EXPECT_TRUE(secure[0].origin == ServerOrigin::Announced);
    ASSERT_EQ(f.responder.questionCount(), 2u);
    EXPECT_EQ(f.responder.questions()[1].size(), 39u);
}

// A service whose host's address is not in the datagram that names it: the
// lookup keeps what every datagram said, completes the service when the
// address comes in another one (before or after), and at the end asks once
// for the A and AAAA records of a host still without address.
TEST(LiteLookup, AServiceIsCompletedFromTheDatagramsOfItsLookup)
{
    // PTR, SRV (host "hub.local", port 7575) and TXT of one service.
    DnsBytes records;
    records.header(0x8400, 0, 3, 0, 0).name({"_zvusb", "_tcp", "local"}).fixed(12, 10);
    const size_t instance = records.size();
    records.label("Hub One").pointer(12);
    records.pointer(static_cast<unsigned>(instance)).fixed(33, 6 + 11).u16(0).u16(0).u16(7575);
    records.name({"hub", "local"});
    records.pointer(static_cast<unsigned>(instance)).fixed(16, 9).label("SERIAL-1");
    auto address = [](const char* host) {
        DnsBytes d;
        d.header(0x8400, 0, 1, 0, 0).name({host, "local"}).fixed(1, 4).u8(192).u8(0).u8(2).u8(7);
        return d.bytes;
    };
    DnsBytes addressQuestion;
    addressQuestion.header(0, 2, 0, 0, 0).name({"hub", "local"}).u16(1).u16(0x8001).pointer(12).u16(28).u16(0x8001);

    struct Row
    {
        const char* what;
        MdnsResponder::Datagrams answers;        // to the PTR question
        MdnsResponder::Datagrams addressAnswers; // to the address question
        bool found;
        size_t addressQuestions;
    };
    const Row rows[] = {
        {"the address in an earlier datagram", {address("hub"), records.bytes}, {}, true, 0},
        {"the address in a later datagram", {records.bytes, address("hub")}, {}, true, 0},
        {"the address only after the client asks for it", {records.bytes}, {address("hub")}, true, 1},
        {"no address at all: asked once", {records.bytes}, {}, false, 1},
        {"only another host's address", {records.bytes, address("other")}, {address("other")}, false, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        LookupFixture f;
        f.responder.answerWith(row.answers);
        f.responder.answerAddressesWith(row.addressAnswers);
        LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
        bus::post(EventId::ShowSearchingMessage); // the closing text marks the lookup's end
        pumpIdle();
        service.start();
        ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == 2; }));
        pumpIdle();

        const auto found = takeFound(f.found);
        EXPECT_EQ(found.size(), row.found ? 1u : 0u);
        if (row.found && !found.empty())
        {
            EXPECT_EQ(found[0].host, "192.0.2.7");
            EXPECT_EQ(found[0].port, 7575);
            EXPECT_EQ(found[0].serial, "SERIAL-1");
        }
        const auto questions = f.responder.questions();
        EXPECT_EQ(questions.size(), 1 + row.addressQuestions);
        if (row.addressQuestions > 0 && questions.size() > 1)
        {
            EXPECT_EQ(questions[1], addressQuestion.bytes);
        }
    }
}

// One lookup hands on at most 32 servers that no earlier lookup handed on
// (saying once that it left some out, not again while that goes on); the
// next lookups take the rest.
TEST(LiteLookup, ALookupTakesAtMost32NewServersAndTheNextOnesTheRest)
{
    LookupFixture f;
    LogCapture log;
    std::vector<uint16_t> ports;
    for (uint16_t port = 1; port <= 70; ++port)
        ports.push_back(port);
    f.responder.answerWith({manyServices(ports).bytes});
    LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
    f.app.set("/General/AutoFind", "1"); // for the restarts
    const char* leftOut = "Auto-find (Bonjour) left out 38 servers: one lookup takes at most 32 new servers";
    const std::vector<wxString> notices{translate("PLEASE_WAIT_SEARCHING_HUBS"), wxString()};
    const size_t expected[] = {32, 64, 70, 70};
    for (size_t pass = 0; pass < std::size(expected); ++pass)
    {
        SCOPED_TRACE(pass);
        // Every lookup shows the searching notice. Its closing text is the
        // last thing a lookup does, so it marks the end: all it found is
        // posted by then, and the request for the next notice, made after
        // it, is for the next lookup. A lookup takes well under a second;
        // the deadline leaves room for a machine with far more work than
        // cores.
        bus::post(EventId::ShowSearchingMessage);
        pumpIdle();
        if (pass == 0)
            service.start();
        else
            service.restart();
        ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == notices.size(); },
                              std::chrono::seconds(120)));
        pumpIdle();
        EXPECT_EQ(f.responder.questionCount(), pass + 1);
        EXPECT_EQ(statusTexts(f.found), notices);
        std::set<int> distinct;
        for (const auto& server : takeFound(f.found))
            distinct.insert(server.port);
        EXPECT_EQ(distinct.size(), expected[pass]);
        // Said once while servers are left out, not after every lookup.
        EXPECT_EQ(log.count(leftOut), 1u);
        EXPECT_EQ(log.count("left out"), 1u);
    }
}

TEST(LiteLookup, EveryServiceOfADatagramIsFound)
{
    LookupFixture f;
    // Two services in one answer, their host known only by a link-local
    // address: each is found, the address scoped to the interface the
    // answer came in on (here the loopback one).
    DnsBytes d;
    d.header(0x8400, 0, 7, 0, 0);
    const size_t type = d.size();
    d.name({"_zvusb", "_tcp", "local"});
    d.fixed(12, 10);
    const size_t first = d.size();
    d.label("Hub One").pointer(static_cast<unsigned>(type));
    d.pointer(static_cast<unsigned>(type)).fixed(12, 10);
    const size_t second = d.size();
    d.label("Hub Two").pointer(static_cast<unsigned>(type));
    d.pointer(static_cast<unsigned>(first)).fixed(33, 6 + 6).u16(0).u16(0).u16(7575);
    const size_t host = d.size();
    d.label("hub").pointer(static_cast<unsigned>(type + 12)); // "hub.local"
    d.pointer(static_cast<unsigned>(second)).fixed(33, 6 + 2).u16(0).u16(0).u16(7576);
    d.pointer(static_cast<unsigned>(host));
    d.pointer(static_cast<unsigned>(first)).fixed(16, 3).label("S1");
    d.pointer(static_cast<unsigned>(second)).fixed(16, 3).label("S2");
    d.pointer(static_cast<unsigned>(host)).fixed(28, 16).u16(0xfe80).u16(0).u32(0).u32(0).u32(7);
    f.responder.answerWith({d.bytes});
    f.make("Bonjour", "_zvusb._tcp").start();
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 2));
    pumpIdle();
    const auto found = takeFound(f.found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].host, "fe80::7%lo");
    EXPECT_EQ(found[0].port, 7575);
    EXPECT_EQ(found[0].serial, "S1");
    EXPECT_EQ(found[1].host, "fe80::7%lo");
    EXPECT_EQ(found[1].port, 7576);
    EXPECT_EQ(found[1].serial, "S2");
}

TEST(LiteLookup, AnAddressOfTheWrongLengthIsLeftOutWithOneLogLine)
{
    LookupFixture f;
    LogCapture log;
    // A good answer followed by two A records of 5 bytes: the good address
    // stays, and the datagram gives one line.
    DnsBytes answer = serverAnswer("_zvusb", "Hub One", 7575, "SERIAL-1");
    answer.bytes[7] += 2;
    for (int i = 0; i < 2; ++i)
        answer.u8(0).fixed(1, 5).u8(127).u8(0).u8(0).u8(1).u8(0);
    f.responder.answerWith({answer.bytes});
    f.make("Bonjour", "_zvusb._tcp").start();
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
    pumpIdle();
    const auto found = takeFound(f.found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host, "192.0.2.7");
    EXPECT_EQ(found[0].port, 7575);
    EXPECT_EQ(log.count("Ignored an address record of the wrong length in a multicast DNS answer from 127.0.0.1"),
              1u);
}

TEST(LiteLookup, FloodsOfBadAnswersGiveALineASecondOfEachKind)
{
    LookupFixture f;
    LogCapture log;
    // The lookup's socket on 127.0.0.1, for the test to send to; the link
    // of the loopback interface is 127.0.0.1/32 alone, so that 127.0.0.2 is
    // off it. The lookup waits long for answers, not to end in the flood.
    std::atomic<uint16_t> lookupPort{0};
    LiteLookupService::Network network;
    network.destination = f.responder.address();
    network.quietWait = std::chrono::seconds(10);
    network.openSockets = [&](uint16_t) {
        std::vector<UniqueFd> sockets;
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address = loopbackAddress();
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        lookupPort.store(ntohs(address.sin_port));
        sockets.push_back(std::move(fd));
        return sockets;
    };
    network.linkAddresses = [] {
        LinkAddresses::Entry entry;
        entry.interfaceIndex = ::if_nametoindex("lo");
        entry.family = AF_INET;
        const uint8_t address[] = {127, 0, 0, 1};
        std::copy(std::begin(address), std::end(address), entry.address);
        std::fill(entry.netmask, entry.netmask + 4, 0xFF);
        return LinkAddresses({entry});
    };
    f.services.push_back(std::make_unique<LiteLookupService>(&f.app, "Bonjour", "Bonjour", "_zvusb._tcp", network));
    f.services.back()->start();
    ASSERT_TRUE(pumpUntil([&] { return lookupPort.load() != 0; }));

    auto sender = [](const char* from) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopbackAddress();
        ::inet_pton(AF_INET, from, &address.sin_addr);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    };
    const UniqueFd onLink = sender("127.0.0.1");
    const UniqueFd offLink = sender("127.0.0.2");
    auto sendFrom = [&](const UniqueFd& fd, const std::vector<uint8_t>& datagram) {
        const sockaddr_in to = loopbackAddress(lookupPort.load());
        ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    auto foundAt = [&](int port) {
        for (const auto& record : f.found.recordsOf(EventId::ServerFound))
        {
            LookupStateChangePayload payload;
            if (bus::readPayload(*record.event, payload) && payload.transport && payload.transport->getPort() == port)
                return true;
        }
        return false;
    };
    // A server's answer, each time with another port: read after what was
    // sent before it, it is found again.
    unsigned markers = 0;
    auto handled = [&] {
        const unsigned port = 1000 + ++markers;
        sendFrom(onLink, serverAnswer("_zvusb", "Marker", port, "MARKER").bytes);
        return pumpUntil([&] { return foundAt(static_cast<int>(port)); }, std::chrono::seconds(60));
    };
    // Not more at a time than the socket holds.
    size_t sent = 0;
    auto paced = [&](const UniqueFd& fd, const std::vector<uint8_t>& datagram) {
        return [&, out = &fd, datagram] {
            sendFrom(*out, datagram);
            if (++sent % 50 == 0)
            {
                ASSERT_TRUE(handled());
            }
        };
    };
    DnsBytes wrongLength = serverAnswer("_zvusb", "Hub One", 7575, "SERIAL-1");
    wrongLength.bytes[7] += 1;
    wrongLength.u8(0).fixed(1, 5).u8(127).u8(0).u8(0).u8(1).u8(0);
    floodAndAccount(
        {{"an address record of the wrong length", paced(onLink, wrongLength.bytes),
          "Ignored an address record of the wrong length in a multicast DNS answer from 127.0.0.1"},
         {"an answer from off the link", paced(offLink, serverAnswer("_zvusb", "Hub Two", 7576, "SERIAL-2").bytes),
          "Ignored a multicast DNS answer from 127.0.0.2: the sender is not on the link of lo"}},
        handled, log);

    // The lookup goes on taking answers: the one from off the link never.
    sendFrom(onLink, serverAnswer("_zvusb", "Hub Three", 7577, "SERIAL-3").bytes);
    ASSERT_TRUE(pumpUntil([&] { return foundAt(7577); }));
    std::set<int> foundPorts;
    for (const Found& found : takeFound(f.found))
        foundPorts.insert(found.port);
    EXPECT_EQ(foundPorts.count(7575), 1u);
    EXPECT_EQ(foundPorts.count(7576), 0u);
}

TEST(LiteLookup, SettingsReadByTheLookup)
{
    LookupFixture f;
    f.app.set("/General/BonjourLookupTimeout", "260"); // the low 8 bits: 4
    f.app.set("/General/AutoFindMulticastResponse", "1");
    LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
    EXPECT_EQ(service.getLookupTimeout(), 4u);
    EXPECT_TRUE(service.isStopped()); // auto-find off: not started
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 1; }));
    service.stop();
    EXPECT_EQ(f.ports(), std::vector<uint16_t>{5353});
}

TEST(LiteLookup, SearchingNoticeBeforeAndAfterALookup)
{
    LookupFixture f;
    f.app.set("/General/BonjourLookupTimeout", "0"); // one wait, then the lookup ends
    LiteLookupService& first = f.make("Bonjour", "_zvusb._tcp");
    LiteLookupService& second = f.make("Bonjour SSL", "_ssl_zvusb._tcp");
    (void)first;
    bus::post(EventId::ShowSearchingMessage);
    pumpIdle();

    second.start();
    ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == 2; }));
    EXPECT_EQ(statusTexts(f.found), (std::vector<wxString>{translate("PLEASE_WAIT_SEARCHING_HUBS"), wxString()}));
    EXPECT_EQ(translate("PLEASE_WAIT_SEARCHING_HUBS"), "(Please wait, searching for servers...)");

    // The lookup cleared the flag: the next one is silent.
    second.stop();
    f.found.clear();
    second.start();
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 2; }));
    second.stop();
    pumpIdle();
    EXPECT_EQ(f.found.count(EventId::StatusMessage), 0u);
}

TEST(LiteLookup, NoSocketEndsTheLookupAtOnceAndKeepsTheNotice)
{
    LookupFixture f;
    LiteLookupService& none = f.make("Bonjour", "_zvusb._tcp", false);
    bus::post(EventId::ShowSearchingMessage);
    pumpIdle();
    none.start();
    ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == 1; }));
    none.stop();
    pumpIdle();
    EXPECT_EQ(statusTexts(f.found), std::vector<wxString>{translate("PLEASE_WAIT_SEARCHING_HUBS")});
    EXPECT_EQ(f.responder.questionCount(), 0u);

    // The notice is still due: a lookup with a socket gives both texts.
    f.found.clear();
    LiteLookupService& some = f.make("Bonjour SSL", "_ssl_zvusb._tcp");
    f.app.set("/General/BonjourLookupTimeout", "0");
    some.start();
    ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == 2; }));
}

TEST(LiteLookup, StartStopRestart)
{
    LookupFixture f;
    f.app.set("/General/BonjourLookupTimeout", "255"); // the lookup runs until stopped
    LogCapture log;
    LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
    EXPECT_TRUE(service.isStopped());

    // Restart of a stopped service, and Stop of one, do nothing.
    f.app.set("/General/AutoFind", "1");
    control("Bonjour", 2);
    control("Bonjour", 1);
    EXPECT_TRUE(service.isStopped());
    EXPECT_EQ(f.responder.questionCount(), 0u);

    // A Start event starts it whatever auto-find says; a second does nothing.
    f.app.set("/General/AutoFind", "0");
    control("Bonjour", 0);
    control("", 0);
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 1; }));
    EXPECT_FALSE(service.isStopped());
    EXPECT_EQ(log.count("Auto-find (Bonjour) on"), 1u);

    // Restart with auto-find off: nothing; on: a new lookup.
    control("", 2);
    EXPECT_EQ(f.responder.questionCount(), 1u);
    f.app.set("/General/AutoFind", "1");
    control("", 2);
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 2; }));
    EXPECT_FALSE(service.isStopped());

    // Stop ends the lookup in the middle of its waits.
    control("Bonjour", 1);
    EXPECT_TRUE(service.isStopped());
    EXPECT_EQ(log.count("Auto-find (Bonjour) stopped"), 1u);
    control("Bonjour", 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour) stopped"), 1u);

    // A stopped service starts again.
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 3; }));
    EXPECT_EQ(log.count("Auto-find (Bonjour) on"), 2u);
}

TEST(LiteLookup, ALookupThatEndedStillCountsAsRunning)
{
    LookupFixture f;
    f.app.set("/General/BonjourLookupTimeout", "0");
    LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
    bus::post(EventId::ShowSearchingMessage); // its closing text shows the end
    pumpIdle();
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return f.found.count(EventId::StatusMessage) == 2; }));
    EXPECT_FALSE(service.isStopped());
    // Start does nothing until a stop; restart runs a new lookup.
    service.start();
    pumpIdle();
    EXPECT_EQ(f.responder.questionCount(), 1u);
    f.app.set("/General/AutoFind", "1");
    service.restart();
    ASSERT_TRUE(pumpUntil([&] { return f.responder.questionCount() == 2; }));
    service.stop();
    EXPECT_TRUE(service.isStopped());
}

TEST(LiteLookup, ShutdownUnbindsTheNotice)
{
    LookupFixture f;
    BusRecorder older({EventId::ShowSearchingMessage});
    LiteLookupService& service = f.make("Bonjour", "_zvusb._tcp");
    bus::post(EventId::ShowSearchingMessage);
    pumpIdle();
    EXPECT_EQ(older.count(EventId::ShowSearchingMessage), 0u); // not passed on
    service.shutdown();
    bus::post(EventId::ShowSearchingMessage);
    pumpIdle();
    EXPECT_EQ(older.count(EventId::ShowSearchingMessage), 1u);
    control("Bonjour", 0); // no longer listens to control events either
    EXPECT_TRUE(service.isStopped());
}
