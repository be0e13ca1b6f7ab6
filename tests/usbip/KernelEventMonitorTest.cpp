// The kernel-event monitor: port look-up in the vhci_hcd sysfs tree, the bus
// events it posts for kernel events, the chain on to the driver's answer,
// which senders it believes, and how quickly it stops.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "payloads/Bus.h"
#include "payloads/OSDeviceAddedPayload.h"
#include "payloads/OsDeviceBoundEventPayload.h"
#include "tests/support/BusHarness.h"
#include "tests/usbip/BridgeFixture.h"
#include "tests/usbip/FakeDeviceRecords.h"
#include "tests/usbip/TestEnvironment.h"
#include "tests/usbip/UeventDatagram.h"
#include "usbip/Globals.h"

namespace {

namespace fs = std::filesystem;

const std::string kPlatform = usbiptest::sysPath("/sys/devices/platform");

using usbiptest::treeKernel;

using uevtest::datagram;

uevent::Message event(const std::string& header)
{
    const auto bytes = datagram(header, {"ACTION=add", "DEVPATH=" + header.substr(4), "SEQNUM=1"});
    uevent::Message m;
    std::string why;
    EXPECT_TRUE(uevent::parse(bytes.data(), bytes.size(), &m, &why)) << why;
    return m;
}

void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A hand-made vhci_hcd tree in this program's sysfs: two controllers whose
// status files both live in the first one's directory, as the kernel has it.
class VhciTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        writeFile(kPlatform + "/vhci_hcd.0/status", "hub port sta spd dev      sockfd local_busid\n"
                                                    "hs  0000 004 000 00000000 000000 0-0\n"
                                                    "hs  0001 006 002 00010002 000003 3-10\n"
                                                    "hs  0002 006 003 00010003 000004 3-1\n"
                                                    "ss  0015 006 005 00010004 000005 4-1\n");
        writeFile(kPlatform + "/vhci_hcd.0/status.1", "hub port sta spd dev      sockfd local_busid\n"
                                                      "hs  0030 004 000 00000000 000000 0-0\n"
                                                      "hs  0031 006 002 00010005 000006 5-2\n");
        fs::create_directories(kPlatform + "/vhci_hcd.1");
        // A controller whose status "file" cannot be read.
        fs::create_directories(kPlatform + "/vhci_hcd.2/status");
    }
    void TearDown() override
    {
        for (const char* dir : {"/vhci_hcd.0", "/vhci_hcd.1", "/vhci_hcd.2"})
            fs::remove_all(kPlatform + dir);
    }
};

TEST_F(VhciTree, PortOfADeviceFromTheStatusFiles)
{
    const struct
    {
        const char* header;
        uint16_t port;
    } cases[] = {
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", 3},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/tty/ttyACM1", 2},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1.2/3-1.2:1.0/tty/ttyACM2", 3}, // behind a hub
        {"add@/devices/platform/vhci_hcd.0/usb4/4-1/4-1:1.0/video4linux/video0", 16},
        // The second controller's ports are listed in vhci_hcd.0/status.1.
        {"add@/devices/platform/vhci_hcd.1/usb5/5-2/5-2:1.0/tty/ttyACM3", 32},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-2/3-2:1.0/tty/ttyACM0", 0},  // on no port
        {"add@/devices/platform/vhci_hcd.1/usb3/3-1/3-1:1.0/tty/ttyACM0", 0},  // not on that controller
        {"add@/devices/platform/vhci_hcd.2/usb7/7-1/7-1:1.0/tty/ttyACM0", 0},  // unreadable status
        {"add@/devices/platform/vhci_hcd.3/usb9/9-1/9-1:1.0/tty/ttyACM0", 0},  // no status anywhere
        {"add@/devices/platform/vhci_hcd.0/usb3", 0},
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vhciPortForDevicePath(treeKernel(), c.header), c.port) << c.header;
}

