// The driver core: message table and forwarding, re-typing for older
// servers, local device ids, the work list, the message trace, and the bus
// handlers of the driver's lifecycle. The driver is not started here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/usbip/FakeServerLink.h"
#include "tests/usbip/TestEnvironment.h"
#include "usbip/LinuxClientDriver.h"
#include "usbip/TransferMessages.h"

namespace {

// Gives the tests a driver that takes its kernel from treeKernel() and makes addBoundDevice
// callable, so a test can record a device without running an attach.
class TestDriver : public LinuxClientDriver
{
public:
    TestDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
               std::shared_ptr<DeviceRecordFinder> deviceRecords)
        : LinuxClientDriver(application, std::move(serverLink), std::move(deviceRecords), usbiptest::treeKernel())
    {
    }
    using ClientDriver::addBoundDevice;
};

// Builds a message whose content follows from its arguments: the tag is 0x1000 plus the type and
// payload byte i is 0x30 + i, cut to eight bits. A test can therefore work out what should arrive
// without keeping a copy.
MsgPtr message(uint8_t type, uint32_t address = 7, uint32_t payloadLength = 16)
{
    MsgPtr m = allocMsg(static_cast<MsgType>(type), payloadLength);
    m->address = address;
    // The tag remembers the type the message was built with. Type 50 gets tag 0x1032, which still
    // identifies it after the driver has sent it on as type 26.
    m->tag = 0x1000u + type;
    for (uint32_t i = 0; i < payloadLength; ++i)
        msgPayload(m)[i] = static_cast<uint8_t>(0x30 + i);
    return m;
}

struct DriverCore : ::testing::Test
{
    void SetUp() override
    {
        server = std::make_shared<usbiptest::FakeServerLink>();
        // Connection 1 speaks version 3.7.0, for which types 36, 50 and 51 are not re-typed. The
        // table test relies on this: from 3.8.0 on, type 36 would arrive as 77.
        server->addConnection(1, 3, 7, 0);
        driver = std::make_unique<TestDriver>(&app, server, nullptr);
    }
    void TearDown() override
    {
        // The driver goes first, while the link it was given is still running; only then is the
        // link stopped.
        driver.reset();
        server->stop();
    }
    // Everything queued on the work list so far (the driver is not started,
    // so nothing else takes from it).
    std::vector<DriverWorkItem> drainWorkList()
    {
        // Taking from the work list blocks when it is empty, so a marker is queued behind the
        // existing items to end the loop.
        MsgPtr sentinel = allocMsg(MsgType::StopDriver, 0);
        // The address is noted before the message is moved into the queue. It is only compared,
        // and the queue keeps the marker alive until it is taken, so no other message can have the
        // same address meanwhile.
        const MsgHeader* const mark = sentinel.get();
        driver->queueDriverWork(std::move(sentinel), -7);
        std::vector<DriverWorkItem> items;
        for (;;)
        {
            DriverWorkItem item = driver->driverTxBlockingTake();
            // The marker is recognised by identity, not by type, so a StopDriver queued by the
            // driver itself would still be returned as an item.
            if (item.message.get() == mark)
                return items;
            items.push_back(std::move(item));
        }
    }

    zvtest::FakeApplication app;
    std::shared_ptr<usbiptest::FakeServerLink> server;
    std::unique_ptr<TestDriver> driver;
};

TEST_F(DriverCore, MessageTableForwardsAnswersOrDropsEveryType)
{
    // Types that must reach the server. The types in the next set are handled inside the driver,
    // and the remaining 237 must each be reported as having no handler.
    const std::set<uint8_t> forwarded = {13, 18, 20, 22, 26, 28, 30, 33, 35, 36, 50, 51, 59, 70, 72, 74};
    const std::set<uint8_t> local = {4, 6, 53};
    usbiptest::LogCapture log;
    for (int type = 0; type < 256; ++type)
        driver->handleDriverRxMsg(message(static_cast<uint8_t>(type)), 1);

    std::vector<uint8_t> arrived;
    for (const auto& r : server->received())
        arrived.push_back(r.type);
    EXPECT_EQ(std::set<uint8_t>(arrived.begin(), arrived.end()), forwarded);
    // The set comparison above hides duplicates; comparing the counts shows that each type was
    // sent just once.
    EXPECT_EQ(arrived.size(), forwarded.size());
    const auto records = log.lines();
    for (int type = 0; type < 256; ++type)
    {
        const bool handled = forwarded.count(type) || local.count(type);
        const std::string line = "ClientDriver no handler function for msg " + std::to_string(type);
        const auto n = std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.text == line; });
        EXPECT_EQ(n, handled ? 0 : 1) << type;
    }
    // This counts warnings of any text, so it also fails if a forwarded or locally handled type
    // logs a warning of its own: 256 - 16 - 3 = 237.
    EXPECT_EQ(log.countAt(wxLOG_Warning), 256u - forwarded.size() - local.size());
    // None of the 256 messages, including the locally handled ones, may leave an answer on the
    // work list.
    EXPECT_TRUE(drainWorkList().empty());
}

