// TLS over the rendezvous link against the test server's TLS side: the
// server is checked against the configured CA and by nothing else, the
// failure texts, the client certificate and its key password, a server that
// never answers, the close notification, and a write that waits for room on
// the link.

#include <gtest/gtest.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <sys/syscall.h>
#include <unistd.h>

#include "connection/MsgHeader.h"
#include "connection/MsgType.h"
#include "lookup/ReliableUdpHost.h"
#include "payloads/Bus.h"
#include "payloads/GetPasswordPayload.h"
#include "tests/rendalo/LinkFixture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LossyUdpRelay.h"
#include "tests/testserver/Certificates.h"

using namespace rdvtest;
using zvtest::FakeApplication;
using zvtest::LogCapture;

namespace {

const zvts::Certificates& certs()
{
    return zvts::Certificates::get();
}

wxString path(const std::string& file)
{
    return wxString::FromUTF8(file.c_str());
}

zvts::ServerOptions tlsServer(const std::string& cert, const std::string& key)
{
    zvts::ServerOptions options;
    options.tls = true;
    options.listen = false;
    options.tlsOptions.certFile = cert;
    options.tlsOptions.keyFile = key;
    return options;
}

// Answers every key-password request with an empty text, counting them.
struct NoPassword
{
    NoPassword() { bus::bind(EventId::SynchronousGetPassword, &NoPassword::handle, this); }
    ~NoPassword() { bus::unbind(EventId::SynchronousGetPassword, &NoPassword::handle, this); }
    std::atomic<int> requests{0};
    void handle(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        if (!bus::readPayload(event, request))
            return;
        ++requests;
        request.password->clear();
        {
            std::lock_guard<std::mutex> lock(*request.mutex);
            *request.done = true;
        }
        request.condition->notify_one();
    }
};

// A client socket, a TLS test server reached over a link on loopback, and
// the transport for that path (this side waits for the server's connect).
struct TlsLink
{
    TlsLink(FakeApplication& app, zvts::ServerOptions serverOptions, RendaloTransport::Options options = {})
        : server(std::move(serverOptions))
    {
        const int client = openLoopbackUdp();
        zvts::UdpLinkPeer::Options link;
        link.client = addressOf(client);
        link.connect = true;
        linked = server.serveLink(-1, link);
        transport = std::make_unique<RendaloTransport>(&app, "127.0.0.1", 1, true,
                                                       pathTo(client, linked.link->address(), true), options);
    }

    // connect() on a worker while the main thread answers bus requests.
    wxString connectPumping()
    {
        std::atomic<bool> done{false};
        wxString result;
        std::thread worker([&] {
            result = transport->connect();
            done = true;
        });
        EXPECT_TRUE(zvtest::pumpUntil([&] { return done.load(); }, std::chrono::seconds(30)));
        worker.join();
        return result;
    }

