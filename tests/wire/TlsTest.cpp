// TLS in the TCP transport against the test server: set-ups that work, each
// failure text, client keys with passwords, the close notification and the
// accepted (reverse) socket.

#include <gtest/gtest.h>

#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "connection/ClientCertificate.h"
#include "connection/TCPTransport.h"
#include "connection/TlsChannel.h"
#include "payloads/Bus.h"
#include "payloads/GetPasswordPayload.h"
#include "payloads/Translation.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/wire/SocketHelpers.h"

using namespace zvtest;

namespace {

const zvts::Certificates& certs()
{
    return zvts::Certificates::get();
}

zvts::ServerOptions tlsServer(const std::string& cert, const std::string& key, bool requireClientCert = false)
{
    zvts::ServerOptions options;
    options.tls = true;
    options.tlsOptions.certFile = cert;
    options.tlsOptions.keyFile = key;
    if (requireClientCert)
    {
        options.tlsOptions.clientCaFile = certs().caCert;
        options.tlsOptions.requireClientCert = true;
    }
    return options;
}

TCPTransport::Options quick()
{
    TCPTransport::Options options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.tlsReadTimeout = std::chrono::milliseconds(2000);
    options.closeNotifyLimit = std::chrono::milliseconds(500);
    return options;
}

wxString path(const std::string& file)
{
    return wxString::FromUTF8(file.c_str());
}

int parseCode(const std::string& file)
{
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    const int code = mbedtls_x509_crt_parse_file(&chain, file.c_str());
    mbedtls_x509_crt_free(&chain);
    return code;
}

void writeFile(const std::string& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

std::string readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers the key-password request (bus id 82) on the main thread with the
// queued answers (then with an empty text) and counts the requests.
class PasswordResponder
{
public:
    explicit PasswordResponder(std::vector<wxString> answers) : answers_(std::move(answers))
    {
        bus::bind(EventId::SynchronousGetPassword, &PasswordResponder::handle, this);
    }
    ~PasswordResponder() { bus::unbind(EventId::SynchronousGetPassword, &PasswordResponder::handle, this); }

    int requests = 0;
    wxString lastPrompt;

    void handle(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        if (!bus::readPayload(event, request))
            return;
        ++requests;
        lastPrompt = request.prompt;
        // As the application's handler does: answer, set `done` under the
        // asker's mutex, and notify after releasing it (the asker may have
        // returned by then).
        *request.password = next_ < answers_.size() ? answers_[next_++] : wxString();
        {
            std::lock_guard<std::mutex> lock(*request.mutex);
            *request.done = true;
        }
        request.condition->notify_one();
    }

private:
    std::vector<wxString> answers_;
    size_t next_ = 0;
};

// Runs connect() on a worker thread (the password request waits for the
// main thread) while the main thread handles bus events.
wxString connectPumping(TCPTransport& transport)
{
    std::atomic<bool> done{false};
    wxString result;
    std::thread worker([&] {
        result = transport.connect();
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    worker.join();
    return result;
}

struct Tls : ::testing::Test
{
    FakeApplication app;
    ConnectionFlags flags;

    void SetUp() override
    {
        app.set("/General/SSLCAFile", path(certs().caCert));
        flags.connectionId = 5;
        flags.state = ConnectionStatus::Started;
    }

    std::unique_ptr<TCPTransport> transportTo(const zvts::TestServer& server, const wxString& host = "127.0.0.1",
                                              const wxString& fallbackHost = wxString())
    {
        TCPTransport::Options options = quick();
        options.fallbackHost = fallbackHost;
        auto transport = std::make_unique<TCPTransport>(-1, &app, host, server.port(), true, options);
        transport->setConnection(nullptr, &flags);
        return transport;
    }
};

} // namespace

TEST_F(Tls, HappyPathWithoutClientCertificate)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey));
    ASSERT_TRUE(server.tlsOk()) << server.tlsError();
    server.setDefaultHandler([](zvts::Session& session, const zvts::Message& message) { session.send(message); });

