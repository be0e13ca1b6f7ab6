// A stranger's allowance in the strangers' ledger, one per connection: what
// each connection's devices take of its own, what a report past it does,
// what goes back, and what a device counts; the dropped reports a
// connection notes; the reports past the allowance it holds.

#include <gtest/gtest.h>

#include "connection/DroppedReports.h"
#include "connection/HeldReports.h"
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

TEST(DroppedReports, NotedUntilTheDeviceIsShownOrGoneTheLostOnesBounded)
{
    DroppedReports dropped;
    EXPECT_FALSE(dropped.anyLost());
    dropped.dropped(7);
    dropped.dropped(7);
    dropped.dropped(3);
    dropped.held(9);
    for (uint32_t address : {7u, 3u, 9u})
        EXPECT_TRUE(dropped.contains(address)) << address;
    EXPECT_FALSE(dropped.contains(5));
    dropped.passed(7);
    dropped.passed(5);
    EXPECT_FALSE(dropped.contains(7));
    EXPECT_TRUE(dropped.anyLost());
    dropped.passed(3);
    EXPECT_FALSE(dropped.anyLost()); // 9 is held: nothing needs the server to report again
    EXPECT_TRUE(dropped.contains(9));

    // A held device whose newer report could not be held is lost, and held
    // again when a later one is.
    dropped.dropped(9);
    EXPECT_TRUE(dropped.anyLost());
    dropped.held(9);
    EXPECT_FALSE(dropped.anyLost());
    dropped.passed(9);
    EXPECT_FALSE(dropped.contains(9));

    // At most kMost lost ones are noted, whatever a server reports; that
    // more were lost is not forgotten. Held ones are bounded by their store.
    for (uint32_t address = 0; address < DroppedReports::kMost + 10; ++address)
        dropped.dropped(address);
    EXPECT_TRUE(dropped.contains(DroppedReports::kMost - 1));
    EXPECT_FALSE(dropped.contains(DroppedReports::kMost));
    dropped.held(100000);
    EXPECT_TRUE(dropped.contains(100000));
    dropped.passed(0);
    dropped.dropped(DroppedReports::kMost);
    EXPECT_TRUE(dropped.contains(DroppedReports::kMost));
    for (uint32_t address = 0; address <= DroppedReports::kMost; ++address)
        dropped.passed(address);
    EXPECT_TRUE(dropped.anyLost());
}

DeviceEvent reportOf(uint32_t address, const wxString& product = "Widget")
{
    DeviceEvent device;
    device.address = address;
    device.state = 1;
    device.product = product;
    return device;
}

// The order in which the store offers its reports, and what `take` saw.
std::vector<std::pair<uint32_t, wxString>> offered(HeldReports& held)
{
    std::vector<std::pair<uint32_t, wxString>> out;
    held.offer([&](DeviceEvent& device, size_t) {
        out.emplace_back(device.address, device.product);
        return HeldReports::Taken::No;
    });
    return out;
}

// What a held report counts is what the kept event holds: the event, each
// text's characters as the program holds them, and its place in the store.
TEST(HeldReports, AReportCountsWhatItsEventHolds)
{
    DeviceEvent bare;
    DeviceEvent full = bare;
    for (wxString* text : {&full.vendor, &full.product, &full.nickname, &full.clientId, &full.boundClientHostname})
        *text = wxString('v', 64);
    full.deviceSerial = wxString('d', 128);
    full.boundTime = wxString('t', 32);
    EXPECT_GE(HeldReports::bytesOf(bare), sizeof(DeviceEvent));
    EXPECT_GE(HeldReports::bytesOf(full) - HeldReports::bytesOf(bare), 480 * sizeof(wxChar));

    // Held: the store's count is the sum, and forgetting gives it back.
    HeldReports held;
    EXPECT_TRUE(held.hold(bare, 0));
    full.address = 1;
    EXPECT_TRUE(held.hold(full, 0));
    EXPECT_EQ(held.bytes(), HeldReports::bytesOf(bare) + HeldReports::bytesOf(full));
    held.forget(0);
    held.forget(0);
    EXPECT_EQ(held.bytes(), HeldReports::bytesOf(full));
}

// At most so many devices and bytes; the latest report of a device takes
// the place of the one held and goes last; forgotten ones make room.
TEST(HeldReports, BoundedInDevicesAndBytesTheLatestReportOfEachDevice)
{
    const size_t one = HeldReports::bytesOf(reportOf(1));
    HeldReports byDevices(3, 1024 * 1024);
    HeldReports byBytes(100, 3 * one + 10);
    for (HeldReports* held : {&byDevices, &byBytes})
    {
        EXPECT_TRUE(held->hold(reportOf(1), 11));
        EXPECT_TRUE(held->hold(reportOf(2), 22));
        EXPECT_TRUE(held->hold(reportOf(3), 33));
        EXPECT_FALSE(held->hold(reportOf(4), 44));
        EXPECT_FALSE(held->holds(4));
        EXPECT_EQ(held->size(), 3u);
        held->forget(3);
        EXPECT_TRUE(held->hold(reportOf(4), 44));
    }

    // Device 1 again, newer: it takes its own place, last in order.
    HeldReports& held = byBytes;
    EXPECT_TRUE(held.hold(reportOf(1, "Gadget"), 12));
    using Offered = std::vector<std::pair<uint32_t, wxString>>;
    EXPECT_EQ(offered(held), (Offered{{2, "Widget"}, {4, "Widget"}, {1, "Gadget"}}));

    // Device 2 again, grown past the bytes left: none of it is held, not
    // even its older report, and its room is free.
    EXPECT_FALSE(held.hold(reportOf(2, wxString('x', 100)), 23));
    EXPECT_FALSE(held.holds(2));
    EXPECT_EQ(held.bytes(), 2 * one);
    EXPECT_TRUE(held.hold(reportOf(5), 55));
    EXPECT_EQ(offered(held), (Offered{{4, "Widget"}, {1, "Gadget"}, {5, "Widget"}}));
}

// The store offers its reports oldest first, each with its share: those
// taken are forgotten, the rest keep their order, and a stop ends the round.
TEST(HeldReports, OfferedOldestFirstTheTakenOnesForgotten)
{
    HeldReports held;
    for (uint32_t address = 1; address <= 5; ++address)
        ASSERT_TRUE(held.hold(reportOf(address), address * 100));
    std::vector<std::pair<uint32_t, size_t>> seen;
    held.offer([&](DeviceEvent& device, size_t share) {
        seen.emplace_back(device.address, share);
        if (device.address == 4)
            return HeldReports::Taken::Stop;
        DeviceEvent gone = std::move(device);
        return gone.address % 2 ? HeldReports::Taken::Yes : HeldReports::Taken::No;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, size_t>>{{1, 100}, {2, 200}, {3, 300}, {4, 400}}));
    using Offered = std::vector<std::pair<uint32_t, wxString>>;
    EXPECT_EQ(offered(held), (Offered{{2, "Widget"}, {4, "Widget"}, {5, "Widget"}}));
    EXPECT_EQ(held.bytes(), 3 * HeldReports::bytesOf(reportOf(1)));
}

} // namespace
