// Kernel object events as text: datagram parsing, sorting headers into OS
// device kinds, the vhci_hcd location of a device, port numbers from status
// texts, and which senders are believed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/usbip/UeventDatagram.h"
#include "usbip/Uevent.h"

namespace {

using uevent::OsDeviceKind;

// Ends with a slash at the directory of a USB interface, so a case adds the subsystem and node:
// with "tty/ttyACM0" it becomes the event of a serial port on controller 0, bus id 3-1.
const std::string kUnder = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/";

using uevtest::datagram;

// Copies the characters and adds no closing NUL, unlike what datagram() builds; the case of a
// header without its NUL depends on that.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(KernelEventText, KernelDatagramIsReadWithItsRecords)
{
    // The path goes into both the header and DEVPATH, because parse() refuses a datagram in which
    // the two disagree.
    const std::string path = "/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0";
    const auto bytes = datagram("add@" + path, {"ACTION=add", "DEVPATH=" + path, "SUBSYSTEM=tty", "MAJOR=166",
                                                "MINOR=0", "DEVNAME=ttyACM0", "SEQNUM=4711", "EMPTY="});
    uevent::Message m;
    std::string why;
    ASSERT_TRUE(uevent::parse(bytes.data(), bytes.size(), &m, &why)) << why;
    EXPECT_EQ(m.header, "add@" + path);
    EXPECT_EQ(m.action, "add");
    EXPECT_EQ(m.devpath, path);
    // ACTION and DEVPATH count among the eight records although the header gives them as well, and
    // records keep their order in the datagram, so SUBSYSTEM is at index 2.
    ASSERT_EQ(m.fields.size(), 8u);
    EXPECT_EQ(m.fields[2].first, "SUBSYSTEM");
    ASSERT_NE(m.field("DEVNAME"), nullptr);
    EXPECT_EQ(*m.field("DEVNAME"), "ttyACM0");
    // field() returns a pointer so that a record with an empty value differs from one that is
    // absent: EMPTY gives a pointer to "", DRIVER gives null. The null checks use ASSERT because
    // the next line dereferences the result.
    ASSERT_NE(m.field("EMPTY"), nullptr);
    EXPECT_EQ(*m.field("EMPTY"), "");
    EXPECT_EQ(m.field("DRIVER"), nullptr);

    // A value may hold "=" and "@"; only the first "=" splits.
    const auto odd = datagram("change@/devices/x", {"NAME=a=b@c"});
    ASSERT_TRUE(uevent::parse(odd.data(), odd.size(), &m));
    EXPECT_EQ(*m.field("NAME"), "a=b@c");

    // A header alone is a whole event.
    const auto bare = datagram("remove@/devices/y", {});
    // The same message is parsed into again while it still holds NAME from the datagram before;
    // the empty fields below show that parse() replaces old content rather than adding to it.
    ASSERT_TRUE(uevent::parse(bare.data(), bare.size(), &m));
    EXPECT_EQ(m.action, "remove");
    EXPECT_TRUE(m.fields.empty());
}

TEST(KernelEventText, MalformedAndCutDatagramsAreRefused)
{
    const std::string path = "/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0";
    // A well-formed datagram to cut up. The path has 57 characters, so the header takes 61 bytes
    // and its NUL one more. The first 10 bytes are "add@/devic", with no NUL, while path.size() +
    // 8 = 65 bytes keep the whole header and just "ACT" of the first record. Dropping the last
    // byte removes the NUL after SEQNUM=1.
    const std::vector<uint8_t> good = datagram("add@" + path, {"ACTION=add", "DEVPATH=" + path, "SEQNUM=1"});
    // Apart from the first rows, which cut or omit bytes, the rows are complete datagrams with one
    // wrong thing each, so a refusal points at one rule. In the UTF-8 rows, c0 af is a two-byte
    // spelling of "/", and e2 82 is the start of a three-byte character.
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"a lone NUL", {0}},
        {"header without its NUL", bytesOf("add@" + path)},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"last record without its NUL", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"record cut in its key", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(path.size()) + 8)},
        {"no @", datagram("add/devices/x", {})},
        {"empty action", datagram("@/devices/x", {})},
        {"empty path", datagram("add@", {})},
        {"relative path", datagram("add@devices/x", {})},
        {"libudev re-broadcast", datagram("libudev", {"whatever"})},
        {"line break in header", datagram("add@/devices/x\n/tty/ttyACM0", {})},
        {"not UTF-8", datagram("add@/devices/\xff\xfe/ttyACM0", {})},
        {"overlong UTF-8", datagram("add@/devices/\xc0\xaf/ttyACM0", {})},
        {"UTF-8 cut at the end", datagram("add@/devices/x\xe2\x82", {})},
        {"record without =", datagram("add@/devices/x", {"ACTION=add", "JUNK"})},
        {"record with empty key", datagram("add@/devices/x", {"=value"})},
        {"ACTION disagrees", datagram("add@/devices/x", {"ACTION=remove"})},
        {"DEVPATH disagrees", datagram("add@/devices/x", {"DEVPATH=/devices/y"})},
    };
    for (const auto& c : cases)
    {
        // Message and reason are new for each row; a reason left from an earlier row would
        // otherwise satisfy the check that every refusal explains itself.
        uevent::Message m;
        std::string why;
        EXPECT_FALSE(uevent::parse(c.bytes.data(), c.bytes.size(), &m, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    uevent::Message m;
    // A null buffer is refused even with a length of 5, and the reason argument may be left out.
    EXPECT_FALSE(uevent::parse(nullptr, 5, &m));
    // Non-ASCII UTF-8 is fine.
    const auto utf8 = datagram("add@/devices/caf\xc3\xa9", {});
    EXPECT_TRUE(uevent::parse(utf8.data(), utf8.size(), &m));
}

TEST(KernelEventText, HeadersAreSortedIntoKinds)
{
    // classify() needs three things at once: the exact action "add" ("addx" fails), a path below a
    // numbered vhci_hcd controller, and a node that one of the rules knows. The rows that expect
    // None mostly break one of these and keep the others valid.
    const struct
    {
        std::string header;
        OsDeviceKind kind;
    } cases[] = {
        {kUnder + "tty/ttyACM0", OsDeviceKind::Serial},
        {kUnder + "tty/ttyACM12", OsDeviceKind::Serial},
        {kUnder + "video4linux/video0", OsDeviceKind::Video},
        // The video rule comes first, whatever else the path holds.
        {kUnder + "video4linux/ttyACM0", OsDeviceKind::Video},
        {kUnder + "sound/card1/pcmC1D0c", OsDeviceKind::SoundCapture},
        {kUnder + "sound/card10/pcmC10D0c", OsDeviceKind::SoundCapture},
        {kUnder + "sound/card1/pcmC1D0p", OsDeviceKind::None},
        {kUnder + "sound/card1/controlC1", OsDeviceKind::None},
        {kUnder + "sound/card1", OsDeviceKind::None},
        // Unrelated subsystems below vhci_hcd.
        {kUnder + "tty/ttyUSB0", OsDeviceKind::None},
        {kUnder + "host6/target6:0:0/6:0:0:0/block/sdb", OsDeviceKind::None},
        {kUnder + "input/input9/event5", OsDeviceKind::None},
        {kUnder + "net/usb0", OsDeviceKind::None},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1", OsDeviceKind::None},
        // Actions other than add.
        {"remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", OsDeviceKind::None},
        {"change@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/video0", OsDeviceKind::None},
        {"bind@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0c", OsDeviceKind::None},
        {"addx@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", OsDeviceKind::None},
        // Not below vhci_hcd (a local controller).
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video0", OsDeviceKind::None},
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0", OsDeviceKind::None},
        {"add@/devices/platform/vhci_hcd/usb3/3-1/3-1:1.0/tty/ttyACM0", OsDeviceKind::None},
        {"", OsDeviceKind::None},
        {"add@", OsDeviceKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uevent::classify(c.header), c.kind) << c.header;
}

TEST(KernelEventText, SoundCaptureNodes)
{
    // This check looks at the sound part of the text alone: "x/sound/..." passes with no action
    // and no controller, which classify() demands in addition. The row with a line break ends in c
    // as well, but the match may not run across the break.
    const struct
    {
        const char* header;
        bool capture;
    } cases[] = {
        {"x/sound/card0/pcmC0D0c", true},
        {"/sound/card7/pcmC7D3c", true},
        {"x/sound/card2/pcmc", true}, // the final c may follow "/pcm" at once
        {"x/sound/card2/pcm", false},
        {"x/sound/card/pcmC0D0c", false},   // no card number
        {"x/sound/cardA/pcmC0D0c", false},  // not a number
        {"x/sound/card1x/pcmC1D0c", false},
        {"x/sound/card1/pcmC1D0c/", false}, // must end in c
        {"x/sound/card1/pcmC1D0C", false},
        {"x/sound/card1/midiC1D0", false},
        {"x/sound/card1/pcmC1D0c\nmore c", false},
        {"x/sound/card1/xx/sound/card2/pcmC2D0c", true}, // a later occurrence counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(uevent::isSoundCapturePath(c.header), c.capture) << c.header;
}

TEST(KernelEventText, DeviceNodeNameIsTheLastComponent)
{
    // A name of "." or ".." comes back empty, like a missing one, so that a node name taken from
    // an event cannot stand for a directory. Text without any slash is returned whole.
    EXPECT_EQ(uevent::deviceNodeName(kUnder + "tty/ttyACM0"), "ttyACM0");
    EXPECT_EQ(uevent::deviceNodeName(kUnder + "video4linux/video3"), "video3");
    EXPECT_EQ(uevent::deviceNodeName(kUnder + "tty/"), "");
    EXPECT_EQ(uevent::deviceNodeName(kUnder + "tty/.."), "");
    EXPECT_EQ(uevent::deviceNodeName(kUnder + "tty/."), "");
    EXPECT_EQ(uevent::deviceNodeName("ttyACM0"), "ttyACM0");
}

TEST(KernelEventText, VhciLocationOfADevice)
{
    // The bus id is the path component right after the usbN directory, so 3-1.4 further down does
    // not replace 3-1. Refused rows expect controller -1 and an empty bus id.
    const struct
    {
        std::string header;
        bool ok;
        int controller;
        const char* busId;
    } cases[] = {
        {kUnder + "tty/ttyACM0", true, 0, "3-1"},
        // Behind a hub on the port: the bus id of the device on the port.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1.4/3-1.4:1.0/tty/ttyACM0", true, 0, "3-1"},
        {"add@/devices/platform/vhci_hcd.12/usb27/27-3/27-3:1.0/tty/ttyACM0", true, 12, "27-3"},
        {"add@/devices/platform/vhci_hcd.0/usb3", false, -1, ""},
        {"add@/devices/platform/vhci_hcd.0/usb3/", false, -1, ""},
        {"add@/devices/platform/vhci_hcd/usb3/3-1/3-1:1.0/tty/ttyACM0", false, -1, ""},
        {"add@/devices/platform/vhci_hcd./usb3/3-1/3-1:1.0/tty/ttyACM0", false, -1, ""},
        {"add@/devices/platform/vhci_hcd.0x/usb3/3-1/3-1:1.0/tty/ttyACM0", false, -1, ""},
        {"add@/devices/platform/vhci_hcd.00000/usb3/3-1/3-1:1.0/tty/ttyACM0", false, -1, ""},
        {"add@/devices/platform/../vhci_hcd.0/3-1/tty/ttyACM0", false, -1, ""},
        {"add@/devices/pci0000:00/vhci_hcd.0/usb3/3-1/tty/ttyACM0", false, -1, ""},
        {"add@/devices/platform/vhci_hcd.0/usb3/3 1/tty/ttyACM0", false, -1, ""},
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop so that a refused row is compared with a fresh location and not
        // with the result of the row before.
        uevent::VhciLocation where;
        ASSERT_EQ(uevent::locateVhciDevice(c.header, &where), c.ok) << c.header;
        EXPECT_EQ(where.controller, c.controller) << c.header;
        EXPECT_EQ(where.busId, c.busId) << c.header;
        if (c.ok)
        {
            // For the row with vhci_hcd.12 this expects "vhci_hcd.12", the directory name rebuilt
            // from the parsed number.
            EXPECT_EQ(where.controllerName, "vhci_hcd." + std::to_string(c.controller));
        }
    }
}

TEST(KernelEventText, OnlyTheKernelIsBelieved)
{
    using uevent::Sender;
    // The values of a Sender are, in order, the port id, the group mask, whether credentials came
    // along, their user id, and whether the datagram was cut. The mask has to equal 1: 0xFFFFFFFF
    // contains that bit and is still refused. Missing credentials are accepted, but credentials
    // that are present must be root's. The cut row is otherwise identical to the accepted one with
    // root credentials, so the last flag alone decides it.
    const struct
    {
        const char* name;
        Sender sender;
        bool accepted;
    } cases[] = {
        {"kernel", Sender{0, 1, false, 0, false}, true},
        {"kernel with root credentials", Sender{0, 1, true, 0, false}, true},
        {"a process (port id)", Sender{4242, 1, false, 0, false}, false},
        {"udev's group", Sender{0, 2, false, 0, false}, false},
        {"unicast", Sender{0, 0, false, 0, false}, false},
        {"every group", Sender{0, 0xFFFFFFFFu, false, 0, false}, false},
        {"credentials of a user", Sender{0, 1, true, 1000, false}, false},
        {"cut datagram", Sender{0, 1, true, 0, true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uevent::isKernelDatagram(c.sender), c.accepted) << c.name;
}

} // namespace
