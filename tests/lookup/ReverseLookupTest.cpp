// The reverse listeners on 127.0.0.1 at a port of the system's choosing:
// servers that connect in (plain and TLS, with a good and a bad
// certificate) become found servers or are dropped; start, stop and the
// stop that comes while a peer is still setting up; peers that stall their
// TLS set-up beside a server that connects in after them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "connection/ConnectionFlags.h"
#include "connection/Transport.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "payloads/Bus.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFlood.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"

using namespace zvtest;

namespace {

const zvts::Certificates& certs()
{
    return zvts::Certificates::get();
}

ReverseListenerService::Options loopbackOptions(std::chrono::milliseconds tlsWait = std::chrono::seconds(5))
{
    ReverseListenerService::Options options;
    options.bindHost = "127.0.0.1";
    options.transport.tlsReadTimeout = tlsWait;
    options.transport.closeNotifyLimit = std::chrono::milliseconds(200);
    return options;
}

struct Accepted
{
    wxString host;
    int port = 0;
    bool secure = false;
    bool needsConnect = true;
    wxString serial;
    const LookupService* service = nullptr;
    ServerOrigin origin = ServerOrigin::Listed;
    int peerPort = -1; // read from the socket
    bool tlsPeer = false;
};

std::vector<Accepted> takeFound(BusRecorder& recorder)
{
    std::vector<Accepted> out;
    for (const auto& record : recorder.recordsOf(EventId::ServerFound))
    {
        LookupStateChangePayload payload;
        if (!bus::readPayload(*record.event, payload) || !payload.transport)
            continue;
        Transport* t = payload.transport;
        Accepted a{t->getHost(), t->getPort(), t->isSecure(), t->needsConnect(), payload.serverSerial,
                   payload.lookupService};
        a.origin = payload.origin;
        // Peer names are given only while the connection is started.
        ConnectionFlags flags;
        flags.state = ConnectionStatus::Started;
        t->setConnection(nullptr, &flags);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (t->getPeerName(reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.ss_family == AF_INET)
            a.peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        a.tlsPeer = !t->getPeerCertificateInfo().empty();
        out.push_back(a);
        t->close();
        t->freeSSL();
        t->setConnection(nullptr, nullptr);
        delete t;
    }
    recorder.clear();
    return out;
}

template <class Service>
struct ListenerFixture
{
    explicit ListenerFixture(ReverseListenerService::Options options = loopbackOptions())
    {
        app.set("/General/ReverseLookupPort", "0");
        app.set("/General/SSLReverseLookupPort", "0");
        app.set("/General/SSLCAFile", wxString::FromUTF8(certs().caCert.c_str()));
        service = std::make_unique<Service>(&app, std::move(options));
    }
    ~ListenerFixture()
    {
        service->stop();
        service->shutdown();
        service.reset();
        pumpIdle();
        takeFound(found);
        // The listener's log lines must not reach the next test's capture.
        wxLog::FlushActive();
    }

    uint16_t listen()
    {
        service->start();
        EXPECT_TRUE(pumpUntil([&] { return service->listeningPort() != 0; }));
        return service->listeningPort();
    }

    FakeApplication app;
    BusRecorder found{{EventId::ServerFound}};
    std::unique_ptr<Service> service;
};

zvts::ServerOptions connectingServer(bool tls, const std::string& cert = "", const std::string& key = "")
{
    zvts::ServerOptions options;
    options.listen = false;
    options.tls = tls;
    options.tlsOptions.certFile = cert;
    options.tlsOptions.keyFile = key;
    return options;
}

// A raw TCP connection to 127.0.0.1:port that says nothing.
int connectRaw(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void control(const wxString& name, int action)
{
    LookupStateControlEvent event;
    event.lookupName = name;
    event.action = action;
    bus::postPayload(EventId::LookupStateControl, event);
    pumpIdle();
}

} // namespace

TEST(ReverseLookup, PlainServerThatConnectsInIsFound)
{
    LogCapture log;
    ListenerFixture<ReverseLookupService> f;
    const uint16_t port = f.listen();
    EXPECT_TRUE(log.contains("ReverseLookupService listening on port " + std::to_string(port) + " "));
    EXPECT_EQ(f.service->getName(), "Reverse");
    EXPECT_EQ(f.service->getDescription(), "Reverse Lookup");

    zvts::TestServer server(connectingServer(false));
    ASSERT_TRUE(server.connectOut(port));
    ASSERT_TRUE(server.connectOut(port));
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 2));
    const auto found = takeFound(f.found);
    ASSERT_EQ(found.size(), 2u);
    for (const Accepted& a : found)
    {
        EXPECT_EQ(a.host, "127.0.0.1");
        EXPECT_EQ(a.serial, "127.0.0.1");
        EXPECT_FALSE(a.secure);
        EXPECT_FALSE(a.needsConnect);
        EXPECT_EQ(a.service, f.service.get());
        // Anyone can connect in: a stranger's server.
        EXPECT_TRUE(a.origin == ServerOrigin::ConnectedIn);
        // The peer's own port, not the listening one.
        EXPECT_EQ(a.port, a.peerPort);
        EXPECT_NE(a.port, port);
    }
    EXPECT_NE(found[0].port, found[1].port);