TEST_F(VhciTree, KernelEventsBecomeOsDeviceReports)
{
    zvtest::BusRecorder reports(
        {EventId::SerialDeviceAdded, EventId::VideoDeviceAdded, EventId::SoundCaptureDeviceAdded});
    std::vector<std::string> probed;
    const VideoProbe camera = [&](const std::string& path, VideoDeviceInfo* info) {
        probed.push_back(path);
        info->card = "USB Cam\xe9ra"; // not UTF-8: read as Latin-1
        info->busInfo = "usb-vhci_hcd.0-1";
        return true;
    };
    const VideoProbe refusing = [&](const std::string& path, VideoDeviceInfo*) {
        probed.push_back(path);
        return false;
    };
    const std::string under = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/";

    EXPECT_TRUE(reportKernelEvent(treeKernel(), event(under + "tty/ttyACM0"), refusing));
    EXPECT_TRUE(reportKernelEvent(treeKernel(), event(under + "video4linux/video0"), camera));
    EXPECT_TRUE(reportKernelEvent(treeKernel(), event(under + "sound/card1/pcmC1D0c"), refusing));
    // Reported without a port when the device is on none.
    EXPECT_TRUE(
        reportKernelEvent(treeKernel(), event("add@/devices/platform/vhci_hcd.0/usb3/3-4/3-4:1.0/tty/ttyACM9")));
    // Not reported: a video node that fails its queries (and then no other
    // rule is tried), playback, other subsystems, other controllers.
    EXPECT_FALSE(reportKernelEvent(treeKernel(), event(under + "video4linux/ttyACM1"), refusing));
    EXPECT_FALSE(reportKernelEvent(treeKernel(), event(under + "sound/card1/pcmC1D0p"), camera));
    EXPECT_FALSE(reportKernelEvent(treeKernel(), event(under + "tty/ttyUSB0"), camera));
    EXPECT_FALSE(reportKernelEvent(
        treeKernel(), event("add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video1"), camera));
    EXPECT_FALSE(reportKernelEvent(treeKernel(), event(under + "video4linux/.."), camera));
    uevent::Message removal;
    const auto bytes = datagram("remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0");
    ASSERT_TRUE(uevent::parse(bytes.data(), bytes.size(), &removal));
    EXPECT_FALSE(reportKernelEvent(treeKernel(), removal, camera));
    EXPECT_EQ(probed, (std::vector<std::string>{"/dev/video0", "/dev/ttyACM1"}));

    zvtest::pumpIdle();
    const auto all = reports.records();
    ASSERT_EQ(all.size(), 4u);
    const struct
    {
        EventId id;
        wxString name;
        uint16_t port;
    } expected[] = {
        {EventId::SerialDeviceAdded, "/dev/ttyACM0", 3},
        {EventId::VideoDeviceAdded, wxString::FromUTF8("/dev/video0 USB Cam\xc3\xa9ra usb-vhci_hcd.0-1"), 3},
        {EventId::SoundCaptureDeviceAdded, wxString(under + "sound/card1/pcmC1D0c"), 3},
        {EventId::SerialDeviceAdded, "/dev/ttyACM9", 0},
    };
    for (size_t i = 0; i < all.size(); ++i)
    {
        EXPECT_EQ(all[i].id, toInt(expected[i].id)) << i;
        OSDeviceAddedPayload p;
        ASSERT_TRUE(bus::readPayload(*all[i].event, p));
        EXPECT_EQ(p.osDeviceName, expected[i].name) << i;
        EXPECT_EQ(p.controllerPort, expected[i].port) << i;
    }
}

TEST(VideoProbe, NodesThatAreNoCaptureDeviceAreRefused)
{
    VideoDeviceInfo info;
    EXPECT_FALSE(probeVideoDevice("/dev/null", &info));           // answers no V4L2 query
    EXPECT_FALSE(probeVideoDevice("/dev/zv-no-such-node", &info)); // cannot be opened
    EXPECT_FALSE(probeVideoDevice("/dev", &info));                 // not a character device
}

// The whole road over the fake vhci_hcd: a device attached by the driver,
// a kernel event for its serial port and its sound capture node, the
// monitor's reports and the driver's answers.
class MonitorToDriver : public usbiptest::BridgeFixture
{
protected:
    std::shared_ptr<DeviceRecordFinder> deviceRecords() override
    {
        records = std::make_shared<usbiptest::FakeDeviceRecords>();
        usbiptest::FakeDeviceRecords::Record r;
        r.idVendor = 0x2341;
        r.idProduct = 0x0043;
        r.deviceSerial = "LOOP-1";
        r.parentHubAddress = 3;
        r.parentHubContainerID[15] = 0xAB;
        r.parentHubPort = 4;
        r.parentHubContainerIDPrefix = 1;
        records->add(kConnection, kAddress, r);
        return records;
    }

