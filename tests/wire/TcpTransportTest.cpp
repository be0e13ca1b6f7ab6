// The plain TCP transport: connecting (every resolved address, refusals,
// time-outs, bad names), messages both ways, peer names, accepted sockets,
// and close waking a blocked read without giving up the descriptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>

#include <atomic>
#include <thread>

#include "connection/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/wire/SocketHelpers.h"
#include "tests/wire/WireBytes.h"

using namespace zvtest;

namespace {

ResolvedAddress loopbackAddress(uint16_t port)
{
    ResolvedAddress address;
    address.family = AF_INET;
    address.socktype = SOCK_STREAM;
    address.protocol = IPPROTO_TCP;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    return address;
}

// A resolver that answers every name with the given loopback ports, in order.
Resolver portsResolver(std::vector<uint16_t> ports)
{
    return [ports](const std::string&, const std::string&, const addrinfo&, std::vector<ResolvedAddress>* out) {
        for (uint16_t port : ports)
            out->push_back(loopbackAddress(port));
        return 0;
    };
}

TCPTransport::Options quickOptions(Resolver resolver = Resolver())
{
    TCPTransport::Options options;
    options.resolver = std::move(resolver);
    options.connectTimeout = std::chrono::milliseconds(300);
    return options;
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(TcpConnect, ReachesTheServerAndCarriesMessagesBothWays)
{
    zvts::TestServer server;
    server.setDefaultHandler([](zvts::Session& session, const zvts::Message& message) {
        zvts::Message reply = message;
        reply.tag = message.tag + 1;
        session.send(reply, zvts::Compression::On);
    });
    FakeApplication app;
    ConnectionFlags flags;
    TCPTransport transport(-1, &app, "127.0.0.1", server.port(), false);
    transport.setConnection(nullptr, &flags);
    EXPECT_EQ(transport.getName(), "TCPTransport");
    EXPECT_TRUE(transport.needsConnect());
    ASSERT_EQ(transport.connect(), wxString());
    EXPECT_FALSE(transport.needsConnect());

    MsgPtr msg = allocMsg(MsgType::UseDevice, 500);
    msg->tag = 41;
    msg->address = 3;
    ASSERT_TRUE(transport.sendMsg(msg.get(), false));
    ASSERT_TRUE(server.log().waitForCount(1));
    const zvts::Message received = server.log().messages()[0].message;
    EXPECT_EQ(received.type, 25);
    EXPECT_EQ(received.tag, 41u);
    EXPECT_EQ(received.address, 3u);
    EXPECT_EQ(received.payload.size(), 500u);
    EXPECT_TRUE(received.compressed); // 533 bytes, over the limit

    MsgPtr reply = transport.readMsg();
    ASSERT_TRUE(reply);
    EXPECT_EQ(+reply->tag, 42u);
    EXPECT_EQ(+reply->payloadLength, 500u);
    EXPECT_EQ(transport.getPeerCertificateInfo(), wxString());
}

TEST(TcpConnect, TriesEveryAddressUntilOneAnswers)
{
    zvts::TestServer server;
    zvts::RefusingPort refusing;
    zvts::StalledListener stalled;
    ASSERT_TRUE(stalled.ok());
    FakeApplication app;

    // The failure names why the last address was not reached.
    const std::string refused = "Could not connect to server.test:7575: error 111 (Connection refused)";
    const std::string silent = "Could not connect to server.test:7575: no answer within 300 ms";
    struct Case
    {
        const char* name;
        std::vector<uint16_t> ports;
        bool connects;
        std::string failure;
    };
    const Case cases[] = {
        {"refused, then a good address", {refusing.port(), server.port()}, true, ""},
        {"no answer, then a good address", {stalled.port(), server.port()}, true, ""},
        {"refused only", {refusing.port()}, false, refused},
        {"no answer only", {stalled.port()}, false, silent},
        {"refused, then no answer", {refusing.port(), stalled.port()}, false, silent},
        {"no answer, then refused", {stalled.port(), refusing.port()}, false, refused},
    };
    size_t sessions = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TCPTransport transport(-1, &app, "server.test", 7575, false, quickOptions(portsResolver(c.ports)));
        const wxString result = transport.connect();
        if (c.connects)
        {
            EXPECT_EQ(result, wxString());
            EXPECT_TRUE(server.session(sessions++));
        }
        else
        {
            EXPECT_EQ(result, c.failure);
            EXPECT_TRUE(transport.needsConnect());
        }
    }
}

TEST(TcpConnect, TheFallbackHostIsTriedAfterEveryAddressOfTheHost)
{
    zvts::TestServer server;
    zvts::RefusingPort refusing;
    FakeApplication app;
    // Each name resolves to its own list of loopback ports; an empty list
    // is a name that does not resolve.
    struct Case
    {
        const char* name;
        std::vector<uint16_t> hostPorts;
        std::vector<uint16_t> fallbackPorts;
        bool connects;
    };
    const Case cases[] = {
        {"host refused, fallback answers", {refusing.port()}, {server.port()}, true},
        {"host answers", {server.port()}, {refusing.port()}, true},
        {"host does not resolve, fallback answers", {}, {server.port()}, true},
        {"both refused", {refusing.port()}, {refusing.port()}, false},
    };
    size_t sessions = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        Resolver byName = [&](const std::string& host, const std::string& port, const addrinfo& hints,
                              std::vector<ResolvedAddress>* out) {
            asked.push_back(host);
            const auto& ports = host == "fe80::1%eth9" ? c.hostPorts : c.fallbackPorts;
            return ports.empty() ? EAI_NONAME : portsResolver(ports)(host, port, hints, out);
        };
        TCPTransport::Options options = quickOptions(byName);
        options.fallbackHost = "192.0.2.7";
        TCPTransport transport(-1, &app, "fe80::1%eth9", 7575, false, options);
        const wxString result = transport.connect();
        EXPECT_EQ(asked, (std::vector<std::string>{"fe80::1%eth9", "192.0.2.7"}));
        if (c.connects)
        {
            EXPECT_EQ(result, wxString());
            EXPECT_TRUE(server.session(sessions++));
        }
        else
        {
            EXPECT_EQ(result, "Could not connect to fe80::1%eth9:7575: error 111 (Connection refused)");
        }
        // Reports go on naming the host.
        EXPECT_EQ(transport.getHost(), "fe80::1%eth9");
    }
}