TEST_F(DriverCore, ForwardedMessagesAreHandedOnUnchanged)
{
    driver->handleDriverRxMsg(message(18, 9, 40), 1);
    const auto received = server->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].connectionId, 1);
    EXPECT_EQ(received[0].tag, 0x1000u + 18);
    EXPECT_EQ(received[0].address, 9u);
    ASSERT_EQ(received[0].payload.size(), 40u);
    EXPECT_EQ(received[0].payload[39], 0x30 + 39);
}

TEST_F(DriverCore, RetypingForOlderServers)
{
    // The rows sit on both sides of each version limit. Type 36 becomes 77 from 3.8.0 on, and type
    // 51 becomes 22 up to 1.8.7. Type 50 is not a plain "older than" case: 1.8.1 and 0.8.0 get 26,
    // but 1.7.5 keeps 50.
    const struct
    {
        uint8_t type;
        uint8_t major, minor, revision;
        uint8_t sent;
    } rows[] = {
        {36, 3, 8, 0, 77}, {36, 4, 0, 0, 77}, {36, 3, 7, 9, 36}, {36, 2, 9, 9, 36},
        {50, 1, 8, 1, 26}, {50, 0, 8, 0, 26}, {50, 1, 8, 2, 50}, {50, 1, 9, 0, 50}, {50, 1, 7, 5, 50},
        {51, 1, 8, 7, 22}, {51, 1, 7, 5, 22}, {51, 1, 8, 8, 51}, {51, 2, 0, 0, 51},
    };
    // Each row gets a connection of its own, 10 to 22, so no version carries over from the row
    // before and connection 1 of the fixture stays untouched.
    uint16_t connection = 10;
    for (const auto& row : rows)
    {
        server->addConnection(connection, row.major, row.minor, row.revision);
        MsgPtr m = message(row.type, 5, 29);
        const auto* bytes = reinterpret_cast<const uint8_t*>(m.get());
        // The bytes are copied now because the message is moved into the driver on the next line.
        std::vector<uint8_t> before(bytes, bytes + msgSize(m));
        driver->handleDriverRxMsg(std::move(m), connection);
        const auto received = server->received();
        ASSERT_FALSE(received.empty());
        const auto& r = received.back();
        // The list holds the messages of all rows so far. If this row's message were dropped, the
        // last entry would belong to the previous row, and its connection id would give that away.
        EXPECT_EQ(r.connectionId, connection);
        EXPECT_EQ(r.type, row.sent) << int(row.type) << " to " << int(row.major) << "." << int(row.minor) << "."
                                    << int(row.revision);
        EXPECT_EQ(r.tag, 0x1000u + row.type);
        // The payload starts after the 33 header bytes, so the 29 bytes behind them must come
        // through re-typing unchanged.
        EXPECT_EQ(r.payload, std::vector<uint8_t>(before.begin() + 33, before.end()));
        ++connection;
    }
}