    // The bus id the fake kernel shows for a port.
    std::string busIdOfPort(int port)
    {
        std::istringstream lines(vhci->statusText(0));
        std::string line;
        while (std::getline(lines, line))
        {
            std::istringstream columns(line);
            std::string hub, number, last, column;
            columns >> hub >> number;
            while (columns >> column)
                last = column;
            if (!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])) && std::stoi(number) == port)
                return last;
        }
        return std::string();
    }

    std::shared_ptr<usbiptest::FakeDeviceRecords> records;
};

TEST_F(MonitorToDriver, AttachedDeviceIsNamedForItsOsDevices)
{
    auto port = attach();
    ASSERT_TRUE(port);
    const std::string busId = busIdOfPort(port->port());
    ASSERT_FALSE(busId.empty()) << vhci->statusText(0);
    const std::string root = "usb" + busId.substr(0, busId.find('-'));
    const std::string interfacePath = "add@/devices/platform/vhci_hcd.0/" + root + "/" + busId + "/" + busId + ":1.";

    zvtest::BusRecorder seen({EventId::SerialDeviceAdded, EventId::SerialDeviceBound,
                              EventId::SoundCaptureDeviceAdded, EventId::SoundCaptureDeviceBound});
    ASSERT_TRUE(reportKernelEvent(*kernel, event(interfacePath + "0/tty/ttyACM0")));
    ASSERT_TRUE(reportKernelEvent(*kernel, event(interfacePath + "2/sound/card1/pcmC1D0c")));
    ASSERT_TRUE(seen.waitFor(EventId::SerialDeviceBound));
    ASSERT_TRUE(seen.waitFor(EventId::SoundCaptureDeviceBound));

    OSDeviceAddedPayload added;
    ASSERT_TRUE(bus::readPayload(*seen.recordsOf(EventId::SerialDeviceAdded).at(0).event, added));
    EXPECT_EQ(added.controllerPort, port->port() + 1);

    OsDeviceBoundEventPayload bound;
    ASSERT_TRUE(bus::readPayload(*seen.recordsOf(EventId::SerialDeviceBound).at(0).event, bound));
    EXPECT_EQ(bound.connectionId, kConnection);
    EXPECT_EQ(bound.address, kAddress);
    EXPECT_EQ(bound.idVendor, 0x2341);
    EXPECT_EQ(bound.idProduct, 0x0043);
    EXPECT_EQ(bound.deviceSerial, "LOOP-1");
    EXPECT_EQ(bound.osDeviceName, "/dev/ttyACM0");
    EXPECT_EQ(bound.serverSerial, "SERVER-1");
    EXPECT_EQ(bound.parentHubAddress, 3u);
    EXPECT_EQ(bound.parentHubContainerID[15], 0xAB);
    EXPECT_EQ(bound.parentHubPort, 4);
    EXPECT_EQ(bound.parentHubContainerIDPrefix, 1);

    ASSERT_TRUE(bus::readPayload(*seen.recordsOf(EventId::SoundCaptureDeviceBound).at(0).event, bound));
    EXPECT_EQ(bound.osDeviceName, wxString(interfacePath + "2/sound/card1/pcmC1D0c"));
    EXPECT_EQ(bound.address, kAddress);

    // A device on another port of the same controller is not this one.
    zvtest::BusRecorder others({EventId::SerialDeviceBound, EventId::StatusMessage});
    ASSERT_TRUE(reportKernelEvent(*kernel, event("add@/devices/platform/vhci_hcd.0/usb9/9-9/9-9:1.0/tty/ttyACM1")));
    bus::postString(EventId::StatusMessage, "reports handled");
    ASSERT_TRUE(others.waitFor(EventId::StatusMessage, 1));
    bus::postString(EventId::StatusMessage, "answers handled");
    ASSERT_TRUE(others.waitFor(EventId::StatusMessage, 2));
    EXPECT_EQ(others.count(EventId::SerialDeviceBound), 0u);
}

// A kernel side whose event socket is one end of a datagram pair: what the
// test sends on the other end arrives like a datagram of some process
// (without a netlink sender, so never believed).
struct PairedEvents : LinuxKernelSide
{
    PairedEvents() : LinuxKernelSide(usbiptest::kernelOptions())
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0)
        {
            monitorEnd.reset(pair[0]);
            testEnd.reset(pair[1]);
        }
    }
    UeventSocket openUeventSocket() override
    {
        UeventSocket socket;
        socket.opened = true;
        socket.fd = std::move(monitorEnd);
        return socket;
    }
    UniqueFd monitorEnd;
    UniqueFd testEnd;
};