TEST(TcpConnect, NameFailures)
{
    FakeApplication app;
    LogCapture log;

    // A MAC address is not looked up.
    TCPTransport mac(-1, &app, "00:1a:2B:3c:4d:5e", 7575, false, quickOptions());
    EXPECT_EQ(mac.connect(), "Error 'MAC error' getaddrinfo failed for 00:1a:2B:3c:4d:5e:7575");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Looking up server by MAC not yet supported on this platform"});

    // The resolver's text; a "%" of the host is doubled (the text is logged
    // later).
    Resolver failing = [](const std::string& host, const std::string& port, const addrinfo& hints,
                          std::vector<ResolvedAddress>*) {
        EXPECT_EQ(host, "fe80::1%eth9");
        EXPECT_EQ(port, "7576");
        EXPECT_EQ(hints.ai_flags, AI_NUMERICSERV | AI_ADDRCONFIG);
        EXPECT_EQ(hints.ai_socktype, SOCK_STREAM);
        return EAI_NONAME;
    };
    TCPTransport zoned(-1, &app, "fe80::1%eth9", 7576, false, quickOptions(failing));
    EXPECT_EQ(zoned.connect(), wxString::Format("Error '%s' getaddrinfo failed for fe80::1%%%%eth9:7576",
                                                wxString::FromUTF8(gai_strerror(EAI_NONAME))));
}

