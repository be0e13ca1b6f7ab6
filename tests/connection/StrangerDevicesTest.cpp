// A stranger's allowance in the strangers' ledger, one per connection: what
// each connection's devices take of its own, what a report past it does,
// what goes back, and what a device counts; and the dropped reports a
// connection notes.

#include <gtest/gtest.h>

#include "connection/DroppedReports.h"
#include "connection/ReportedDevices.h"
#include "connection/StrangerDevices.h"
#include "payloads/DeviceEvent.h"

namespace {

using Outcome = ReportedDevices::Outcome;

TEST(StrangerDevices, EachConnectionFillsOnlyItsOwnAllowance)
{
    auto own = std::make_shared<StrangerDevices>(3, 1000);
    auto other = std::make_shared<StrangerDevices>(3, 1000);
    auto a = std::make_unique<ReportedDevices>();
    ReportedDevices b;
    a->countIn(own);
    b.countIn(other);

    // a fills its allowance; b's stays whole.
    EXPECT_EQ(a->admit(1, 1, 300), Outcome::Kept);
    EXPECT_EQ(a->admit(2, 1, 300), Outcome::Kept);
    EXPECT_EQ(a->admit(3, 1, 500), Outcome::OverStrangersRoom); // 1100 bytes
    EXPECT_EQ(a->admit(3, 1, 300), Outcome::Kept);
    EXPECT_EQ(a->admit(4, 1, 10), Outcome::OverStrangersRoom); // a fourth device
    EXPECT_FALSE(a->holds(4));
    EXPECT_EQ(own->devices(), 3u);
    EXPECT_EQ(own->bytes(), 900u);
    for (uint32_t address = 1; address <= 3; ++address)
        EXPECT_EQ(b.admit(address, 1, 333), Outcome::Kept);
    EXPECT_EQ(other->bytes(), 999u);

    // A kept device's report goes on while it fits, also when it grows; one
    // that grows past the room is dropped, and the device counts as before.
    EXPECT_EQ(a->admit(1, 3, 350), Outcome::Kept);
    EXPECT_EQ(a->admit(1, 3, 451), Outcome::OverStrangersRoom);
    EXPECT_TRUE(a->holds(1));
    EXPECT_EQ(own->bytes(), 950u);
    EXPECT_EQ(a->admit(1, 1, 100), Outcome::Kept);
    EXPECT_EQ(own->bytes(), 700u);

    // A device gone makes room; gone again gives nothing more back.
    EXPECT_EQ(a->admit(2, 0, 0), Outcome::Kept);
    EXPECT_EQ(a->admit(2, 0, 0), Outcome::Kept);
    EXPECT_EQ(a->admit(4, 1, 10), Outcome::Kept);
    EXPECT_EQ(own->devices(), 3u);
    EXPECT_EQ(own->bytes(), 410u);
    a.reset();
    EXPECT_EQ(own->devices(), 0u);
    EXPECT_EQ(own->bytes(), 0u);

    // The user chose b's server after all: its devices leave the allowance
    // and only its own bound counts from then on.
    b.leaveStrangers();
    EXPECT_EQ(other->devices(), 0u);
    for (uint32_t address = 10; address < 20; ++address)
        EXPECT_EQ(b.admit(address, 1, 900), Outcome::Kept);
    EXPECT_EQ(other->devices(), 0u);
}

TEST(StrangerDevices, TheServersOwnBoundComesFirst)
{
    auto allowance = std::make_shared<StrangerDevices>(10, 10000);
    ReportedDevices reported(2);
    reported.countIn(allowance);
    EXPECT_EQ(reported.admit(1, 1, 300), Outcome::Kept);
    EXPECT_EQ(reported.admit(2, 1, 300), Outcome::Kept);
    EXPECT_EQ(reported.admit(3, 1, 300), Outcome::OverBound);
    EXPECT_EQ(allowance->devices(), 2u);
}

// A device counts its texts as the state document writes them, escapes
// included, in UTF-8: the longest form any reply gives them.
TEST(StrangerDevices, ADeviceCountsItsTextsAsTheRepliesWriteThem)
{
    DeviceEvent device;
    EXPECT_EQ(StrangerDevices::bytesOf(device), StrangerDevices::kDeviceBytes);
    device.vendor = "Acme";                                      // 4
    device.product = wxString::FromUTF8("\xc3\xa9\xe2\x82\xac"); // 2 + 3
    device.serverName = wxString::FromUTF8("\xf0\x9f\x94\x8c");  // 4
    device.serverSerial = "S\"";                                 // 1 + 6 (&quot;)
    device.serverInterfaceName = "a&b";                          // 1 + 5 + 1
    device.deviceSerial = wxString::FromUTF8("\xc2\x85");        // 6 (&#x85;)
    device.boundClientHostname = wxString(wxUniChar(0x01));      // 3 (U+FFFD)
    device.nickname = wxString(wxUniChar(0x2028));               // 8 (&#x2028;)
    device.clientId = "<(>";                                     // 4 + 1 + 4
    device.boundTime = "\t";                                     // 5 (&#x9;)
    EXPECT_EQ(StrangerDevices::bytesOf(device), StrangerDevices::kDeviceBytes + 4 + 5 + 4 + 7 + 7 + 6 + 3 + 8 + 9 + 5);
}

TEST(DroppedReports, NotedUntilTheDeviceIsKeptOrGoneAndBounded)
{
    DroppedReports dropped;
    EXPECT_FALSE(dropped.any());
    dropped.dropped(7);
    dropped.dropped(7);
    dropped.dropped(3);
    EXPECT_TRUE(dropped.contains(7));
    EXPECT_TRUE(dropped.contains(3));
    EXPECT_FALSE(dropped.contains(5));
    dropped.passed(7);
    dropped.passed(5);
    EXPECT_FALSE(dropped.contains(7));
    EXPECT_TRUE(dropped.any());
    dropped.passed(3);
    EXPECT_FALSE(dropped.any());

    // At most kMost are noted, whatever a server reports.
    for (uint32_t address = 0; address < DroppedReports::kMost + 10; ++address)
        dropped.dropped(address);
    EXPECT_TRUE(dropped.contains(DroppedReports::kMost - 1));
    EXPECT_FALSE(dropped.contains(DroppedReports::kMost));
    dropped.passed(0);
    dropped.dropped(DroppedReports::kMost);
    EXPECT_TRUE(dropped.contains(DroppedReports::kMost));
}

} // namespace