    // The last: nothing listens on the IPv6 loopback, the fallback answers.
    const std::pair<wxString, wxString> targets[] = {{"127.0.0.1", ""}, {"localhost", ""}, {"::1", "127.0.0.1"}};
    for (const auto& [host, fallback] : targets)
    {
        SCOPED_TRACE(host);
        auto transport = transportTo(server, host, fallback);
        ASSERT_EQ(transport->connect(), wxString());
        EXPECT_EQ(transport->getName(), "TCPTransport");

        MsgPtr msg = allocMsg(MsgType::CtrlTransfer, 1000);
        msg->tag = 77;
        ASSERT_TRUE(transport->sendMsg(msg.get(), false));
        MsgPtr echo = transport->readMsg();
        ASSERT_TRUE(echo);
        EXPECT_EQ(+echo->tag, 77u);
        EXPECT_EQ(+echo->payloadLength, 1000u);

        const wxString info = transport->getPeerCertificateInfo();
        EXPECT_NE(info.Find("zv-test-server"), wxNOT_FOUND) << info;
        EXPECT_EQ(info.find_first_of("\t\r\n"), wxString::npos);
        EXPECT_EQ(addressToString(transport.get()), "127.0.0.1");
        transport->close();
        transport->freeSSL();
        EXPECT_EQ(transport->getPeerCertificateInfo(), wxString());
    }
    EXPECT_EQ(server.sessions()[0]->state().peerSubject, "");
}

TEST_F(Tls, HappyPathWithClientCertificate)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey, true));
    LogCapture log;
    // An entry for this server (its name in another case) before a file for
    // any other server, which does not exist.
    app.set("/General/SSLClientCert",
            wxString::Format("LocalHost:%u|%s,/nonexistent/any.pem", server.port(), path(certs().clientBundle)));
    auto transport = transportTo(server, "localhost");
    ASSERT_EQ(transport->connect(), wxString());
    auto session = server.session();
    ASSERT_TRUE(session->waitForHandshake());
    EXPECT_EQ(session->state().peerSubject, "CN=" + certs().clientSubjectCn);
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + certs().clientBundle));

    // Without a certificate the same server refuses the handshake.
    app.erase("/General/SSLClientCert");
    auto anonymous = transportTo(server, "localhost");
    const std::string result(anonymous->connect().utf8_str());
    EXPECT_EQ(result.rfind("Error -0x", 0), 0u) << result;
    EXPECT_NE(result.find("during SSL handshake when connecting to localhost:"), std::string::npos) << result;
}

TEST(ClientCertSelection, EntriesForOneServerAndForAny)
{
    struct Case
    {
        const char* setting;
        const char* host;
        int port;
        const char* expected; // null: no entry applies
    };
    const Case cases[] = {
        {"srv:7574|/a.pem,/b.pem", "SRV", 7574, "/a.pem"},
        {"srv:7574|/a.pem,/b.pem", "other", 7574, "/b.pem"},
        {"srv:7574|/a.pem,/b.pem", "srv", 7575, "/b.pem"},
        {"/b.pem,SRV:7574|/Dir/A.pem", "srv", 7574, "/Dir/A.pem"},
        {"xsrv:7574|/wrong.pem,srv:7574|/right.pem", "srv", 7574, "/right.pem"},
        {"srv:75740|/wrong.pem,/any.pem", "srv", 7574, "/any.pem"},
        {"/only.pem", "srv", 1, "/only.pem"},
        {"a:1|/a.pem,b:2|/b.pem", "c", 3, nullptr},
    };
    LogCapture log;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        wxString chosen;
        const bool found = clientcert::selectPath(c.setting, c.host, c.port, &chosen);
        EXPECT_EQ(found, c.expected != nullptr);
        if (c.expected)
        {
            EXPECT_EQ(chosen, c.expected);
        }
    }
}