// A bracketed IPv6 address, as the server list keeps one with a port, is
// looked up without its brackets, plain and over TLS.
TEST(TcpConnect, BracketedIpv6HostIsLookedUpWithoutItsBrackets)
{
    FakeApplication app;
    app.set("/General/SSLCAFile", wxString::FromUTF8(zvts::Certificates::get().caCert.c_str()));
    LogCapture log;
    for (const bool secure : {false, true})
    {
        std::vector<std::string> names;
        Resolver capturing = [&names](const std::string& host, const std::string&, const addrinfo&,
                                      std::vector<ResolvedAddress>*) {
            names.push_back(host);
            return EAI_NONAME;
        };
        TCPTransport transport(-1, &app, "[::1]", 7576, secure, quickOptions(capturing));
        EXPECT_NE(transport.connect(), wxString());
        EXPECT_EQ(names, std::vector<std::string>{"::1"}) << (secure ? "TLS" : "plain");
        EXPECT_EQ(transport.getHost(), "[::1]");
    }
}

TEST(TcpConnect, TlsSocketLayerConnectTriesEveryAddress)
{
    zvts::TestServer server;
    zvts::RefusingPort refusing;
    const std::chrono::milliseconds timeout(300);

    mbedtls_net_context net;
    mbedtls_net_init(&net);
    EXPECT_EQ(connectWithTimeout(&net, "a", "1", MBEDTLS_NET_PROTO_TCP, timeout,
                                 portsResolver({refusing.port(), server.port()})),
              0);
    EXPECT_NE(net.fd, -1);
    EXPECT_EQ(::fcntl(net.fd, F_GETFL) & O_NONBLOCK, 0); // handed back blocking
    mbedtls_net_free(&net);

    EXPECT_EQ(connectWithTimeout(&net, "a", "1", MBEDTLS_NET_PROTO_TCP, timeout, portsResolver({refusing.port()})),
              MBEDTLS_ERR_NET_CONNECT_FAILED);
    EXPECT_EQ(net.fd, -1);
    Resolver unknown = [](const std::string&, const std::string&, const addrinfo&, std::vector<ResolvedAddress>*) {
        return EAI_NONAME;
    };
    EXPECT_EQ(connectWithTimeout(&net, "a", "1", MBEDTLS_NET_PROTO_TCP, timeout, unknown),
              MBEDTLS_ERR_NET_UNKNOWN_HOST);
}

TEST(TcpTransport, PeerNameOnlyWhileStarted)
{
    zvts::TestServer server;
    FakeApplication app;
    ConnectionFlags flags;
    TCPTransport transport(-1, &app, "127.0.0.1", server.port(), false);
    transport.setConnection(nullptr, &flags);
    ASSERT_EQ(transport.connect(), wxString());

    sockaddr_storage address{};
    socklen_t length = sizeof address;
    for (int state : {int(ConnectionStatus::New), int(ConnectionStatus::Connecting), int(ConnectionStatus::Closed)})
    {
        flags.state = state;
        EXPECT_EQ(transport.getPeerName(reinterpret_cast<sockaddr*>(&address), &length), ENOTCONN);
        EXPECT_EQ(addressToString(&transport), wxString());
    }
    for (int state : {int(ConnectionStatus::Started), ConnectionStatus::Started | ConnectionStatus::Bound})
    {
        flags.state = state;
        EXPECT_EQ(addressToString(&transport), "127.0.0.1");
    }
    // Without a connection the transport counts as not started.
    TCPTransport orphan(-1, &app, "127.0.0.1", server.port(), false);
    ASSERT_EQ(orphan.connect(), wxString());
    EXPECT_EQ(addressToString(&orphan), wxString());
}

