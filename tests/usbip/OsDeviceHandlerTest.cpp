// The client driver's answers to OS-device reports: the remote device
// attached on the reported vhci_hcd port, on the id after the report's.
#include <gtest/gtest.h>

#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/ConnectionStatus.h"
#include "payloads/OSDeviceAddedPayload.h"
#include "payloads/OsDeviceBoundEventPayload.h"
#include "payloads/StringPayload.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/usbip/FakeDeviceRecords.h"
#include "tests/usbip/FakeServerLink.h"
#include "tests/usbip/TestEnvironment.h"
#include "usbip/LinuxClientDriver.h"

namespace {

using usbiptest::FakeDeviceRecords;

// A driver working on the test tree, with the two device-list methods made public so tests can
// enter and remove attached devices without a real attach.
class TestDriver : public LinuxClientDriver
{
public:
    TestDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
               std::shared_ptr<DeviceRecordFinder> deviceRecords)
        : LinuxClientDriver(application, std::move(serverLink), std::move(deviceRecords), usbiptest::treeKernel())
    {
    }
    using ClientDriver::addBoundDevice;
    using ClientDriver::removeBoundDevice;
};

// Report id first, the id its answer must use second.
const std::vector<std::pair<EventId, EventId>> kReportAndAnswer = {
    {EventId::SerialDeviceAdded, EventId::SerialDeviceBound},
    {EventId::VideoDeviceAdded, EventId::VideoDeviceBound},
    {EventId::OsDeviceAddedA, EventId::OsDeviceBoundA},
    {EventId::OsDeviceAddedB, EventId::OsDeviceBoundB},
    {EventId::OsDeviceAddedC, EventId::OsDeviceBoundC},
    {EventId::SoundCaptureDeviceAdded, EventId::SoundCaptureDeviceBound},
};

// Recorders listen on all six answer ids, so an answer sent on the wrong one is caught as well.
std::vector<EventId> answerIds()
{
    std::vector<EventId> ids;
    for (const auto& p : kReportAndAnswer)
        ids.push_back(p.second);
    return ids;
}

// The port travels as port + 1, which leaves 0 free for "no port": 6 means port 5.
OSDeviceAddedPayload report(const wxString& name, uint16_t portPlusOne)
{
    OSDeviceAddedPayload p;
    p.osDeviceName = name;
    p.controllerPort = portPlusOne;
    return p;
}

// The seed makes the hub fields differ between records: with 20 the container bytes run from 20 to
// 35, the prefix is 120 and the port 220. Seeds above 55 would wrap the port around in its single
// byte.
FakeDeviceRecords::Record record(uint16_t vendor, uint16_t product, const char* serial, uint32_t hub, uint8_t seed)
{
    FakeDeviceRecords::Record r;
    r.idVendor = vendor;
    r.idProduct = product;
    r.deviceSerial = serial;
    r.parentHubAddress = hub;
    for (size_t i = 0; i < r.parentHubContainerID.size(); ++i)
        r.parentHubContainerID[i] = static_cast<uint8_t>(seed + i);
    r.parentHubContainerIDPrefix = static_cast<uint8_t>(seed + 100);
    r.parentHubPort = static_cast<uint8_t>(seed + 200);
    return r;
}

struct OsDeviceHandler : ::testing::Test
{
    // Note the argument orders: a record is added by connection and then address, a bound device
    // by address, connection and port. Device 9 on connection 2 thus appears as (2, 9) and as (9,
    // 2, 5).
    void SetUp() override
    {
        server = std::make_shared<usbiptest::FakeServerLink>();
        server->addConnection(1);
        server->addConnection(2);
        records = std::make_shared<FakeDeviceRecords>();
        records->add(1, 7, record(0x1234, 0x5678, "SER-7", 0x11, 10));
        records->add(2, 9, record(0x2341, 0x0043, "SER-9", 0x22, 20));
        driver = std::make_unique<TestDriver>(&app, server, records);
        driver->addBoundDevice(7, 1, 2); // port 2: reported as 3
        driver->addBoundDevice(9, 2, 5); // port 5: reported as 6
    }
    void TearDown() override
    {
        // The driver goes first, while the server link it uses is still running. Tests that have
        // already destroyed it lose nothing by this second reset.
        driver.reset();
        server->stop();
    }

    // Every report posted so far is handled and every answer to it too.
    void settle()
    {
        // Relies on events being delivered in the order they were posted. When the first marker
        // arrives, the earlier reports have been handled, but their answers may be queued behind
        // it. The second marker is posted after those answers, so its arrival means they have been
        // delivered too.
        zvtest::BusRecorder marker({EventId::StatusMessage});
        bus::postString(EventId::StatusMessage, "reports handled");
        ASSERT_TRUE(marker.waitFor(EventId::StatusMessage, 1));
        bus::postString(EventId::StatusMessage, "answers handled");
        ASSERT_TRUE(marker.waitFor(EventId::StatusMessage, 2));
    }

    // Declared before the driver, which keeps a pointer to it, so it is destroyed after the
    // driver.
    zvtest::FakeApplication app;
    std::shared_ptr<usbiptest::FakeServerLink> server;
    std::shared_ptr<FakeDeviceRecords> records;
    std::unique_ptr<TestDriver> driver;
};