TEST_F(DriverCore, TrafficOfAGoneConnectionIsDroppedSilently)
{
    usbiptest::LogCapture log;
    // Includes the types whose outgoing form depends on the server version, so looking up the
    // version of an unknown connection must also end quietly.
    for (uint8_t type : {13, 18, 36, 50, 51})
        driver->handleDriverRxMsg(message(type), 99);
    EXPECT_TRUE(server->received().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DriverCore, FunctionSuspendIsAnsweredLocally)
{
    // A SET_FEATURE request to an interface with feature 0, FUNCTION_SUSPEND. The fifth byte
    // selects interface 0 and the sixth holds the suspend options.
    const uint8_t suspend[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    MsgPtr request = transfer::buildCtrlTransfer(0x55, 7, 0, suspend, nullptr, 0);
    // A recognisable pattern in the context shows below that the answer carries the request's
    // context back.
    std::memset(request->context, 0x5a, sizeof(request->context));
    driver->handleDriverRxMsg(std::move(request), 1);
    EXPECT_TRUE(server->received().empty());
    const auto items = drainWorkList();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].connectionId, 1);
    EXPECT_EQ(uint32_t(items[0].message->type), 14u);
    EXPECT_EQ(uint32_t(items[0].message->tag), 0x55u);
    EXPECT_EQ(uint32_t(items[0].message->address), 7u);
    EXPECT_EQ(items[0].message->context[15], 0x5a);
    // The answer is the 33-byte header plus 16 bytes, with no transfer data behind them.
    EXPECT_EQ(msgSize(items[0].message), 49u);

    // Other interfaces, options or request types go to the server.
    const uint8_t others[][8] = {{0x01, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00},
                                 {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}};
    // Each of these differs from the suspend request in a single byte: the interface, the options,
    // or the recipient in the request type.
    for (const auto& setup : others)
        driver->handleDriverRxMsg(transfer::buildCtrlTransfer(0x56, 7, 0, setup, nullptr, 0), 1);
    // Three, not four: the suspend request above was not sent on in addition to being answered.
    EXPECT_EQ(server->count(MsgType::CtrlTransfer), 3u);
    EXPECT_TRUE(drainWorkList().empty());
}

TEST_F(DriverCore, LocalDeviceIds)
{
    usbiptest::LogCapture log;
    // 251 pairs get 4 .. 254, spread over two connections.
    for (uint32_t i = 0; i < 251; ++i)
        EXPECT_EQ(driver->compressAddress(100 + i, i < 100 ? 1 : 2), 4 + i);
    // Asking again for a known pair returns its existing id, even with the table full. The last
    // pair was i = 250, address 350, and got 4 + 250 = 254.
    EXPECT_EQ(driver->compressAddress(100, 1), 4);
    EXPECT_EQ(driver->compressAddress(350, 2), 254);
    EXPECT_FALSE(log.contains("out of addresses"));

    // The 252nd is refused.
    EXPECT_EQ(driver->compressAddress(5000, 3), 0);
    // Id 0 means refusal and is logged once as an error; the repeated lookups before it logged
    // nothing of the kind.
    EXPECT_EQ(log.count("Internal error, out of addresses!"), 1u);
    EXPECT_EQ(log.countAt(wxLOG_Error), 1u);

    uint32_t address = 0;
    uint16_t connection = 0;
    // Slot 104 was given out at i = 100, so it belongs to address 100 + 100 = 200, the first one
    // on connection 2. The bits above the low byte are ignored.
    ASSERT_TRUE(driver->localDeviceSlot(0x00010000u | 104, &address, &connection)); // low byte names the slot
    EXPECT_EQ(address, 200u);
    EXPECT_EQ(connection, 2);
    // 3 and 255 lie just outside the range of ids, 4 to 254.
    EXPECT_FALSE(driver->localDeviceSlot(3, &address, &connection));
    EXPECT_FALSE(driver->localDeviceSlot(255, &address, &connection));

    // Connection 1 closes: its ids (4 .. 103) are free again, lowest first.
    driver->freeLocalDeviceIds(1);
    EXPECT_FALSE(driver->localDeviceSlot(4, &address, &connection));
    EXPECT_EQ(driver->compressAddress(6000, 3), 4);
    EXPECT_EQ(driver->compressAddress(6001, 3), 5);
    // A pair stored after free slots is still found, not stored twice.
    EXPECT_EQ(driver->compressAddress(250, 2), 154);
    // Slot 6 is still the lowest free one, which shows that the lookup of address 250 (i = 150, id
    // 154) did not use up a slot.
    EXPECT_EQ(driver->compressAddress(6002, 3), 6);
}

