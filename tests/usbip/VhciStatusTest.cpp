// vhci_hcd as text: kernel generations, real status files, attach lines.
#include <gtest/gtest.h>

#include "usbip/VhciStatus.h"

namespace {

TEST(VhciStatus, KernelReleasePicksTheSysfsLayout)
{
    const struct
    {
        const char* release;
        int major, minor;
        bool newLayout;
    } rows[] = {
        {"5.15.0-91-generic", 5, 15, true},
        {"4.13.0", 4, 13, true},
        {"4.12.14-1-default", 4, 12, false},
        {"4.9.0-19-amd64", 4, 9, false},
        {"6.1.0-58-amd64", 6, 1, true},
        {"3.18", 3, 18, false},
        {"6", 6, 0, true},
        {"Linux", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const auto& row : rows)
    {
        const vhci::KernelVersion v = vhci::parseKernelRelease(row.release);
        EXPECT_EQ(v.major, row.major) << row.release;
        EXPECT_EQ(v.minor, row.minor) << row.release;
        EXPECT_EQ(vhci::usesNewSysfsLayout(v), row.newLayout) << row.release;
    }
}

TEST(VhciStatus, SpeedNumbers)
{
    const int expected[] = {1, 2, 3, 5, 5, 5};
    for (uint8_t code = 0; code < 6; ++code)
        EXPECT_EQ(vhci::kernelSpeedFromBindAck(code), expected[code]) << int(code);
}

// As 6.1 writes it (15 ports per hub), with some ports in use.
const char kStatus61[] =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 003 00010002 000003 1-1\n"
    "hs  0001 006 002 00010003 000005 1-2\n"
    "hs  0002 004 000 00000000 000000 0-0\n"
    "hs  0003 004 000 00000000 000000 0-0\n"
    "ss  0015 006 005 00010004 000004 2-1\n"
    "ss  0016 004 000 00000000 000000 0-0\n"
    "ss  0017 004 000 00000000 000000 0-0\n";

TEST(VhciStatus, NewLayoutTakesTheFirstFreePortOfTheHubForTheSpeed)
{
    EXPECT_EQ(vhci::findFreePort(kStatus61, true, vhci::kSpeedLow), 2);
    EXPECT_EQ(vhci::findFreePort(kStatus61, true, vhci::kSpeedFull), 2);
    EXPECT_EQ(vhci::findFreePort(kStatus61, true, vhci::kSpeedHigh), 2);
    // "0016" is decimal 16, not octal.
    EXPECT_EQ(vhci::findFreePort(kStatus61, true, vhci::kSpeedSuper), 16);
}

TEST(VhciStatus, NewLayoutWithoutAFreePortOfThatHub)
{
    const char allUsed[] = "hub port sta spd dev      sockfd local_busid\n"
                           "hs  0030 006 003 00010002 000003 3-1\n"
                           "ss  0045 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(vhci::findFreePort(allUsed, true, vhci::kSpeedHigh), -1);
    EXPECT_EQ(vhci::findFreePort(allUsed, true, vhci::kSpeedSuper), 45);
    // The heading is never a port, nor are broken lines.
    EXPECT_EQ(vhci::findFreePort("hs  0001 004 000 00000000 000000 0-0\n", true, vhci::kSpeedHigh), -1);
    const char broken[] = "hub port sta\n"
                          "hs\n"
                          "hs 00x1 004\n"
                          "hs 0002\n"
                          "hs  0003 004";
    EXPECT_EQ(vhci::findFreePort(broken, true, vhci::kSpeedHigh), 3);
    EXPECT_EQ(vhci::findFreePort("", true, vhci::kSpeedHigh), -1);
}

TEST(VhciStatus, OldLayoutIgnoresTheSpeed)
{
    const char status49[] = "prt sta spd bus dev socket           local_busid\n"
                            "000 006 003 00010002 ffff88003b2c4000 1-1\n"
                            "001 004 000 000 000 0000000000000000 0-0\n"
                            "002 004 000 000 000 0000000000000000 0-0\n";
    EXPECT_EQ(vhci::findFreePort(status49, false, vhci::kSpeedHigh), 1);
    EXPECT_EQ(vhci::findFreePort(status49, false, vhci::kSpeedSuper), 1);
    // A newer file read the old way finds no port (its first token is the hub).
    EXPECT_EQ(vhci::findFreePort(kStatus61, false, vhci::kSpeedHigh), -1);
}

TEST(VhciStatus, PortOfABusId)
{
    // The kernel's format from 4.13: free ports show bus id 0-0.
    const std::string status = "hub port sta spd dev      sockfd local_busid\n"
                               "hs  0000 006 002 00040002 000003 3-10\n"
                               "hs  0001 004 000 00000000 000000 0-0             \n"
                               "hs  0002 006 003 00040005 000005 3-1\n"
                               "hs  0003 006 003 00040006 000006 3-1\n"
                               "ss  0008 006 005 00050002 000007 4-1\n";
    const struct
    {
        const char* busId;
        uint16_t port;
    } cases[] = {
        {"3-1", 3},   // the whole bus id, not a part of 3-10; the first such line wins
        {"3-10", 1},  // port 0 is reported as 1
        {"4-1", 9},
        {"0-0", 2},
        {"3-2", 0},   // in no line
        {"3", 0},
        {"", 0},
        {"local_busid", 0}, // the heading line has no port number
    };
    for (const auto& c : cases)
        EXPECT_EQ(vhci::portOfBusId(status, c.busId), c.port) << c.busId;

    // Lines that name the device but carry no usable port number.
    EXPECT_EQ(vhci::portOfBusId("hs -3 006 3-1\n", "3-1"), 0);
    EXPECT_EQ(vhci::portOfBusId("hs 1x 006 3-1\n", "3-1"), 0);
    EXPECT_EQ(vhci::portOfBusId("hs 65535 006 3-1\n", "3-1"), 0);
    EXPECT_EQ(vhci::portOfBusId("hs 65534 006 3-1\n", "3-1"), 65535);
    EXPECT_EQ(vhci::portOfBusId("hs 3-1\n", "3-1"), 0);
    // Tabs, runs of blanks and a last line without its line break.
    EXPECT_EQ(vhci::portOfBusId("x\nss\t 0017  006\t3-1", "3-1"), 18);
    EXPECT_EQ(vhci::portOfBusId("", "3-1"), 0);
    EXPECT_EQ(vhci::portOfBusId(std::string("hs 0005 006 3-1\0hs 0006 006 3-2\n", 32), "3-2"), 0);
}

TEST(VhciStatus, AttachAndDetachLines)
{
    EXPECT_EQ(vhci::formatAttachLine(3, 17, 4, 3), "3 17 4 3");
    // The whole port number, beyond one byte.
    EXPECT_EQ(vhci::formatAttachLine(300, 9, 254, 5), "300 9 254 5");
    EXPECT_EQ(vhci::formatDetachLine(45), "45");
}

TEST(VhciStatus, Paths)
{
    EXPECT_EQ(vhci::attachPath(true), "/sys/devices/platform/vhci_hcd.0/attach");
    EXPECT_EQ(vhci::attachPath(false), "/sys/devices/platform/vhci_hcd/attach");
    EXPECT_EQ(vhci::detachPath(true), "/sys/devices/platform/vhci_hcd.0/detach");
    EXPECT_EQ(vhci::detachPath(false), "/sys/devices/platform/vhci_hcd/detach");
    EXPECT_EQ(vhci::statusPath(true, 0), "/sys/devices/platform/vhci_hcd.0/status");
    EXPECT_EQ(vhci::statusPath(true, 3), "/sys/devices/platform/vhci_hcd.0/status.3");
    EXPECT_EQ(vhci::statusPath(false, 0), "/sys/devices/platform/vhci_hcd/status");
}

} // namespace