TEST(TcpTransport, AcceptedSocketNeedsNoConnect)
{
    LoopbackListener listener;
    zvts::TestServer server(zvts::ServerOptions{false, {}, false, std::chrono::seconds(10), false});
    auto session = server.connectOut(listener.port());
    ASSERT_TRUE(session);
    uint16_t peerPort = 0;
    const int fd = listener.accept(&peerPort);
    ASSERT_NE(fd, -1);

    FakeApplication app;
    ConnectionFlags flags;
    flags.state = ConnectionStatus::Started;
    TCPTransport transport(fd, &app, "127.0.0.1", peerPort, false);
    transport.setConnection(nullptr, &flags);
    EXPECT_FALSE(transport.needsConnect());
    EXPECT_TRUE(transport.setupOk());
    EXPECT_EQ(addressToString(&transport), "127.0.0.1");

    session->send(zvts::makeMessage(1, {1, 2, 3}));
    MsgPtr msg = transport.readMsg();
    ASSERT_TRUE(msg);
    EXPECT_EQ(+msg->type, 1);
}

TEST(TcpTransport, CloseWakesABlockedReadAndKeepsTheDescriptorUntilDestroyed)
{
    LoopbackListener listener;
    zvts::TestServer server(zvts::ServerOptions{false, {}, false, std::chrono::seconds(10), false});
    ASSERT_TRUE(server.connectOut(listener.port()));
    const int fd = listener.accept();
    ASSERT_NE(fd, -1);

    FakeApplication app;
    ConnectionFlags flags;
    flags.connectionId = 3;
    auto transport = std::make_unique<TCPTransport>(fd, &app, "127.0.0.1", 1, false);
    transport->setConnection(nullptr, &flags);

    LogCapture log;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        while (transport->readMsg())
        {
        }
        ended = true;
    });
    transport->close();
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Connection 3 remotely disconnected gracefully (rx)"});

    // The number stays taken while the connection's threads may still use
    // it; the destructor gives it back.
    EXPECT_TRUE(isOpen(fd));
    transport->freeSSL();
    EXPECT_TRUE(isOpen(fd));
    transport.reset();
    EXPECT_FALSE(isOpen(fd));
}

TEST(TcpTransport, AFrameBegunWithoutWaitingIsFinishedBySendMsg)
{
    // Small buffers at both ends, so that a large frame cannot go out at
    // once.
    LoopbackListener listener;
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int fd = listener.accept();
    ASSERT_NE(fd, -1);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    FakeApplication app;
    ConnectionFlags flags;
    TCPTransport transport(fd, &app, "127.0.0.1", listener.port(), false);
    transport.setConnection(nullptr, &flags);
    ASSERT_TRUE(transport.canSendWithoutWaiting());

    auto makeMsg = [](uint8_t type, uint32_t tag, const Bytes& payload) {
        MsgPtr msg = allocMsg(static_cast<MsgType>(type), static_cast<uint32_t>(payload.size()));
        msg->tag = tag;
        std::copy(payload.begin(), payload.end(), msgPayload(msg));
        return msg;
    };
    Bytes large(1 << 20);
    uint32_t x = 12345;
    for (uint8_t& b : large)
    {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    Bytes expected;
    for (const auto& m : {std::make_pair(10, Bytes{}), std::make_pair(18, large), std::make_pair(11, Bytes{1, 2})})
    {
        const Bytes plain = messageBytes(static_cast<uint8_t>(m.first), 0, 0, m.second);
        append(expected, frameBytes(0, static_cast<uint32_t>(plain.size()), plain));
    }

    // A small frame goes out at once; the large one only begins.
    EXPECT_EQ(transport.trySendMsg(makeMsg(10, 0, {}).get()), Transport::SendResult::Sent);
    const MsgPtr begun = makeMsg(18, 0, large);
    ASSERT_EQ(transport.trySendMsg(begun.get()), Transport::SendResult::Pending);

    Bytes received;
    std::thread reader([&] {
        uint8_t buffer[65536];
        while (received.size() < expected.size())
        {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    // The rest of the begun frame, then the next message.
    EXPECT_TRUE(transport.sendMsg(begun.get(), true));
    EXPECT_TRUE(transport.sendMsg(makeMsg(11, 0, {1, 2}).get(), false));
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    ::close(peer);
}