TEST_F(DriverCore, WorkListKeepsQueueingOrder)
{
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    // The producer's number travels as the connection id, so the reader can tell whose item it has
    // taken.
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([this, p] {
            for (int i = 0; i < kEach; ++i)
            {
                MsgPtr m = allocMsg(MsgType::BulkIntTransferAck, 0);
                m->tag = static_cast<uint32_t>(i);
                driver->queueDriverWork(std::move(m), p);
            }
        });
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n)
    {
        DriverWorkItem item = driver->driverTxBlockingTake();
        ASSERT_TRUE(item.message);
        // Order is checked per producer only. Items of different threads may interleave freely,
        // but each thread's tags must come out as 0, 1, 2 and so on.
        EXPECT_EQ(uint32_t(item.message->tag), static_cast<uint32_t>(next[item.connectionId]++));
    }
    for (auto& t : producers)
        t.join();
    // An item without a message is queued and delivered like any other, not skipped.
    driver->queueDriverWork(nullptr, 0);
    EXPECT_FALSE(driver->driverTxBlockingTake().message);
}

TEST_F(DriverCore, MessageTrace)
{
    {
        usbiptest::LogCapture log;
        app.traceMessages = true;
        driver->handleDriverRxMsg(message(18, 7), 1);
        driver->handleDriverRxMsg(message(6, 3), 1); // dropped, still traced
        driver->handleDriverRxMsg(message(200, 7), 1);
        app.traceMessages = false;
        driver->handleDriverRxMsg(message(18, 8), 1);
        const auto records = log.lines();
        // Three records for four messages: the unknown type 200 gives only its warning and no
        // trace line, and the last message came after tracing was switched off.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].text, "d->u:18 07");
        EXPECT_EQ(records[0].level, wxLOG_Message);
        EXPECT_EQ(records[1].text, "d->u:06 03");
        EXPECT_EQ(records[2].text, "ClientDriver no handler function for msg 200");
    }
}

TEST_F(DriverCore, HubLoginAckSetsTheDriverVersion)
{
    usbiptest::LogCapture log;
    // 255 is the value before any login answer has arrived.
    EXPECT_EQ(driver->getDriverVersion(), 255);
    MsgPtr m = message(4, 0, 2);
    // The version is the second payload byte, which is why the one-byte message further down
    // cannot change it.
    msgPayload(m)[1] = 9;
    driver->handleDriverRxMsg(std::move(m), 1);
    EXPECT_EQ(driver->getDriverVersion(), 9);
    EXPECT_TRUE(log.contains("Connected to the Zorvane Client Driver (Version 9)"));
    // Too short to hold the version: nothing changes.
    driver->handleDriverRxMsg(message(4, 0, 1), 1);
    EXPECT_EQ(driver->getDriverVersion(), 9);
}

void postState(uint16_t connectionId, int32_t state)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    bus::postPayload(EventId::ConnectionStateChanged, event);
}

TEST_F(DriverCore, ClosedConnectionDetachesItsDevicesThenFreesItsIds)
{
    driver->addBoundDevice(10, 1, 0);
    driver->addBoundDevice(11, 1, 1);
    driver->addBoundDevice(12, 2, 2);
    // Same address and connection as the line before; a different last argument does not make it a
    // second device.
    driver->addBoundDevice(12, 2, 5); // recorded once
    EXPECT_EQ(driver->attachedDeviceCount(), 3u);

    // Older than the driver's handler: sees the event only when it is passed on.
    driver.reset();
    // The recorder has to be bound before the new driver exists. That is why the first driver is
    // destroyed and its devices are recorded again below.
    zvtest::BusRecorder after({EventId::ConnectionStateChanged});
    driver = std::make_unique<TestDriver>(&app, server, nullptr);
    driver->addBoundDevice(10, 1, 0);
    driver->addBoundDevice(11, 1, 1);
    driver->addBoundDevice(12, 2, 2);

    postState(1, ConnectionStatus::Closed);
    // Once the recorder has seen the event, the driver's handler has already run, so the work list
    // is complete.
    ASSERT_TRUE(after.waitFor(EventId::ConnectionStateChanged));
    auto items = drainWorkList();
    ASSERT_EQ(items.size(), 3u);
    std::set<uint32_t> unbound;
    // The two detached devices may come in either order, so their addresses are collected in a
    // set.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(uint32_t(items[i].message->type), 7u);
        EXPECT_EQ(items[i].connectionId, 1);
        EXPECT_EQ(uint32_t(items[i].message->payloadLength), 0u);
        unbound.insert(uint32_t(items[i].message->address));
    }
    EXPECT_EQ(unbound, (std::set<uint32_t>{10, 11}));
    // The ConnectionClosed message must come last, behind the detach messages, because the
    // connection's local ids may be freed only after its devices are gone. Its address field
    // carries the connection id.
    EXPECT_EQ(uint32_t(items[2].message->type), 38u);
    EXPECT_EQ(uint32_t(items[2].message->address), 1u);
    EXPECT_EQ(items[2].connectionId, 1);
    EXPECT_EQ(driver->attachedDeviceCount(), 1u);

    // A connection without devices still gets its ConnectionClosed.
    postState(5, ConnectionStatus::Closed);
    // The second argument is the total number of events seen so far, not the number of new ones.
    ASSERT_TRUE(after.waitFor(EventId::ConnectionStateChanged, 2));
    items = drainWorkList();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(uint32_t(items[0].message->type), 38u);
}

