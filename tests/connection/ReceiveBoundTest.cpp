// A server that sends faster than the local side consumes: the connection
// reads no further once a few MiB wait to be consumed, so the server is held
// back by TCP instead of filling the client; nothing is lost and the order
// stays. Requests, pings and the close go on meanwhile, and a connection
// whose consumer is slow is not taken for a dead one.

#include <gtest/gtest.h>

#include "connection/ReceiveCredit.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "tests/connection/HubConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StallingDriver.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TransferCodec.h"

using namespace zvtest;

namespace {

constexpr uint32_t kReplyLength = 65536;
constexpr size_t kLargestReply = kMsgHeaderSize + 4 + kReplyLength;

size_t serverGot(HubConnection& hub, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : hub.server.log().messages())
        n += entry.message.type == type;
    return n;
}

enum class Then
{
    Resume,          // the consumer resumes: everything arrives in order
    OutlastPings,    // it stays stalled past the ping time-out, then resumes
    RequestAndClose, // a request goes out and the connection closes meanwhile
};

struct Case
{
    const char* name;
    bool tls;
    StallingDriver::Mode mode;
    size_t replies; // of kReplyLength bytes each
    Then then;
};

} // namespace

TEST(ReceiveBound, ServerIsHeldBackWhileTheConsumerStalls)
{
    const std::vector<Case> cases = {
        {"client driver keeps the replies", false, StallingDriver::Mode::Hold, 1024, Then::Resume},
        {"protocol handler worker stalls", false, StallingDriver::Mode::Block, 1024, Then::Resume},
        {"client driver keeps the replies, TLS", true, StallingDriver::Mode::Hold, 1024, Then::Resume},
        {"stalled past the ping time-out", false, StallingDriver::Mode::Hold, 256, Then::OutlastPings},
        {"request and close while held back", false, StallingDriver::Mode::Hold, 256, Then::RequestAndClose},
    };
    const zvts::Certificates& certs = zvts::Certificates::get();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StallingDriver driver(c.mode);
        HubConnection::Options options;
        options.driverLookup = driver.lookup();
        options.tls = c.tls;
        options.script.answerUse = false;
        if (c.tls)
        {
            options.server.tls = true;
            options.server.tlsOptions.certFile = certs.serverCert;
            options.server.tlsOptions.keyFile = certs.serverKey;
        }
        options.configure = [&](FakeApplication& app) {
            if (c.tls)
                app.set("/General/SSLCAFile", wxString::FromUTF8(certs.caCert.c_str()));
            if (c.then == Then::OutlastPings)
            {
                // Long enough that a loaded machine's reader is held back
                // before the time-out could end the connection.
                app.set("/Transport/PingInterval", "1");
                app.set("/Transport/PingTimeout", "5");
            }
        };
        HubConnection hub(options);
        ASSERT_TRUE(hub.waitBound());
        auto session = hub.session();
        ASSERT_TRUE(session);

        // A stalled worker: the bind reply to the client's use request goes
        // to the driver from the protocol handler's worker, and the replies
        // queue up behind it.
        if (c.mode == StallingDriver::Mode::Block)
        {
            QualifiedAddressPayload use;
            use.address = 1;
            use.connectionId = hub.options.connectionId;
            bus::postPayload(EventId::PerformUseDevice, use);
            ASSERT_TRUE(pumpUntil([&] { return serverGot(hub, zvts::kUseDevice) == 1; }));
            session->send(zvts::bindAckMessage(1, 1, 65558));
        }
        for (uint32_t tag = 0; tag < c.replies; ++tag)
            session->send(
                zvts::makeMessage(zvts::kBulkIntTransferAck, StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
        // A reader that waits for room has reached the bound, and while the
        // consumer stalls it stays there.
        const ReceiveCredit& credit = hub.connection->receiveCredit();
        EXPECT_TRUE(
            pumpUntil([&] { return credit.waitingForRoom() || driver.taken() == c.replies; }, std::chrono::seconds(60)))
            << driver.taken() << " replies taken, " << credit.outstanding() << " bytes outstanding";
        EXPECT_LT(driver.taken(), c.replies) << "the client took in all " << c.replies << " replies";
        EXPECT_LE(credit.outstanding(), credit.bound() + kLargestReply);
        if (c.mode == StallingDriver::Mode::Hold)
        {
            EXPECT_LE(driver.heldBytes(), credit.bound() + kLargestReply);
        }
        if (c.replies * kReplyLength > 48u * 1024 * 1024) // beyond what socket buffers hold
        {
            EXPECT_GT(session->unsentBytes(), 0u) << "the server could send everything";
        }

        if (c.then == Then::OutlastPings)
        {
            // Seven more pings: the ping thread has looked at the silence
            // for longer than the time-out, all the while the replies wait.
            const size_t pings = serverGot(hub, zvts::kClientPing);
            EXPECT_TRUE(pumpUntil(
                [&] {
                    return serverGot(hub, zvts::kClientPing) >= pings + 7 ||
                           hub.connection->getState() == ConnectionStatus::Closed;
                },
                std::chrono::seconds(60)));
            EXPECT_FALSE(log.contains("Server ping timeout"));
        }
        if (c.then == Then::RequestAndClose)
        {
            // Requests still leave (the transmit side is not held back),
            // and the close wakes the receive thread that waits.
            QualifiedAddressPayload stop;
            stop.address = 1;
            stop.connectionId = hub.options.connectionId;
            bus::postPayload(EventId::PerformStopUsingDevice, stop);
            EXPECT_TRUE(
                pumpUntil([&] { return serverGot(hub, zvts::kStopUsingDevice) == 1; }, std::chrono::seconds(20)));
            EXPECT_TRUE(hub.close());
            // What the driver still holds outlives the connection.
            hub.connection.reset();
            driver.release();
            continue;
        }

        driver.release();
        EXPECT_TRUE(pumpUntil([&] { return driver.taken() == c.replies; }, std::chrono::seconds(60)))
            << driver.taken() << " of " << c.replies << " replies arrived";
        EXPECT_TRUE(driver.problems().empty()) << ::testing::PrintToString(driver.problems());
        EXPECT_TRUE(pumpUntil([&] { return credit.outstanding() == 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(hub.connection->getState(), ConnectionStatus::Started | ConnectionStatus::Bound);
    }
}