TEST_F(Tls, FailureTexts)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey));
    zvts::TestServer wrongName(tlsServer(certs().wrongNameCert, certs().wrongNameKey));
    zvts::ServerOptions silentOptions;
    silentOptions.silent = true;
    zvts::TestServer silent(silentOptions);

    const std::string dir = certs().dir;
    const std::string certOnly = dir + "/cert-only.pem";
    writeFile(certOnly, readFile(dir + "/client.pem"));
    const int missingFileCode = parseCode("/nonexistent/client.pem");
    const int badCaCode = parseCode(certs().badCaFile);
    ASSERT_LT(badCaCode, 0);
    int keyCode = 0;
    {
        tls::PrivateKey key;
        keyCode = mbedtls_pk_parse_keyfile(key.get(), certOnly.c_str(), nullptr);
        ASSERT_LT(keyCode, 0);
    }

    auto text = [](const char* format, int code, auto... args) {
        return wxString::Format(format, tlsErrorMagnitude(code), args..., tlsErrorText(code));
    };
    const unsigned port = server.port();
    struct Case
    {
        const char* name;
        const zvts::TestServer* server;
        wxString clientCert;
        wxString caFile;
        wxString expected;
    };
    const wxString ca = path(certs().caCert);
    const std::vector<Case> cases = {
        {"no entry for this server", &server, "a:1|/a.pem", ca, "Invalid SSLClientCert path a:1|/a.pem"},
        {"client certificate unreadable", &server, "/nonexistent/client.pem", ca,
         text("Error -0x%04x loading client certificate when connecting to %s:%d, %s", missingFileCode,
              "127.0.0.1", port)},
        {"client key missing", &server, path(certOnly), ca,
         wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                          tlsErrorMagnitude(keyCode), path(certOnly), "127.0.0.1", port, tlsErrorText(keyCode))},
        {"no CA file", &server, "", "",
         wxString::Format("You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:%u. In the "
                          "client right click USB Servers->Advanced Settings->Certificate Authority File",
                          port)},
        {"bad CA file", &server, "", path(certs().badCaFile),
         text("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the setting USB "
              "Servers->Advanced Settings->Certificate Authority File",
              badCaCode, "127.0.0.1", port)},
        {"certificate for another name", &wrongName, "", ca,
         text("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
              "127.0.0.1", wrongName.port())},
        {"certificate from another CA", &server, "", path(certs().otherCaCert),
         text("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
              "127.0.0.1", port)},
        {"server never answers", &silent, "", ca,
         text("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", MBEDTLS_ERR_SSL_TIMEOUT, "127.0.0.1",
              silent.port())},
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
        TCPTransport::Options options = quick();
        options.tlsReadTimeout = std::chrono::milliseconds(300);
        TCPTransport transport(-1, &app, "127.0.0.1", c.server->port(), true, options);
        transport.setConnection(nullptr, &flags);
        EXPECT_EQ(transport.connect(), c.expected);
        // A failed set-up carries nothing.
        char byte = 0;
        EXPECT_LT(transport.sslWrite(&byte, 1), 0);
        transport.close();
        transport.freeSSL();
    }
}