TEST_F(DriverCore, OtherStatesAndOtherPayloadsAreOnlyPassedOn)
{
    driver.reset();
    zvtest::BusRecorder after({EventId::ConnectionStateChanged});
    driver = std::make_unique<TestDriver>(&app, server, nullptr);
    driver->addBoundDevice(10, 1, 0);
    size_t n = 0;
    for (int32_t state : {1, 3, 4, -2})
    {
        postState(1, state);
        ASSERT_TRUE(after.waitFor(EventId::ConnectionStateChanged, ++n));
    }
    // The right event id with a payload of another type: the handler must check what it was given
    // before reading a state from it.
    bus::postPayload(EventId::ConnectionStateChanged, MessageBoxEvent("not a connection", 0));
    ASSERT_TRUE(after.waitFor(EventId::ConnectionStateChanged, ++n));
    EXPECT_TRUE(drainWorkList().empty());
    EXPECT_EQ(driver->attachedDeviceCount(), 1u);
}

TEST_F(DriverCore, HandlersAreBoundOnceAndGoneAfterShutdown)
{
    zvtest::BusRecorder chain({EventId::ShutdownConnectionManager});
    postState(1, ConnectionStatus::Closed);
    // The driver's handler runs when the event is delivered, so pending events are pumped before
    // the list is read.
    zvtest::pumpIdle();
    const auto items = drainWorkList();
    EXPECT_EQ(items.size(), 1u); // one ConnectionClosed, not two

    bus::post(EventId::ShutdownClientDriver);
    // The driver answers its own shutdown request by posting the next step of the chain, which
    // also shows that its handler has finished.
    ASSERT_TRUE(chain.waitFor(EventId::ShutdownConnectionManager));
    // Unbound: a closed connection no longer reaches the driver, a second
    // shutdown request neither.
    postState(1, ConnectionStatus::Closed);
    bus::post(EventId::ShutdownClientDriver);
    zvtest::pumpIdle();
    EXPECT_TRUE(drainWorkList().empty());
    // The second request brought no further event, so the shutdown handler was unbound as well.
    EXPECT_EQ(chain.count(EventId::ShutdownConnectionManager), 1u);
}

TEST_F(DriverCore, DestroyedDriverLeavesNoHandlerBehind)
{
    driver.reset();
    zvtest::BusRecorder recorder({EventId::ConnectionStateChanged, EventId::ShutdownClientDriver});
    postState(1, ConnectionStatus::Closed);
    bus::post(EventId::ShutdownClientDriver);
    // This event was posted last. When it has arrived, the state change before it has been
    // delivered too, and the count below is final.
    EXPECT_TRUE(recorder.waitFor(EventId::ShutdownClientDriver));
    EXPECT_EQ(recorder.count(EventId::ConnectionStateChanged), 1u);
}

TEST(ClientDriverText, FailureMessageNamesTheProgramTwice)
{
    // The whole text is compared, including the blank line between its two parts, so a change of
    // wording has to be made here as well.
    EXPECT_EQ(clientDriverFailureMessage(),
              "The Zorvane Client drivers could not be loaded.\n\nTry rebooting your machine and running Zorvane "
              "Client again.");
}

} // namespace
