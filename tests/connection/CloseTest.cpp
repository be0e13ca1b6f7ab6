// Closing a connection: a close racing with the first hub information in
// both orders, repeated close requests, closing every connection, and the
// ways a server can go away (reset, orderly close).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "connection/MsgHeader.h"
#include "connection/ProtocolHandler.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "tests/connection/HubConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ChildProcess.h"

using namespace zvtest;

namespace {

std::vector<int> statesOf(const HubConnection& hub)
{
    std::vector<int> states;
    for (const ConnectionEvent& report : hub.reports())
        states.push_back(report.state);
    return states;
}

size_t serverGot(HubConnection& hub, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : hub.server.log().messages())
        n += entry.message.type == type;
    return n;
}

// Posts a use request for the connection and lets the bus run: with no
// protocol handler bound it goes nowhere (a handler left bound to a deleted
// object would be called here).
void useDeviceAfterClose(HubConnection& hub)
{
    QualifiedAddressPayload use;
    use.address = 1;
    use.connectionId = hub.options.connectionId;
    bus::postPayload(EventId::PerformUseDevice, use);
    pumpIdle();
    EXPECT_EQ(serverGot(hub, 25), 0u);
}

HubConnection::Options lateHubInfo()
{
    HubConnection::Options options;
    options.script.answerLogin = false;
    return options;
}

} // namespace

TEST(ConnectionClose, CloseRequestedBeforeTheProtocolHandlerIsCreated)
{
    HubConnection hub(lateHubInfo());
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Started));
    // The close request is queued on the bus right before the request for
    // the protocol handler, so the main thread sees it first.
    hub.connection->setBindHooks([] { bus::postInt(EventId::CloseConnection, 1); }, nullptr);
    hub.session()->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed));
    pumpIdle();

    EXPECT_EQ(statesOf(hub), (std::vector<int>{4, 1, 8}));
    EXPECT_EQ(hub.connection->getProtocolHandler(), nullptr);
    EXPECT_EQ(serverGot(hub, zvts::kHubInfoAck), 0u);
    useDeviceAfterClose(hub);
}

TEST(ConnectionClose, CloseRequestedWhileTheProtocolHandlerIsBeingCreated)
{
    HubConnection hub(lateHubInfo());
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Started));
    // Queued right after the request for the protocol handler: the main
    // thread creates the handler first, then closes.
    hub.connection->setBindHooks(nullptr, [] { bus::postInt(EventId::CloseConnection, 1); });
    hub.session()->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed));
    pumpIdle();

    const std::vector<int> states = statesOf(hub);
    // Bound may or may not be reported before the close takes hold.
    EXPECT_TRUE(states == (std::vector<int>{4, 1, 3, 8}) || states == (std::vector<int>{4, 1, 8}));
    EXPECT_EQ(hub.connection->getProtocolHandler(), nullptr);
    useDeviceAfterClose(hub);
}

TEST(ConnectionClose, OnlyTheFirstCloseRequestCloses)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    bus::postInt(EventId::CloseConnection, 1);
    bus::postInt(EventId::CloseConnection, -1);
    bus::postInt(EventId::CloseConnection, 1);
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed));
    bus::postInt(EventId::CloseConnection, 1);
    pumpIdle(std::chrono::milliseconds(100));
    EXPECT_EQ(statesOf(hub), (std::vector<int>{4, 1, 3, 8}));
    useDeviceAfterClose(hub);
}

// A configuration update handled after the close routine reported Closed
// (it was on its way to the main thread meanwhile) reports the connection
// again: that report must not follow the Closed one, or whoever keeps
// records of connections would take the connection, or a later one with
// its id, for a live one.
TEST(ConnectionClose, NoReportOfTheConnectionFollowsItsClosedReport)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    bus::postInt(EventId::CloseConnection, 1);
    ASSERT_TRUE(pumpUntil([&] { return hub.connection->isCloseRequested(); }));
    // The Closed report is on its way; the update comes after it.
    ASSERT_TRUE(waitUntil([&] { return hub.connection->getState() == ConnectionStatus::Closed; }));
    ServerConfigChangedEvent update;
    update.connectionId = 1;
    update.serverName = "Renamed";
    bus::postPayload(EventId::ServerConfigChanged, update);
    pumpIdle(std::chrono::milliseconds(100));
    const std::vector<int> states = statesOf(hub);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), ConnectionStatus::Closed) << ::testing::PrintToString(states);
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionStatus::Closed), 1);
}