    f.service->stop();
    EXPECT_TRUE(f.service->isStopped());
    EXPECT_EQ(f.service->listeningPort(), 0);
    EXPECT_TRUE(log.contains("ReverseLookupService stopped"));
    // Nothing listens any more.
    EXPECT_EQ(connectRaw(port), -1);
}

TEST(ReverseLookup, TlsServersAreFoundOnlyWhenTheirCertificateChecksOut)
{
    struct Case
    {
        const char* what;
        std::string cert, key;
        bool found;
    };
    const Case cases[] = {
        {"certificate from the CA", certs().serverCert, certs().serverKey, true},
        {"certificate from another CA", certs().otherServerCert, certs().otherServerKey, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ListenerFixture<SSLReverseLookupService> f;
        const uint16_t port = f.listen();
        EXPECT_TRUE(log.contains("SSLReverseLookupService listening on port " + std::to_string(port)));
        EXPECT_EQ(f.service->getName(), "SSLReverse");

        zvts::TestServer server(connectingServer(true, c.cert, c.key));
        auto session = server.connectOut(port);
        ASSERT_TRUE(session);
        if (c.found)
        {
            ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
            EXPECT_TRUE(session->waitForHandshake());
            const auto found = takeFound(f.found);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_TRUE(found[0].secure);
            EXPECT_FALSE(found[0].needsConnect);
            EXPECT_TRUE(found[0].tlsPeer);
            EXPECT_TRUE(found[0].origin == ServerOrigin::ConnectedIn);
            EXPECT_EQ(found[0].host, "127.0.0.1");
            EXPECT_EQ(found[0].port, found[0].peerPort);
        }
        else
        {
            ASSERT_TRUE(log.waitFor("SSL reverse connection from 127.0.0.1:"));
            EXPECT_TRUE(log.contains("Reverse SSL Error"));
            EXPECT_EQ(log.count("dropped: its TLS set-up failed"), 1u);
            // The socket is closed: the server's side ends.
            EXPECT_TRUE(session->waitFor([](const zvts::Session::State& s) { return s.peerClosed || s.finished; }));
            pumpIdle();
            EXPECT_EQ(f.found.count(EventId::ServerFound), 0u);
        }
        // The listener goes on after either.
        zvts::TestServer again(connectingServer(true, certs().serverCert, certs().serverKey));
        ASSERT_TRUE(again.connectOut(port));
        ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
        EXPECT_TRUE(takeFound(f.found).at(0).secure);
    }
}

TEST(ReverseLookup, TlsListenerWithoutACAFileDropsEveryone)
{
    LogCapture log;
    ListenerFixture<SSLReverseLookupService> f;
    f.app.erase("/General/SSLCAFile");
    const uint16_t port = f.listen();
    zvts::TestServer server(connectingServer(true, certs().serverCert, certs().serverKey));
    ASSERT_TRUE(server.connectOut(port));
    ASSERT_TRUE(log.waitFor("dropped: its TLS set-up failed"));
    EXPECT_TRUE(log.contains("You must specify the SSLCAFile"));
    pumpIdle();
    EXPECT_EQ(f.found.count(EventId::ServerFound), 0u);
}

TEST(ReverseLookup, StrangersFailingTheirTlsSetUpGiveALineASecondOfEachKind)
{
    LogCapture log;
    ListenerFixture<SSLReverseLookupService> f;
    const uint16_t port = f.listen();
    // Each stranger says something that is not TLS and waits until the
    // listener has dropped it, so its lines are written or left out by then.
    size_t sent = 0;
    auto stranger = [&] {
        ++sent;
        const int fd = connectRaw(port);
        ASSERT_NE(fd, -1);
        const char hello[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello - 1));
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, 30000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0)
        {
        }
        ::close(fd);
    };
    auto handled = [] { return true; }; // by each stranger itself
    floodAndAccount({{"a stranger whose TLS set-up fails", stranger, "dropped: its TLS set-up failed"}}, handled, log);
    EXPECT_EQ(log.count("Reverse SSL Error"), log.count("dropped: its TLS set-up failed"));
    EXPECT_EQ(log.count("Reverse SSL Error") + log.leftOut("Reverse SSL Error"), sent);

    // A server with a good certificate is still taken at once.
    zvts::TestServer server(connectingServer(true, certs().serverCert, certs().serverKey));
    auto session = server.connectOut(port);
    ASSERT_TRUE(session);
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
    EXPECT_TRUE(session->waitForHandshake());
    EXPECT_EQ(f.found.count(EventId::ServerFound), 1u);
}

