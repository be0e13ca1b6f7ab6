// A server connection whose transport is the rendezvous link: it binds to a
// scripted server over the plain and the TLS link, and a close that comes
// while the link is still being connected ends the connection at once.

#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "tests/rendalo/LinkFixture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/HubScript.h"

using namespace rdvtest;

namespace {

constexpr uint16_t kConnectionId = 41;

struct Reports
{
    zvtest::BusRecorder recorder{{EventId::ConnectionStateChanged}};

    bool waitFor(int state, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return zvtest::pumpUntil(
            [&] {
                for (const auto& record : recorder.records())
                {
                    ConnectionEvent report;
                    if (bus::readPayload(*record.event, report) && report.connectionId == kConnectionId &&
                        report.state == state)
                        return true;
                }
                return false;
            },
            timeout);
    }
};

DriverLookup noDriver()
{
    return []() -> DriverSink* { return nullptr; };
}

} // namespace

TEST(ConnectionOverRendalo, BindsOverThePlainAndTheTlsLink)
{
    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zvtest::FakeApplication app;
        zvts::ServerOptions options;
        options.listen = false;
        if (tls)
        {
            options.tls = true;
            options.tlsOptions.certFile = zvts::Certificates::get().serverCert;
            options.tlsOptions.keyFile = zvts::Certificates::get().serverKey;
            app.set("/General/SSLCAFile", wxString::FromUTF8(zvts::Certificates::get().caCert.c_str()));
        }
        zvts::TestServer server(options);
        zvts::installHubScript(server, zvts::HubScript{});
        const int client = openLoopbackUdp();
        zvts::UdpLinkPeer::Options link;
        link.client = addressOf(client);
        // The server waits; this side connects.
        link.connect = false;
        const auto linked = server.serveLink(-1, link);

        Reports reports;
        auto* transport =
            new RendaloTransport(&app, "127.0.0.1", ntohs(linked.link->address().sin_port), tls,
                                 pathTo(client, linked.link->address(), false));
        auto connection = std::make_unique<Connection>(kConnectionId, "rendalo", transport, &app, noDriver());
        EXPECT_TRUE(reports.waitFor(ConnectionStatus::Started | ConnectionStatus::Bound));
        EXPECT_EQ(linked.session->isTls(), tls);
        EXPECT_EQ(addressToString(transport), "127.0.0.1");

        bus::postInt(EventId::CloseConnection, kConnectionId);
        EXPECT_TRUE(reports.waitFor(ConnectionStatus::Closed));
        connection.reset();
        zvtest::pumpIdle();
        EXPECT_FALSE(portInUse(link.client)) << "the closed connection's link closed its socket";
    }
}

TEST(ConnectionOverRendalo, CloseWhileTheLinkIsConnectingEndsAtOnce)
{
    zvtest::FakeApplication app;
    zvtest::LogCapture log;
    const int silent = openLoopbackUdp();
    const int client = openLoopbackUdp();
    const sockaddr_in clientAddress = addressOf(client);
    Reports reports;
    // The program's own connect time-out of 3 s, in client mode: nobody
    // ever connects.
    auto* transport = new RendaloTransport(&app, "127.0.0.1", 1, false, pathTo(client, addressOf(silent), true));
    auto connection = std::make_unique<Connection>(kConnectionId, "rendalo", transport, &app, noDriver());
    ASSERT_TRUE(reports.waitFor(ConnectionStatus::Connecting));
    const auto start = Clock::now();
    bus::postInt(EventId::CloseConnection, kConnectionId);
    EXPECT_TRUE(reports.waitFor(ConnectionStatus::Closed));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_FALSE(log.contains("timed out"));
    EXPECT_FALSE(portInUse(clientAddress));
    connection.reset();
    zvtest::pumpIdle();
    ::close(silent);
}