TEST(ConnectionClose, MinusOneClosesEveryConnectionAndOtherIdsNone)
{
    HubConnection first;
    HubConnection::Options secondOptions;
    secondOptions.connectionId = 2;
    HubConnection second(secondOptions);
    ASSERT_TRUE(first.waitBound());
    ASSERT_TRUE(second.waitBound());

    bus::postInt(EventId::CloseConnection, 3);
    pumpIdle(std::chrono::milliseconds(100));
    EXPECT_EQ(first.connection->getState(), 3);
    EXPECT_EQ(second.connection->getState(), 3);

    bus::postInt(EventId::CloseConnection, -1);
    EXPECT_TRUE(first.waitForState(ConnectionStatus::Closed));
    EXPECT_TRUE(second.waitForState(ConnectionStatus::Closed));
}

TEST(ConnectionClose, ServerResetEndsTheConnectionAtTheNextSend)
{
    HubConnection::Options options;
    options.configure = [](FakeApplication& app) { app.set("/Transport/PingInterval", "1"); };
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    hub.session()->reset();
    // Well before the ping time-out (10 s): the reset ends it. The receive
    // side or a send, whichever meets the reset first, says so.
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(8)));
    EXPECT_TRUE(log.contains("Connection 1 remotely disconnected abruptly (rx)") ||
                log.contains("Connection 1 remotely disconnected abruptly (tx"));
    EXPECT_FALSE(log.contains("Server ping timeout"));
}

TEST(ConnectionClose, OrderlyServerCloseEndsAtThePingTimeout)
{
    HubConnection::Options options;
    options.configure = [](FakeApplication& app) {
        app.set("/Transport/PingInterval", "1");
        app.set("/Transport/PingTimeout", "2");
    };
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    hub.session()->finish();
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("Connection 1 remotely disconnected gracefully (rx)"));
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1..."));
}

TEST(ConnectionClose, DeletingAnUnclosedConnectionClosesIt)
{
    HubConnection hub(lateHubInfo());
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Started));
    // A binding waits for the main thread; deleting must not wait for it.
    hub.session()->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(hub.server.log().waitForType(zvts::kClientPing));
    hub.connection.reset();
    pumpIdle();
}

TEST(ConnectionClose, DeletingRightBeforeTheBindingAsksForItsHandler)
{
    HubConnection hub(lateHubInfo());
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Started));
    // The dispatch thread has taken the hub information over and is about
    // to ask the main thread for its protocol handler when the main thread
    // deletes the connection (and joins that thread).
    std::atomic<bool> reached{false};
    Connection* connection = hub.connection.get();
    connection->setBindEntryHook([&] {
        reached = true;
        zvtest::waitUntil([&] { return connection->isCloseRequested(); }, std::chrono::seconds(10));
    });
    hub.session()->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(zvtest::waitUntil([&] { return reached.load(); }));
    hub.connection.reset(); // returns: nothing waits for the main thread
    pumpIdle();
}

TEST(ConnectionClose, AMessageTooBigToSendEndsTheConnectionWithError)
{
    LogCapture log;
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    // 33 + 52,428,768 bytes: one more than a frame may carry. Queued as it
    // is: its pages are never touched, so the test costs the same on a
    // slow or loaded machine.
    hub.connection->queueTx(allocMsg(MsgType::EncryptedRequest, 52428768));
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed));
    EXPECT_TRUE(log.contains("Msg too big (52428801 bytes) to send!"));
    EXPECT_TRUE(hub.reports().back().error);
    EXPECT_FALSE(log.contains("Server ping timeout"));
}

TEST(ConnectionClose, ServerThatStopsReadingIsClosedWhileASendIsBlocked)
{
    HubConnection::Options options;
    options.configure = [](FakeApplication& app) {
        app.set("/Transport/PingInterval", "1");
        app.set("/Transport/PingTimeout", "2");
    };
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    hub.session()->pauseReading(true);
    // Far more than the socket buffers hold, and not compressible: the
    // transmit thread ends up blocked in a send. Queued straight to the
    // connection: copying them through the bus costs seconds under the
    // thread sanitizer on a loaded machine.
    std::vector<uint8_t> noise(4 * 1024 * 1024);
    uint32_t seed = 12345;
    for (uint8_t& byte : noise)
    {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    for (int i = 0; i < 8; ++i)
    {
        MsgPtr msg = allocMsg(MsgType::EncryptedRequest, static_cast<uint32_t>(noise.size()));
        std::memcpy(msgPayload(msg), noise.data(), noise.size());
        hub.connection->queueTx(std::move(msg));
    }
    // A hang guard: the close comes with the ping time-out, 2 s on. Which
    // of the two lines says so depends on which thread looks first: the
    // ping thread, for a server silent that long, or the stalled writes.
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(60)));
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1...") ||
                log.contains("Server write timeout, nothing sent to it was taken for 2 seconds, shutting down "
                             "connection 1..."))
        << ::testing::PrintToString(log.texts());
}