TEST(ReverseLookup, StopWhileAPeerIsSettingUpTls)
{
    // A peer that connects and never answers the TLS hello: with a set-up
    // wait far longer than the test, only the stop can end it.
    LogCapture log;
    ListenerFixture<SSLReverseLookupService> f(loopbackOptions(std::chrono::minutes(10)));
    const uint16_t port = f.listen();
    const int peer = connectRaw(port);
    ASSERT_NE(peer, -1);
    // The listener's hello arrives: it is inside the set-up now.
    pollfd wait{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);

    auto stopped = std::async(std::launch::async, [&] { f.service->stop(); });
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the stop waits for the TLS set-up";
        ::shutdown(peer, SHUT_RDWR); // lets it end
    }
    stopped.wait();
    EXPECT_TRUE(f.service->isStopped());
    EXPECT_TRUE(log.contains("dropped: its TLS set-up failed"));
    EXPECT_TRUE(log.contains("SSLReverseLookupService stopped"));
    pumpIdle();
    EXPECT_EQ(f.found.count(EventId::ServerFound), 0u);
    ::close(peer);
}

TEST(ReverseLookup, PeersStallingTheirTlsSetUpDoNotHoldUpAServerConnectingIn)
{
    // Peers connect to the TLS listener and never finish their set-up: they
    // say nothing, or send a record header and then a byte every 200 ms,
    // always inside the wait for the next bytes. A server with a good
    // certificate that connects in after them is still taken, and the
    // whole-set-up limit ends the tricklers.
    enum class Peer
    {
        Silent,
        Trickling,
    };
    struct Case
    {
        const char* what;
        int peers;
        Peer peer;
        std::chrono::milliseconds setUpLimit;
    };
    const auto forever = std::chrono::minutes(10);
    const size_t cap = ReverseListenerService::kMaxTlsSetUps;
    const Case cases[] = {
        {"32 silent peers", 32, Peer::Silent, forever},
        {"more silent peers than set-ups may run at once", static_cast<int>(cap) + 36, Peer::Silent, forever},
        {"8 trickling peers", 8, Peer::Trickling, std::chrono::seconds(2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ReverseListenerService::Options options = loopbackOptions(forever);
        options.transport.acceptedTlsLimit = c.setUpLimit;
        ListenerFixture<SSLReverseLookupService> f(options);
        const uint16_t port = f.listen();

        // Each peer waits for the listener's hello, or for its socket to be
        // closed when a later peer made it give way.
        std::vector<int> peers;
        for (int i = 0; i < c.peers; ++i)
        {
            const int fd = connectRaw(port);
            ASSERT_NE(fd, -1);
            peers.push_back(fd);
            pollfd wait{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&wait, 1, 30000), 1) << "peer " << i << " waits for the set-ups before it";
        }
        std::atomic<bool> trickling{c.peer == Peer::Trickling};
        std::thread trickle([&] {
            // A handshake record of 16,000 bytes, sent a byte at a time.
            const unsigned char header[] = {0x16, 0x03, 0x03, 0x3e, 0x80};
            for (int fd : peers)
                if (trickling.load())
                    ::send(fd, header, sizeof header, MSG_NOSIGNAL);
            while (trickling.load())
            {
                pollfd pause{-1, 0, 0};
                ::poll(&pause, 1, 200);
                for (int fd : peers)
                    ::send(fd, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });

        zvts::TestServer server(connectingServer(true, certs().serverCert, certs().serverKey));
        auto session = server.connectOut(port);
        ASSERT_TRUE(session);
        EXPECT_TRUE(f.found.waitFor(EventId::ServerFound, 1, std::chrono::seconds(30)));
        EXPECT_TRUE(session->waitForHandshake());

        // The peers the listener closed: at their limit, the tricklers; the
        // oldest silent ones, one for each set-up started past the cap (the
        // server's included). The others stay.
        size_t closed = 0;
        if (c.peer == Peer::Trickling)
            closed = peers.size();
        else if (peers.size() >= cap)
            closed = peers.size() - cap + 1;
        std::vector<bool> ended(peers.size(), false);
        auto closedByListener = [&] {
            size_t n = 0;
            for (size_t i = 0; i < peers.size(); ++i)
            {
                char buffer[4096];
                ssize_t got;
                while (!ended[i] && (got = ::recv(peers[i], buffer, sizeof buffer, MSG_DONTWAIT)) != -1)
                    ended[i] = got == 0;
                ended[i] = ended[i] || (errno != EAGAIN && errno != EWOULDBLOCK);
                n += ended[i] ? 1 : 0;
            }
            return n;
        };
        EXPECT_TRUE(pumpUntil([&] { return closedByListener() >= closed; }, std::chrono::seconds(60)))
            << closedByListener() << " of " << closed;
        EXPECT_EQ(closedByListener(), closed);
        for (size_t i = 0; i + 1 < ended.size(); ++i)
            EXPECT_FALSE(ended[i + 1] && !ended[i]) << "peer " << i + 1 << " gave way before an older one";
        trickling.store(false);
        trickle.join();
        EXPECT_EQ(f.found.count(EventId::ServerFound), 1u);
        for (int fd : peers)
            ::close(fd);
    }
}

TEST(ReverseLookup, StopWhilePeersAreConnecting)
{
    // Peers keep connecting while the listener stops: the stop ends, and
    // every connection that was handed on is a whole transport.
    ListenerFixture<ReverseLookupService> f;
    const uint16_t port = f.listen();
    std::atomic<bool> done{false};
    std::thread peers([&] {
        for (int i = 0; i < 200 && !done.load(); ++i)
        {
            const int fd = connectRaw(port);
            if (fd == -1)
                break;
            ::close(fd);
        }
    });
    ASSERT_TRUE(f.found.waitFor(EventId::ServerFound, 1));
    f.service->stop();
    done.store(true);
    peers.join();
    EXPECT_TRUE(f.service->isStopped());
    pumpIdle();
    for (const Accepted& a : takeFound(f.found))
        EXPECT_EQ(a.host, "127.0.0.1");
}

TEST(ReverseLookup, StartStopThroughControlEvents)
{
    LogCapture log;
    ListenerFixture<ReverseLookupService> f;
    control("SSLReverse", 0); // another service's name
    EXPECT_TRUE(f.service->isStopped());
    control("Reverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return f.service->listeningPort() != 0; }));
    control("Reverse", 0); // already running: one listener
    control("", 2);        // restart does nothing
    EXPECT_EQ(log.count("ReverseLookupService listening on port"), 1u);
    control("", 1);
    EXPECT_TRUE(f.service->isStopped());
    EXPECT_EQ(log.count("ReverseLookupService stopped"), 1u);
    control("Reverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return f.service->listeningPort() != 0; }));
    EXPECT_EQ(log.count("ReverseLookupService listening on port"), 2u);
}

TEST(ReverseLookup, PortInUseEndsTheListenerUntilAStop)
{
    // Another listener holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    LogCapture log;
    ListenerFixture<ReverseLookupService> f;
    f.app.set("/General/ReverseLookupPort", wxString::Format("%u", ntohs(address.sin_port)));
    f.service->start();
    ASSERT_TRUE(log.waitFor("Failed to initialize the ReverseLookupService due to an error"));
    // The line names the port and the system's reason.
    EXPECT_EQ(log.countExact(wxString::Format("Failed to initialize the ReverseLookupService due to an error: port %u: "
                                              "bind error %d (%s)",
                                              ntohs(address.sin_port), EADDRINUSE, strerror(EADDRINUSE))
                                 .ToStdString()),
              1u);
    EXPECT_FALSE(f.service->isStopped());
    f.service->start(); // still counts as running: nothing
    pumpIdle();
    EXPECT_EQ(log.count("Failed to initialize the ReverseLookupService"), 1u);
    f.service->stop();
    f.service->start();
    ASSERT_TRUE(pumpUntil([&] { return log.count("Failed to initialize the ReverseLookupService") == 2; }));
    ::close(holder);
}

TEST(ReverseLookup, PortZeroGivesNoListenerOnAllAddresses)
{
    // The program's form (every address): the address lookup has no port to
    // look up and fails.
    LogCapture log;
    ListenerFixture<SSLReverseLookupService> f(ReverseListenerService::Options{});
    f.service->start();
    ASSERT_TRUE(log.waitFor("Failed to initialize the SSLReverseLookupService due to an error"));
    EXPECT_TRUE(log.contains("trying to getaddrinfo for SSL reverse socket server"));
    EXPECT_EQ(f.service->listeningPort(), 0);
}

TEST(ReverseLookup, PeerHostTexts)
{
    const std::pair<const char*, const char*> rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"fe80::a1b:2c", "FE80::A1B:2C"},
        {"::1", "::1"},
        {"2001:db8::ffff:1", "2001:DB8::FFFF:1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ReverseListenerService::peerHostText(row.first), row.second) << row.first;
}
