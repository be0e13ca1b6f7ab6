// The ledger of the devices that servers the client did not choose report,
// shared by all their connections: what each connection's devices take of
// it, what a report past it does, and what goes back.

#include <gtest/gtest.h>

#include "connection/ReportedDevices.h"
#include "connection/StrangerDevices.h"
#include "payloads/DeviceEvent.h"

namespace {

using Outcome = ReportedDevices::Outcome;

TEST(StrangerDevices, ConnectionsShareOneRoomInDevicesAndBytes)
{
    auto ledger = std::make_shared<StrangerDevices>(3, 1000);
    auto a = std::make_unique<ReportedDevices>();
    ReportedDevices b;
    a->countIn(ledger);
    b.countIn(ledger);

    EXPECT_EQ(a->admit(1, 1, 300), Outcome::Kept);
    EXPECT_EQ(a->admit(2, 1, 300), Outcome::Kept);
    EXPECT_EQ(b.admit(1, 1, 500), Outcome::OverStrangersRoom); // 1100 bytes
    EXPECT_EQ(b.admit(1, 1, 300), Outcome::Kept);
    EXPECT_EQ(b.admit(2, 1, 10), Outcome::OverStrangersRoom); // a fourth device
    EXPECT_EQ(ledger->devices(), 3u);
    EXPECT_EQ(ledger->bytes(), 900u);

    // A kept device's report goes on while it fits, also when it grows; one
    // that grows past the room is dropped, and the device counts as before.
    EXPECT_EQ(a->admit(1, 3, 350), Outcome::Kept);
    EXPECT_EQ(a->admit(1, 3, 451), Outcome::OverStrangersRoom);
    EXPECT_EQ(ledger->bytes(), 950u);
    EXPECT_EQ(a->admit(1, 1, 100), Outcome::Kept);
    EXPECT_EQ(ledger->bytes(), 700u);

    // A device gone, or a connection gone, makes room for the others.
    EXPECT_EQ(a->admit(2, 0, 0), Outcome::Kept);
    EXPECT_EQ(a->admit(2, 0, 0), Outcome::Kept); // gone again: nothing more back
    EXPECT_EQ(b.admit(2, 1, 10), Outcome::Kept);
    EXPECT_EQ(ledger->devices(), 3u);
    a.reset();
    EXPECT_EQ(ledger->devices(), 2u);
    EXPECT_EQ(ledger->bytes(), 310u);

    // The user chose b's server after all: its devices leave the ledger and
    // only its own bound counts from then on.
    b.leaveStrangers();
    EXPECT_EQ(ledger->devices(), 0u);
    EXPECT_EQ(ledger->bytes(), 0u);
    for (uint32_t address = 10; address < 20; ++address)
        EXPECT_EQ(b.admit(address, 1, 900), Outcome::Kept);
    EXPECT_EQ(ledger->devices(), 0u);
}

TEST(StrangerDevices, TheServersOwnBoundComesFirst)
{
    auto ledger = std::make_shared<StrangerDevices>();
    ReportedDevices reported(2);
    reported.countIn(ledger);
    EXPECT_EQ(reported.admit(1, 1, 300), Outcome::Kept);
    EXPECT_EQ(reported.admit(2, 1, 300), Outcome::Kept);
    EXPECT_EQ(reported.admit(3, 1, 300), Outcome::OverBound);
    EXPECT_EQ(ledger->devices(), 2u);
}

TEST(StrangerDevices, ADeviceCountsItsTextsInUtf8)
{
    DeviceEvent device;
    EXPECT_EQ(StrangerDevices::bytesOf(device), StrangerDevices::kDeviceBytes);
    device.vendor = "Acme";                                      // 4
    device.product = wxString::FromUTF8("\xc3\xa9\xe2\x82\xac"); // 2 + 3
    device.serverName = wxString::FromUTF8("\xf0\x9f\x94\x8c");  // 4
    device.serverSerial = "S1";                                  // 2
    device.serverInterfaceName = "eth0";                         // 4
    device.deviceSerial = "D";
    device.boundClientHostname = "B";
    device.nickname = "N";
    device.clientId = "C";
    device.boundTime = "T";
    EXPECT_EQ(StrangerDevices::bytesOf(device), StrangerDevices::kDeviceBytes + 4 + 5 + 4 + 2 + 4 + 5);
}

} // namespace