// Runs the monitor thread for one test and always joins it.
class MonitorThread : public ::testing::Test
{
protected:
    void start(KernelSide* kernel)
    {
        monitorStopFlag = false;
        monitorThread = std::thread(linuxMonitoringThreadRoutine, kernel);
    }

    // Sends a forged kernel event until the monitor reports that it ignored
    // one: from then on it is in its wait loop.
    bool untilListening(PairedEvents& events, usbiptest::LogCapture& log)
    {
        const std::string path = "/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0";
        const auto forged = datagram("add@" + path, {"ACTION=add", "DEVPATH=" + path, "SUBSYSTEM=tty", "SEQNUM=1"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (send(events.testEnd.get(), forged.data(), forged.size(), 0) < 0)
                return false;
            if (log.waitFor("not sent by the kernel", std::chrono::milliseconds(200)))
                return true;
        }
        return false;
    }

    // Joins on a helper thread, so a monitor that never ends fails the test
    // at the deadline rather than hanging in the join.
    bool joinWithin(std::chrono::seconds deadline)
    {
        auto joined = std::async(std::launch::async, [] { monitorThread.join(); });
        return joined.wait_for(deadline) == std::future_status::ready;
    }

    void TearDown() override
    {
        requestMonitorStop();
        if (monitorThread.joinable())
            monitorThread.join();
    }
};

TEST_F(MonitorThread, EventsFromAProcessAreIgnored)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder reports({EventId::SerialDeviceAdded});
    PairedEvents events;
    start(&events);
    ASSERT_TRUE(untilListening(events, log)) << ::testing::PrintToString(log.texts());
    requestMonitorStop();
    EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    zvtest::pumpIdle();
    EXPECT_EQ(reports.count(EventId::SerialDeviceAdded), 0u);
    // A normal start and stop log nothing about the socket.
    EXPECT_EQ(log.count("netlink"), 0u) << ::testing::PrintToString(log.texts());
}

TEST_F(MonitorThread, StopsWhileWaitingWithOrWithoutTheWake)
{
    usbiptest::LogCapture log;
    {
        PairedEvents events;
        start(&events);
        ASSERT_TRUE(untilListening(events, log));
        requestMonitorStop();
        EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    }

    // Only the flag: seen at the end of the current wait.
    log.clear();
    {
        PairedEvents events;
        start(&events);
        ASSERT_TRUE(untilListening(events, log));
        monitorStopFlag = true;
        EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    }

    // A wake left over from a stop asked while no monitor ran does not end
    // the next one.
    requestMonitorStop();
    log.clear();
    PairedEvents events;
    start(&events);
    ASSERT_TRUE(untilListening(events, log));
    requestMonitorStop();
    EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
}

TEST_F(MonitorThread, RunsOnTheKernelsOwnSocket)
{
    // The machine's kernel-event socket, which any user may listen to.
    usbiptest::LogCapture log;
    LinuxKernelSide kernel(usbiptest::kernelOptions());
    start(&kernel);
    requestMonitorStop();
    EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    EXPECT_EQ(log.count("netlink"), 0u) << ::testing::PrintToString(log.texts());
}

TEST_F(MonitorThread, AFailedSocketIsLogged)
{
    struct NoSocket : LinuxKernelSide
    {
        NoSocket(bool opened, int error) : LinuxKernelSide(usbiptest::kernelOptions()), opened_(opened), error_(error)
        {
        }
        UeventSocket openUeventSocket() override
        {
            UeventSocket socket;
            socket.opened = opened_;
            socket.error = error_;
            return socket;
        }
        bool opened_;
        int error_;
    };
    usbiptest::LogCapture log;
    NoSocket cannotOpen(false, EACCES);
    start(&cannotOpen);
    EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    NoSocket cannotBind(true, EPERM);
    start(&cannotBind);
    EXPECT_TRUE(joinWithin(std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("Error 13 opening netlink socket for monitoring kernel events, Permission denied"));
    EXPECT_TRUE(log.contains("Error 1 binding netlink socket for monitoring kernel events, Operation not permitted"));
}

} // namespace
