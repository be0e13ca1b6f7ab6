// A server connection whose transport is the rendezvous link: it binds to a
// scripted server over the plain and the TLS link, a close that comes while
// the link is still being connected ends the connection at once, and a
// consumer that stalls holds the server back.

#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "connection/ReceiveCredit.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "tests/rendalo/LinkFixture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StallingDriver.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TransferCodec.h"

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

// A server that only serves the link, with TLS over it when `tls`; the
// client's settings then name the test CA.
zvts::ServerOptions linkServerOptions(bool tls, zvtest::FakeApplication& app)
{
    zvts::ServerOptions options;
    options.listen = false;
    if (tls)
    {
        options.tls = true;
        options.tlsOptions.certFile = zvts::Certificates::get().serverCert;
        options.tlsOptions.keyFile = zvts::Certificates::get().serverKey;
        app.set("/General/SSLCAFile", wxString::FromUTF8(zvts::Certificates::get().caCert.c_str()));
    }
    return options;
}

} // namespace

TEST(ConnectionOverRendalo, BindsOverThePlainAndTheTlsLink)
{
    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zvtest::FakeApplication app;
        zvts::TestServer server(linkServerOptions(tls, app));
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

// A server that sends faster than the local side consumes, over the plain
// and the TLS link: the connection stops reading once a few MiB wait to be
// consumed, and once the consumer resumes every reply arrives in order.
TEST(ConnectionOverRendalo, ReceiveStopsWhileTheConsumerStalls)
{
    constexpr uint32_t kReplyLength = 65536;
    constexpr uint32_t kReplies = 128;
    constexpr size_t kLargestReply = kMsgHeaderSize + 4 + kReplyLength;
    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zvtest::FakeApplication app;
        zvts::TestServer server(linkServerOptions(tls, app));
        zvts::installHubScript(server, zvts::HubScript{});
        const int client = openLoopbackUdp();
        zvts::UdpLinkPeer::Options link;
        link.client = addressOf(client);
        link.connect = false;
        const auto linked = server.serveLink(-1, link);

        Reports reports;
        zvtest::StallingDriver driver(zvtest::StallingDriver::Mode::Hold);
        auto* transport = new RendaloTransport(&app, "127.0.0.1", ntohs(linked.link->address().sin_port), tls,
                                               pathTo(client, linked.link->address(), false));
        auto connection = std::make_unique<Connection>(kConnectionId, "rendalo", transport, &app, driver.lookup());
        ASSERT_TRUE(reports.waitFor(ConnectionStatus::Started | ConnectionStatus::Bound));

        for (uint32_t tag = 0; tag < kReplies; ++tag)
            linked.session->send(zvts::makeMessage(zvts::kBulkIntTransferAck,
                                                   zvtest::StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
        // A reader that waits for room has reached the bound; with the
        // replies kept, only a freed ping makes room again, so what the
        // driver holds stays within the bound and one message.
        const ReceiveCredit& credit = connection->receiveCredit();
        ASSERT_TRUE(zvtest::pumpUntil([&] { return credit.waitingForRoom() || driver.taken() == kReplies; },
                                      std::chrono::seconds(60)))
            << driver.taken() << " replies taken, " << credit.outstanding() << " bytes outstanding";
        EXPECT_LT(driver.taken(), kReplies) << "the client took in all " << kReplies << " replies";
        EXPECT_LE(driver.heldBytes(), credit.bound() + kLargestReply);

        driver.release();
        EXPECT_TRUE(zvtest::pumpUntil([&] { return driver.taken() == kReplies; }, std::chrono::seconds(60)))
            << driver.taken() << " of " << kReplies << " replies arrived";
        EXPECT_TRUE(driver.problems().empty()) << ::testing::PrintToString(driver.problems());

        bus::postInt(EventId::CloseConnection, kConnectionId);
        EXPECT_TRUE(reports.waitFor(ConnectionStatus::Closed));
        connection.reset();
        zvtest::pumpIdle();
    }
}