TEST_F(OsDeviceHandler, EveryReportIdIsAnsweredOnTheNextId)
{
    zvtest::BusRecorder answers(answerIds());
    for (const auto& [reportId, answerId] : kReportAndAnswer)
    {
        SCOPED_TRACE(toInt(reportId));
        // Removes the previous round's answer so that the count of one below applies to this
        // report alone.
        answers.clear();
        bus::postPayload(reportId, report("/dev/ttyACM3", 6));
        ASSERT_TRUE(answers.waitFor(answerId));
        // Waiting for the expected answer is not enough: settling gives a second or misdirected
        // answer time to show up in the count.
        settle();
        const auto all = answers.records();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].id, toInt(reportId) + 1);
        OsDeviceBoundEventPayload bound;
        ASSERT_TRUE(bus::readPayload(*all[0].event, bound));
        EXPECT_EQ(bound.connectionId, 2);
        EXPECT_EQ(bound.address, 9u);
        EXPECT_EQ(bound.idVendor, 0x2341);
        EXPECT_EQ(bound.idProduct, 0x0043);
        EXPECT_EQ(bound.deviceSerial, "SER-9");
        EXPECT_EQ(bound.osDeviceName, "/dev/ttyACM3");
        EXPECT_EQ(bound.serverSerial, "SERVER-2");
        EXPECT_EQ(bound.parentHubAddress, 0x22u);
        EXPECT_EQ(bound.parentHubContainerID[0], 20);
        EXPECT_EQ(bound.parentHubContainerID[15], 35);
        EXPECT_EQ(bound.parentHubContainerIDPrefix, 120);
        EXPECT_EQ(bound.parentHubPort, 220);
    }

    // The other attached device, by its own port.
    answers.clear();
    // Port field 3 is port 2, device 7 on connection 1. Its record was made with seed 10, hence
    // the hub port 210.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 3));
    ASSERT_TRUE(answers.waitFor(EventId::SerialDeviceBound));
    OsDeviceBoundEventPayload bound;
    ASSERT_TRUE(bus::readPayload(*answers.records()[0].event, bound));
    EXPECT_EQ(bound.connectionId, 1);
    EXPECT_EQ(bound.address, 7u);
    EXPECT_EQ(bound.deviceSerial, "SER-7");
    EXPECT_EQ(bound.serverSerial, "SERVER-1");
    EXPECT_EQ(bound.parentHubPort, 210);
}

TEST_F(OsDeviceHandler, NothingIsAnsweredWithoutAKnownAttachedDevice)
{
    zvtest::BusRecorder answers(answerIds());
    // No port, a port without a device, a port past every device.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 0));
    // The value 4 means port 3, which is free between the occupied ports 2 and 5. The value 0xFFFF
    // means port 65534.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 4));
    bus::postPayload(EventId::VideoDeviceAdded, report("/dev/video0 cam usb", 0xFFFF));
    // Events of these ids without their payload (an "EVT" request may post them).
    bus::post(EventId::SerialDeviceAdded);
    // A payload of another type must be turned down like a missing one, not read as a report.
    bus::postPayload(EventId::SoundCaptureDeviceAdded, StringPayload());
    settle();

    // The device's connection is gone from the server side.
    server->removeConnection(2);
    // Port 5 still has its bound device and record. Only the server connection is missing.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 6));
    settle();

    // The application has no record of the device, or no hub data for it.
    driver->addBoundDevice(30, 1, 7);
    // Address 30 is bound on port 7 but was never added to the records. Address 31, below, has a
    // record whose hub data is marked absent.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 8));
    auto noHub = record(1, 2, "NOHUB", 0, 0);
    noHub.hasHubInfo = false;
    records->add(1, 31, noHub);
    driver->addBoundDevice(31, 1, 8);
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 9));
    settle();

    // The device was detached.
    driver->removeBoundDevice(7, 1);
    // This device's record and connection are still there, so only its removal from the bound list
    // can explain the silence.
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 3));
    settle();
    // One check for the whole test: the recorder has been listening since the start, so an answer
    // to any of the cases above would be in it.
    EXPECT_TRUE(answers.records().empty());
}

TEST_F(OsDeviceHandler, ClosedConnectionTakesItsDevicesAlong)
{
    zvtest::BusRecorder answers(answerIds());
    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = ConnectionStatus::Closed;
    // Posted ahead of the two reports, so the driver has dropped connection 1's devices by the
    // time it handles them.
    bus::postPayload(EventId::ConnectionStateChanged, closed);
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 3));
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM1", 6));
    // The second report concerns connection 2 and must still be answered. This shows that the
    // driver is still working and that the first report was really ignored.
    ASSERT_TRUE(answers.waitFor(EventId::SerialDeviceBound));
    settle();
    const auto all = answers.records();
    ASSERT_EQ(all.size(), 1u);
    OsDeviceBoundEventPayload bound;
    ASSERT_TRUE(bus::readPayload(*all[0].event, bound));
    EXPECT_EQ(bound.connectionId, 2);
    EXPECT_EQ(bound.osDeviceName, "/dev/ttyACM1");
    // The unbind work the closed connection queued is the driver's to free.
    driver.reset();
}

TEST_F(OsDeviceHandler, ReportsReachNoDriverAfterItIsGone)
{
    // The server link and records stay in place, so silence can only come from the destroyed
    // driver no longer receiving events.
    driver.reset();
    zvtest::BusRecorder answers(answerIds());
    bus::postPayload(EventId::SerialDeviceAdded, report("/dev/ttyACM0", 3));
    settle();
    EXPECT_TRUE(answers.records().empty());
}

TEST(OsDeviceAnswerIds, OnlyTheSixReportIdsHaveAnAnswer)
{
    int answered = 0;
    // The range has to span all the report ids; the final count of six would fall short if it did
    // not.
    for (int id = 0; id < 160; ++id)
    {
        EventId answer;
        // The answer variable has no starting value, so it may be read only after the function
        // returned true.
        if (!ClientDriver::osDeviceBoundIdFor(id, &answer))
            continue;
        ++answered;
        EXPECT_EQ(toInt(answer), id + 1);
    }
    EXPECT_EQ(answered, 6);
}

} // namespace