TEST_F(Tls, KeyPasswordsAreRequestedAndRemembered)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey, true));
    const std::string keyFile = certs().freshEncryptedBundle();
    app.set("/General/SSLClientCert", path(keyFile));
    LogCapture log;
    const std::string required = "Password is required for Client Certificate " + keyFile;
    const std::string invalid = "Invalid password for Client Certificate " + keyFile;

    {
        SCOPED_TRACE("a wrong answer, then the right one");
        PasswordResponder responder({"not-it", wxString::FromUTF8(certs().clientPassword.c_str())});
        auto transport = transportTo(server);
        EXPECT_EQ(connectPumping(*transport), wxString());
        EXPECT_EQ(responder.requests, 2);
        EXPECT_EQ(responder.lastPrompt, translate("GET_SSL_PASSWORD"));
        EXPECT_EQ(log.countExact(required), 1u);
        EXPECT_EQ(log.countExact(invalid), 1u);
        const auto texts = log.texts();
        EXPECT_LT(std::find(texts.begin(), texts.end(), required), std::find(texts.begin(), texts.end(), invalid));
        // The password is never logged.
        for (const std::string& line : texts)
            EXPECT_EQ(line.find(certs().clientPassword), std::string::npos) << line;
    }
    {
        SCOPED_TRACE("the remembered password opens it without asking");
        log.clear();
        PasswordResponder responder({});
        auto transport = transportTo(server);
        EXPECT_EQ(connectPumping(*transport), wxString());
        EXPECT_EQ(responder.requests, 0);
        EXPECT_FALSE(log.contains("Password"));
    }
    {
        SCOPED_TRACE("the file changed: the remembered password is tried first, then three answers");
        log.clear();
        const std::string other = certs().dir + "/client-other-password.key";
        ASSERT_EQ(std::system(("openssl ec -in '" + certs().dir + "/client.key' -aes256 -passout pass:changed -out '" +
                               other + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        writeFile(keyFile, readFile(certs().dir + "/client.pem") + readFile(other));
        PasswordResponder responder({"no", "still-no", "nope"});
        auto transport = transportTo(server);
        EXPECT_EQ(connectPumping(*transport), "Error: Password incorrect for client certificate " + path(keyFile));
        EXPECT_EQ(responder.requests, 3);
        EXPECT_EQ(log.countExact(invalid), 4u);
    }
    {
        SCOPED_TRACE("no answer at all");
        log.clear();
        const std::string fresh = certs().freshEncryptedBundle();
        app.set("/General/SSLClientCert", path(fresh));
        PasswordResponder responder({});
        auto transport = transportTo(server);
        EXPECT_EQ(connectPumping(*transport),
                  "Error, password required for certificate " + path(fresh) + ", but none provided");
        EXPECT_EQ(responder.requests, 3);
        EXPECT_EQ(log.countExact("Password is required for Client Certificate " + fresh), 4u);
    }
}

// A wrong password is told by the first bytes it decrypts to; about one in
// five hundred wrong passwords gets past that and fails later as a format
// error. Such a password must still count as wrong and be asked again.
TEST(ClientKey, AWrongPasswordThatDecryptsToGarbageIsAskedAgain)
{
    const std::string keyFile = certs().freshEncryptedBundle();
    std::string garbling;
    for (int i = 0; i < 200000 && garbling.empty(); ++i)
    {
        const std::string candidate = "guess-" + std::to_string(i);
        tls::PrivateKey probe;
        const int code = mbedtls_pk_parse_keyfile(probe.get(), keyFile.c_str(), candidate.c_str());
        if (code != 0 && code != MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
            garbling = candidate;
    }
    ASSERT_FALSE(garbling.empty());

    LogCapture log;
    std::vector<std::string> answers = {garbling, certs().clientPassword};
    size_t asked = 0;
    auto answer = [&](char* buffer) {
        const std::string& next = answers.at(asked++);
        std::memcpy(buffer, next.c_str(), next.size() + 1);
    };
    tls::PrivateKey key;
    int code = 0;
    EXPECT_EQ(clientcert::loadKey(key, path(keyFile), answer, &code), clientcert::KeyResult::Loaded);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(log.countExact("Invalid password for Client Certificate " + keyFile), 1u);

    // A key file that needs no password and cannot be read stays a file error.
    const std::string broken = certs().dir + "/broken-key.pem";
    writeFile(broken, readFile(certs().dir + "/client.pem") +
                          "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
    asked = 0;
    answers = {"anything"};
    EXPECT_EQ(clientcert::loadKey(key, path(broken), answer, &code), clientcert::KeyResult::OtherError);
    EXPECT_LT(code, 0);
    EXPECT_EQ(asked, 0u);
}

TEST_F(Tls, CloseSendsTheCloseNotification)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey));
    auto transport = transportTo(server);
    ASSERT_EQ(transport->connect(), wxString());
    auto session = server.session();
    ASSERT_TRUE(session->waitForHandshake());
    transport->close();
    EXPECT_TRUE(session->waitFor([](const zvts::Session::State& s) { return s.closeNotifyReceived; }));

    // And the other way round: the server's notification ends the stream
    // gracefully.
    auto second = transportTo(server);
    ASSERT_EQ(second->connect(), wxString());
    auto secondSession = server.session(1);
    ASSERT_TRUE(secondSession->waitForHandshake());
    LogCapture log;
    secondSession->closeNotify();
    EXPECT_EQ(second->readMsg(), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Connection 5 remotely disconnected gracefully (rx)"});
}

TEST_F(Tls, CloseWakesAWriterStuckOnAPeerThatStoppedReading)
{
    zvts::TestServer server(tlsServer(certs().serverCert, certs().serverKey));
    auto transport = transportTo(server);
    ASSERT_EQ(transport->connect(), wxString());
    auto session = server.session();
    ASSERT_TRUE(session->waitForHandshake());
    session->pauseReading(true);

    // Write until the socket buffers are full and the writer waits.
    std::atomic<int> sent{0};
    std::thread writer([&] {
        for (;;)
        {
            MsgPtr msg = allocMsg(MsgType::BulkIntTransfer, 65536);
            for (uint32_t i = 0; i < 65536; ++i)
                msgPayload(msg)[i] = static_cast<uint8_t>((i * 2654435761u) >> 24); // hardly compressible
            if (!transport->sendMsg(msg.get(), true))
                return;
            ++sent;
        }
    });
    // The writer is stuck once its count stops moving.
    int last = -1;
    auto stillSince = std::chrono::steady_clock::now();
    const auto deadline = stillSince + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int now = sent.load();
        if (now != last)
        {
            last = now;
            stillSince = std::chrono::steady_clock::now();
        }
        else if (std::chrono::steady_clock::now() - stillSince > std::chrono::milliseconds(300))
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Close comes back (its notification may not get out) and wakes the
    // writer.
    auto closed = std::async(std::launch::async, [&] { transport->close(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    closed.wait();
    writer.join();
}

TEST_F(Tls, AcceptedSocketRunsTheClientHandshake)
{
    LoopbackListener listener;
    struct Case
    {
        const char* name;
        std::string cert, key;
        bool ok;
    };
    const Case cases[] = {
        {"server with a certificate from the CA", certs().serverCert, certs().serverKey, true},
        // The listener does not know a name to check: any name of the CA
        // is accepted, but nothing else.
        {"server certificate for another name", certs().wrongNameCert, certs().wrongNameKey, true},
        {"server certificate from another CA", certs().otherServerCert, certs().otherServerKey, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        zvts::ServerOptions options = tlsServer(c.cert, c.key);
        options.listen = false;
        zvts::TestServer server(options);
        server.setDefaultHandler([](zvts::Session& session, const zvts::Message& message) { session.send(message); });
        auto session = server.connectOut(listener.port());
        ASSERT_TRUE(session);
        uint16_t peerPort = 0;
        const int fd = listener.accept(&peerPort);
        ASSERT_NE(fd, -1);

        LogCapture log;
        TCPTransport transport(fd, &app, "127.0.0.1", peerPort, true, quick());
        transport.setConnection(nullptr, &flags);
        EXPECT_FALSE(transport.needsConnect());
        EXPECT_EQ(transport.setupOk(), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(transport.setupError(), wxString());
            ASSERT_TRUE(transport.sendMsg(allocMsg(MsgType::ClientPing, 0).get(), false));
            MsgPtr echo = transport.readMsg();
            ASSERT_TRUE(echo);
            EXPECT_EQ(+echo->type, 10);
            EXPECT_EQ(addressToString(&transport), "127.0.0.1");
        }
        else
        {
            const wxString expected =
                wxString::Format("Reverse SSL Error -0x%04x during SSL handshake when connecting to 127.0.0.1:%u, %s",
                                 tlsErrorMagnitude(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED), peerPort,
                                 tlsErrorText(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED));
            EXPECT_EQ(transport.setupError(), expected);
            // Its listener logs it, at the rate it allows.
            EXPECT_FALSE(log.contains("Reverse SSL Error"));
            EXPECT_EQ(transport.readMsg(), nullptr);
        }
        transport.close();
        transport.freeSSL();
    }
}