    zvts::TestServer server;
    zvts::TestServer::LinkedSession linked;
    std::unique_ptr<RendaloTransport> transport;
};

// Whether a thread of this process sleeps (state S in its stat line).
bool threadAsleep(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

wxString failure(const char* what, int code)
{
    return wxString::Format("Rendalo SSL Error -0x%04x %s when connecting, %s", tlsErrorMagnitude(code), what,
                            tlsErrorText(code));
}

struct RendaloTls : ::testing::Test
{
    FakeApplication app;
    void SetUp() override { app.set("/General/SSLCAFile", path(certs().caCert)); }
};

} // namespace

// The server's name is never compared: a certificate of the configured CA
// for another name is as good as one for this address.
TEST_F(RendaloTls, AcceptsAServerOfTheConfiguredCaWhateverItsName)
{
    for (const auto& [cert, key] : {std::pair(certs().serverCert, certs().serverKey),
                                    std::pair(certs().wrongNameCert, certs().wrongNameKey)})
    {
        SCOPED_TRACE(cert);
        TlsLink link(app, tlsServer(cert, key));
        link.linked.session->setDefaultHandler(
            [](zvts::Session& session, const zvts::Message& message) { session.send(message); });
        ASSERT_EQ(link.transport->connect(), "");

        for (uint32_t size : {0u, 100u, 20000u})
        {
            MsgPtr msg = allocMsg(MsgType::CtrlTransfer, size);
            msg->tag = size + 1;
            ASSERT_TRUE(link.transport->sendMsg(msg.get(), false));
            MsgPtr echo = link.transport->readMsg();
            ASSERT_TRUE(echo);
            EXPECT_EQ(+echo->tag, size + 1);
            EXPECT_EQ(+echo->payloadLength, size);
        }
        const wxString info = link.transport->getPeerCertificateInfo();
        EXPECT_NE(info.Find("issuer name"), wxNOT_FOUND) << info;
        EXPECT_EQ(info.find_first_of("\t\r\n"), wxString::npos);

        link.transport->close();
        EXPECT_TRUE(link.linked.session->waitFor([](const zvts::Session::State& s) { return s.closeNotifyReceived; }))
            << "the close notification is the last thing sent";
        link.transport->freeSSL();
        EXPECT_EQ(link.transport->getPeerCertificateInfo(), "");
    }
}

TEST_F(RendaloTls, FailureTexts)
{
    const std::string dir = certs().dir;
    const std::string certOnly = dir + "/rendalo-cert-only.pem";
    {
        std::ifstream in(dir + "/client.pem", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream(certOnly, std::ios::binary) << text.str();
    }
    auto parseCode = [](const std::string& file) {
        tls::CertChain chain;
        return mbedtls_x509_crt_parse_file(chain.get(), file.c_str());
    };
    const int missingCode = parseCode("/nonexistent/client.pem");
    const int badCaCode = parseCode(certs().badCaFile);
    int keyCode = 0;
    {
        tls::PrivateKey key;
        keyCode = mbedtls_pk_parse_keyfile(key.get(), certOnly.c_str(), nullptr);
    }
    ASSERT_LT(keyCode, 0);

    struct Case
    {
        const char* name;
        wxString clientCert;
        wxString caFile;
        wxString expected;
    };
    const wxString ca = path(certs().caCert);
    const std::vector<Case> cases = {
        {"only an entry tied to a server", "127.0.0.1:1|/a.pem", ca, "Invalid SSLClientCert path 127.0.0.1:1|/a.pem"},
        {"client certificate unreadable", "/nonexistent/client.pem", ca,
         wxString::Format("Error -0x%04x loading client certificate when connecting via Rendalo, %s",
                          tlsErrorMagnitude(missingCode), tlsErrorText(missingCode))},
        {"client key missing", path(certOnly), ca,
         wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting via Rendalo, %s",
                          tlsErrorMagnitude(keyCode), path(certOnly), tlsErrorText(keyCode))},
        {"no CA file", "", "",
         "You must specify the SSLCAFile in the settings when connecting via Rendalo. In the client right click USB "
         "Servers->Advanced Settings->Certificate Authority File"},
        {"bad CA file", "", path(certs().badCaFile),
         wxString::Format("Error -0x%04x loading CA certificate when connecting via Rendalo, %s. Double-check the "
                          "setting USB Servers->Advanced Settings->Certificate Authority File",
                          tlsErrorMagnitude(badCaCode), tlsErrorText(badCaCode))},
        {"server of another CA", "", path(certs().otherCaCert),
         failure("during SSL handshake", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        app.erase("/General/SSLClientCert");
        app.erase("/General/SSLCAFile");
        if (!c.clientCert.empty())
            app.set("/General/SSLClientCert", c.clientCert);
        if (!c.caFile.empty())
            app.set("/General/SSLCAFile", c.caFile);
        LogCapture log;
        TlsLink link(app, tlsServer(certs().serverCert, certs().serverKey));
        EXPECT_EQ(link.transport->connect(), c.expected);
        EXPECT_EQ(log.countExact(std::string(c.expected.utf8_str())), 1u) << "logged once";
        char byte = 0;
        EXPECT_LT(link.transport->sslWrite(&byte, 1), 0) << "a failed set-up carries nothing";
        link.transport->close();
        link.transport->freeSSL();
    }
}

TEST_F(RendaloTls, ClientCertificateForAnyServerIsPresented)
{
    zvts::ServerOptions options = tlsServer(certs().serverCert, certs().serverKey);
    options.tlsOptions.clientCaFile = certs().caCert;
    options.tlsOptions.requireClientCert = true;
    // An entry tied to this address and port never applies; the file for
    // any server does.
    app.set("/General/SSLClientCert", "127.0.0.1:1|/nonexistent/tied.pem," + path(certs().clientBundle));
    LogCapture log;
    TlsLink link(app, options);
    ASSERT_EQ(link.transport->connect(), "");
    ASSERT_TRUE(link.linked.session->waitForHandshake());
    EXPECT_EQ(link.linked.session->state().peerSubject, "CN=" + certs().clientSubjectCn);
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + certs().clientBundle));
    link.transport->close();
}

TEST_F(RendaloTls, EncryptedKeyWithoutAPassword)
{
    const std::string bundle = certs().freshEncryptedBundle();
    app.set("/General/SSLClientCert", path(bundle));
    NoPassword responder;
    LogCapture log;
    TlsLink link(app, tlsServer(certs().serverCert, certs().serverKey));
    EXPECT_EQ(link.connectPumping(),
              wxString::Format("Error, password required for certificate %s, but none provided", path(bundle)));
    EXPECT_EQ(responder.requests.load(), 3);
    EXPECT_EQ(log.countExact("Password is required for Client Certificate " + bundle), 4u);
    link.transport->close();
}

// A server that takes the link but never answers the handshake: the
// handshake's deadline ends the connect, and so does a close.
TEST_F(RendaloTls, SilentServerTimesOutOrIsClosed)
{
    zvts::ServerOptions options = tlsServer(certs().serverCert, certs().serverKey);
    options.silent = true;
    {
        RendaloTransport::Options quick;
        quick.handshakeLimit = std::chrono::milliseconds(1000);
        TlsLink link(app, options, quick);
        const auto start = Clock::now();
        EXPECT_EQ(link.transport->connect(), failure("during SSL handshake", MBEDTLS_ERR_SSL_TIMEOUT));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
        link.transport->close();
    }
    {
        RendaloTransport::Options slow;
        slow.handshakeLimit = std::chrono::seconds(60);
        TlsLink link(app, options, slow);
        const auto start = Clock::now();
        auto connect = std::async(std::launch::async, [&] { return link.transport->connect(); });
        ASSERT_TRUE(link.linked.link->waitConnected());
        link.transport->close();
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The close may also come before the link is up on this side, or
        // before the client's first handshake record went out (its write then
        // finds the link gone).
        const wxString result = connect.get();
        EXPECT_TRUE(result == failure("during SSL handshake", MBEDTLS_ERR_SSL_CONN_EOF) ||
                    result == failure("during SSL handshake", MBEDTLS_ERR_NET_CONN_RESET) ||
                    result.EndsWith(" closed while connecting"))
            << result;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

// A write over a link whose peer stopped acknowledging (the relay drops what
// this side sends) waits for room on the link until the link gives the peer
// up, some 5 s at least. Meanwhile the peer-certificate text (which the main
// thread asks for) and a close do not wait for it.
TEST_F(RendaloTls, WriteWaitingForRoomHoldsUpNeitherCertificateTextNorClose)
{
    using namespace std::chrono_literals;
    for (bool closing : {false, true})
    {
        SCOPED_TRACE(closing ? "close" : "peer-certificate text");
        zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey));
        zvtest::LossyUdpRelay relay(zvtest::ImpairmentSettings{});
        const int client = openLoopbackUdp();
        zvts::UdpLinkPeer::Options link;
        link.client = relay.facingB();
        link.connect = true;
        link.quickTimeouts = false;
        const auto linked = server.serveLink(-1, link);
        relay.start(addressOf(client), linked.link->address());
        RendaloTransport::Options options;
        options.closeNotifyLimit = 500ms;
        RendaloTransport transport(&app, "127.0.0.1", 1, true, pathTo(client, relay.facingA(), true), options);
        ASSERT_EQ(transport.connect(), "");
        ASSERT_TRUE(linked.session->waitForHandshake());

        // Nearly all of the link's send bound in one packet that is never
        // acknowledged: the next record finds no room.
        relay.dropFromA(true);
        const std::vector<uint8_t> filler(ReliableUdpHost::kSendQueueLimit - 8192, 0);
        ASSERT_EQ(transport.send(filler.data(), filler.size(), false), static_cast<int>(filler.size()));
        std::atomic<pid_t> writerTid{0};
        std::thread writer([&] {
            const std::vector<uint8_t> record(16384, 0x5a);
            writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
            transport.sslWrite(record.data(), record.size());
        });
        // Asleep inside the write: waiting for room.
        ASSERT_TRUE(zvtest::waitUntil([&] { return writerTid.load() != 0 && threadAsleep(writerTid.load()); }, 30s));

        const auto start = Clock::now();
        if (closing)
        {
            transport.close();
            EXPECT_LT(Clock::now() - start, 3s) << "the close waited for the write";
        }
        else
        {
            auto info = std::async(std::launch::async, [&] { return transport.getPeerCertificateInfo(); });
            EXPECT_EQ(info.wait_for(3s), std::future_status::ready) << "the certificate text waited for the write";
            EXPECT_NE(info.get().Find("issuer name"), wxNOT_FOUND);
            transport.close();
        }
        writer.join();
        transport.freeSSL();
    }
}
