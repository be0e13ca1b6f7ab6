// The pure message codecs: login, pings, the isochronous reply conversion,
// the UAS rewrite and the small readers of server replies.

#include <gtest/gtest.h>

#include "connection/HubCodec.h"
#include "connection/RequestCodec.h"
#include "connection/SendToGadgetPayload.h"
#include "connection/ServerMessageCodec.h"
#include "connection/ToggleRendaloPayload.h"
#include "payloads/ByteOrder.h"
#include "tests/connection/MsgBytes.h"

using namespace msgbytes;

TEST(HubCodec, LoginIsByteExact)
{
    MsgPtr msg(hubcodec::buildHubLogin("alice (alice)", "box", hubcodec::versionBytes("6.0.2")));
    // The payload is 132 bytes: two text fields of 64 bytes each, then four version bytes.
    Bytes expected = header(0, 0, 132);
    append(expected, field("alice (alice)", 64));
    append(expected, field("box", 64));
    // Three version numbers come from versionBytes; the fourth byte of the field stays zero.
    append(expected, {6, 0, 2, 0});
    EXPECT_EQ(fromMsg(msg.get()), expected);
}

TEST(HubCodec, LoginCutsLongTextsTo63Bytes)
{
    // Both texts are longer than their 64-byte fields, so each keeps 63 characters and gives the
    // last byte to the terminator.
    const std::string longId(80, 'x');
    const std::string longHost(70, 'h');
    MsgPtr msg(hubcodec::buildHubLogin(longId, longHost, {6, 0, 2}));
    const uint8_t* p = msgPayload(msg.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), std::string(63, 'x'));
    // Without this zero, a reader taking the id as a C string would run on into the host name,
    // which starts at byte 64.
    EXPECT_EQ(p[63], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 64)), std::string(63, 'h'));
    EXPECT_EQ(p[127], 0);
}

TEST(HubCodec, ClientIdRules)
{
    // The rows fix the order of precedence: a setting that is not blank after trimming wins even
    // on Android, then comes the fixed Android name, then the sudo user, and last the full name
    // with the account name. A setting of spaces counts as blank. The sudo user's name fills both
    // parts, as in "bob (bob)".
    struct Case
    {
        const char* setting;
        bool android;
        const char* sudoUser;
        const char* expected;
    } cases[] = {
        {"  my client \t", false, "", "my client"},
        {"", false, "", "Alice Smith (alice)"},
        {"   ", false, "bob", "bob (bob)"},
        {"", true, "bob", "android"},
        {"named", true, "", "named"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hubcodec::resolveClientId(c.setting, c.android, c.sudoUser, "Alice Smith", "alice"),
                  wxString(c.expected))
            << c.setting;
}

TEST(HubCodec, VersionBytes)
{
    EXPECT_EQ(hubcodec::versionBytes("6.0.2"), (std::array<uint8_t, 3>{6, 0, 2}));
    // Each part is read up to its first character that is not a digit, so "2b" gives 2 and "x"
    // gives 0. Parts that are missing, as in "7", are 0 too.
    EXPECT_EQ(hubcodec::versionBytes("10.2b.x"), (std::array<uint8_t, 3>{10, 2, 0}));
    EXPECT_EQ(hubcodec::versionBytes("7"), (std::array<uint8_t, 3>{7, 0, 0}));
    // Each part is kept in one byte without clamping: 300 - 256 = 44.
    EXPECT_EQ(hubcodec::versionBytes("300.1.1"), (std::array<uint8_t, 3>{44, 1, 1}));
}

TEST(HubCodec, PingsAndDebugLevel)
{
    MsgPtr ping(hubcodec::buildClientPing());
    EXPECT_EQ(fromMsg(ping.get()), header(10, 0, 0));
    MsgPtr ack(hubcodec::buildHubInfoAck());
    EXPECT_EQ(fromMsg(ack.get()), header(9, 0, 0));
    // The acknowledgement carries the low 32 bits of the value, little-endian: 0x1234567890 loses
    // its leading 0x12, and 0x34567890 goes out as 90 78 56 34.
    MsgPtr pong(hubcodec::buildServerPingAck(0x1234567890ull));
    EXPECT_EQ(fromMsg(pong.get()), message(15, 0, {0x90, 0x78, 0x56, 0x34}));

    MsgPtr debugOn(hubcodec::buildSetDebugLevel(true, "12345"));
    // The payload is one on/off byte followed by a 32-byte marker field, 33 bytes in all.
    Bytes expected{1};
    append(expected, field("12345", 32));
    EXPECT_EQ(fromMsg(debugOn.get()), message(46, 0, expected));
    // A marker of 32 bytes or more fills the field without a terminator.
    MsgPtr debugOff(hubcodec::buildSetDebugLevel(false, std::string(40, 'm')));
    expected = {0};
    // Of the 40 characters 32 are sent. Unlike the login fields, this one must be read by its
    // length, since no zero byte ends it.
    append(expected, Bytes(32, 'm'));
    EXPECT_EQ(fromMsg(debugOff.get()), message(46, 0, expected));
}

TEST(HubCodec, ShortHubInfoIsNotRead)
{
    // The payload is filled with a non-zero byte, so a parser that copied fields before checking
    // the length would leave something other than 0 in protocolVersion.
    MsgPtr msg(toMsg(message(1, 0, Bytes(186, 8))));
    hubcodec::HubInfo info;
    EXPECT_FALSE(hubcodec::parseHubInfo(msg.get(), info));
    EXPECT_EQ(info.protocolVersion, 0);
}

TEST(RequestCodec, Md5DigestsOfRfc1321)
{
    // Digests are compared as lowercase hexadecimal text, so the letter case is part of the
    // contract. Empty input is valid and has a digest of its own.
    EXPECT_EQ(requestcodec::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(requestcodec::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(requestcodec::md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(ServerCodec, BindStatusMapping)
{
    // In this table 1 gives result 0 and -1 gives 1, while -7 to -9 give -status - 1, so -8
    // becomes 7. Status -6 alone leaves the decision pending. The other values listed, 0 and
    // positive 2 among them, share result 4.
    struct Case
    {
        int32_t status;
        bool pending;
        int32_t result;
    } cases[] = {{1, false, 0},  {-1, false, 1}, {-6, true, 0},  {-7, false, 6}, {-8, false, 7},
                 {-9, false, 8}, {0, false, 4},  {2, false, 4},  {-4, false, 4}, {-5, false, 4},
                 {-10, false, 4}};
    for (const Case& c : cases)
    {
        const servercodec::BindDecision d = servercodec::mapBindStatus(c.status);
        EXPECT_EQ(d.pending, c.pending) << c.status;
        // A pending decision has no final result yet, so its result field is left unchecked and
        // the 0 in that row is a filler.
        if (!c.pending)
        {
            EXPECT_EQ(d.result, c.result) << c.status;
        }
    }
}

// A server's text is read up to its zero byte and at most to the bound, cut
// before a character that crosses it.
TEST(ServerCodec, TextsAreReadToTheirBound)
{
    struct Row
    {
        const char* what;
        // Rows with a zero byte inside pass an explicit length to std::string; built from the bare
        // literal, the text would end at that zero and the bytes after it would be lost.
        std::string payload;
        // Counted in bytes of the payload, not in characters.
        size_t bound;
        std::string text; // UTF-8
        // True when text goes on past the bound. A zero byte right at the bound, or the end of the
        // payload there, is no cut.
        bool cut;
    } rows[] = {
        {"shorter, ended", std::string("abc\0xyz", 7), 4, "abc", false},
        {"at the bound, not ended", "abcd", 4, "abcd", false},
        {"at the bound, ended", std::string("abcd\0", 5), 4, "abcd", false},
        {"a byte past the bound", "abcde", 4, "abcd", true},
        {"ended within the bound, long after", std::string("ab\0cdefgh", 9), 4, "ab", false},
        {"two-byte character across the bound", "abc\xC3\xA9", 4, "abc", true},
        {"three-byte character across the bound", "ab\xE2\x82\xAC", 4, "ab", true},
        {"four-byte character across the bound", "a\xF0\x9F\x98\x80", 4, "a", true},
        {"character ending at the bound", "ab\xC3\xA9z", 4, "ab\xC3\xA9", true},
    };
    for (const Row& row : rows)
    {
        MsgPtr msg(toMsg(message(79, 0, Bytes(row.payload.begin(), row.payload.end()))));
        wxString text;
        // Starts as the opposite of what is expected, so a call that never writes the flag fails
        // the row.
        bool cut = !row.cut;
        ASSERT_TRUE(servercodec::readTextAt(msg.get(), 0, text, false, row.bound, &cut)) << row.what;
        EXPECT_EQ(text.utf8_string(), row.text) << row.what;
        EXPECT_EQ(cut, row.cut) << row.what;
    }
    // Text in the server's locale: Latin-1 bytes are read as such, cut as bytes.
    MsgPtr latin(toMsg(message(24, 0, {'x', 'x', 0xE9, 't', 0xE9, 0})));
    wxString text;
    bool cut = false;
    // Offset 2 skips both x bytes, and the bound of 2 takes 0xE9 and 't'. The next byte is another
    // 0xE9 rather than a zero, so the text counts as cut. The bound applies to the bytes received:
    // the result is three bytes long in UTF-8.
    ASSERT_TRUE(servercodec::readTextAt(latin.get(), 2, text, true, 2, &cut));
    EXPECT_EQ(text.utf8_string(), "\xC3\xA9t");
    EXPECT_TRUE(cut);
    // An offset beyond the payload reads nothing.
    EXPECT_FALSE(servercodec::readTextAt(latin.get(), 7, text, true, 2, &cut));
}

TEST(ServerCodec, AvailableGadgetsCountIsCheckedIn64Bits)
{
    // 2 entries need 4 + 260 bytes.
    Bytes payload{2, 0, 0, 0};
    // Each entry takes 130 bytes, so two make 260 after the four-byte count.
    append(payload, Bytes(260, 0xAB));
    MsgPtr ok(toMsg(message(90, 5, payload)));
    uint32_t count = 0;
    std::vector<uint8_t> entries;
    ASSERT_TRUE(servercodec::parseAvailableGadgets(ok.get(), count, entries));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries.size(), 260u);

    // One byte less leaves 259 for two entries. The whole reply is refused, not shortened to the
    // one entry that is complete.
    payload.pop_back();
    MsgPtr shortMsg(toMsg(message(90, 5, payload)));
    EXPECT_FALSE(servercodec::parseAvailableGadgets(shortMsg.get(), count, entries));

    // A count whose byte size wraps in 32 bits (0x1F81F82 * 130 = 2^32 + 4)
    // must not pass as 8 bytes.
    Bytes wrapping{0x82, 0x1F, 0xF8, 0x01};
    // In 32-bit arithmetic the size would come out as 4, and these 8 bytes would seem enough for
    // more than 33 million entries.
    append(wrapping, Bytes(8, 0));
    MsgPtr wrapped(toMsg(message(90, 5, wrapping)));
    EXPECT_FALSE(servercodec::parseAvailableGadgets(wrapped.get(), count, entries));

    // Past the most entries kept: the first ones.
    Bytes three{3, 0, 0, 0};
    for (uint8_t entry : {0xA1, 0xB2, 0xC3})
        append(three, Bytes(130, entry));
    MsgPtr many(toMsg(message(90, 5, three)));
    ASSERT_TRUE(servercodec::parseAvailableGadgets(many.get(), count, entries, 2));
    // The count is lowered along with the entries, so it still matches the bytes returned: 2 * 130
    // = 260.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries, Bytes(three.begin() + 4, three.begin() + 4 + 260));
}

namespace {

// An IsoTransferV2Ack: result, error count, start frame, descriptors (slot,
// actual, status), then the packed data.
Bytes isoV2Payload(int32_t result, const std::vector<std::pair<uint32_t, uint32_t>>& packets, const Bytes& data)
{
    Bytes p;
    // The cast keeps the bit pattern of a negative result: -32 is written as E0 FF FF FF.
    putLe(p, static_cast<uint32_t>(result), 4);
    putLe(p, 0, 4);
    // An arbitrary non-zero start frame, so that losing it in the conversion would show.
    putLe(p, 77, 4);
    // Each descriptor takes 12 bytes. Nothing checks the lengths against the result or the data,
    // which lets the failure cases build contradictory replies.
    for (const auto& packet : packets)
    {
        putLe(p, packet.first, 4);
        putLe(p, packet.second, 4);
        putLe(p, 0, 4);
    }
    append(p, data);
    return p;
}

// Reads the first payload word as signed. The payload must hold at least four bytes, so callers
// check its length first.
int32_t statusOf(const MsgHeader* msg) { return static_cast<int32_t>(byteorder::le32(msgPayload(msg))); }

} // namespace

TEST(ServerCodec, IsoReplyConversions)
{
    // Three packets with slots of 8 bytes received 8, 3 and 5 bytes: each
    // moves to the start of its slot.
    Bytes received;
    append(received, Bytes(8, 0xA1));
    append(received, Bytes(3, 0xB2));
    append(received, Bytes(5, 0xC3));
    // The data grows from 16 to 24 bytes, three full slots: the second packet is followed by 5
    // zero bytes and the third by 3. The result word stays 16, because it counts the bytes
    // received and not the padding.
    Bytes spread;
    append(spread, Bytes(8, 0xA1));
    append(spread, Bytes(3, 0xB2));
    append(spread, Bytes(5, 0));
    append(spread, Bytes(5, 0xC3));
    append(spread, Bytes(3, 0));
    struct Case
    {
        const char* what;
        Bytes payload;
        Bytes converted; // the payload of the IsoTransferAck
    } cases[] = {
        {"packets spread into their slots", isoV2Payload(16, {{8, 8}, {8, 3}, {8, 5}}, received),
         isoV2Payload(16, {{8, 8}, {8, 3}, {8, 5}}, spread)},
        {"negative result", isoV2Payload(-32, {{8, 0}}, {}), isoV2Payload(-32, {{8, 0}}, {})},
        {"OUT transfer: actual lengths, no data", isoV2Payload(0, {{192, 192}, {192, 96}}, {}),
         isoV2Payload(0, {{192, 192}, {192, 96}}, {})},
    };
    for (const Case& c : cases)
    {
        MsgPtr msg = toMsg(message(76, 9, c.payload));
        // The conversion takes the owning pointer itself, as the message may need more room than
        // it arrived with. The bytes to compare are therefore fetched after the call.
        EXPECT_TRUE(servercodec::convertIsoReply(msg)) << c.what;
        // The type changes from 76 to 37 and the device address stays 9. The head and descriptors
        // keep their layout, so isoV2Payload can build the expected payload as well.
        Bytes expected = message(37, 9, c.converted);
        EXPECT_EQ(fromMsg(msg), expected) << c.what;
    }
}

TEST(ServerCodec, InconsistentIsoReplyBecomesAFailedTransfer)
{
    // Each row breaks one rule. For example, actual lengths 4 + 2 = 6 disagree with a result of 8;
    // in the row with the huge slots the actual lengths do add up to 4, so the slots alone must
    // cause the refusal.
    struct Case
    {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"no payload", {}},
        {"result only", {0, 0, 0, 0}},
        {"result beyond payload", isoV2Payload(100, {{8, 8}}, Bytes(8, 1))},
        {"no descriptor", isoV2Payload(0, {}, {})},
        {"actual longer than slot", isoV2Payload(9, {{8, 9}}, Bytes(9, 1))},
        {"actual lengths not adding up", isoV2Payload(8, {{8, 4}, {8, 2}}, Bytes(8, 1))},
        {"slots beyond the frame limit", isoV2Payload(4, {{0xFFFFFFF0u, 2}, {0xFFFFFFF0u, 2}}, Bytes(4, 1))},
        {"OUT transfer with a stray data byte", isoV2Payload(0, {{8, 8}}, Bytes(1, 1))},
        {"OUT transfer, actual longer than slot", isoV2Payload(0, {{8, 9}}, {})},
    };
    for (const Case& c : cases)
    {
        MsgPtr msg = toMsg(message(76, 3, c.payload));
        // False does not mean the message is unusable: it has been turned into a reply of the
        // converted type for the same device, with a failure status, so the request can still be
        // completed.
        EXPECT_FALSE(servercodec::convertIsoReply(msg)) << c.what;
        EXPECT_EQ(msg->type, 37) << c.what;
        EXPECT_EQ(uint32_t{msg->address}, 3u) << c.what;
        // Must hold before statusOf reads the payload. The first row arrives with no payload at
        // all, so the conversion has to supply the 12-byte head itself.
        ASSERT_GE(uint32_t{msg->payloadLength}, 12u) << c.what;
        EXPECT_EQ(statusOf(msg.get()), -71) << c.what;
    }
}

namespace {

// A CtrlTransferAck answering GET_DESCRIPTOR(configuration) with one
// configuration descriptor and the given interface descriptors.
Bytes configReply(const std::vector<std::pair<uint8_t, uint8_t>>& interfaces, int32_t status = 0,
                  int cutActualBy = 0)
{
    // The total length (bytes 2 and 3) and the interface count (byte 4) stay fixed whatever
    // interfaces are appended. A rewrite has to walk the descriptors by their own lengths within
    // the actual length.
    Bytes data{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    // Each pair is an interface's class and protocol, placed at bytes 5 and 7 of its descriptor;
    // the subclass between them is always 6.
    for (const auto& i : interfaces)
        append(data, {9, 4, 0, 0, 2, i.first, 6, i.second, 0});
    // The eight setup bytes of the request come first. The descriptor type, 2 for a configuration,
    // is the high byte of the value field, at payload offset 3.
    Bytes p{0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    putLe(p, static_cast<uint32_t>(status), 4);
    // cutActualBy lowers just the stated length; the data itself is still appended whole.
    putLe(p, static_cast<uint32_t>(data.size() - cutActualBy), 4);
    append(p, data);
    return message(14, 7, p);
}

// Skips the 16-byte head (setup, status, actual length) and the 9-byte configuration descriptor,
// then takes byte 7 of the chosen interface: payload offset 32 for index 0, 59 for index 3.
uint8_t protocolOfInterface(const MsgHeader* msg, int index) { return msgPayload(msg)[16 + 9 + 9 * index + 7]; }

} // namespace

TEST(ServerCodec, UasInterfacesBecomeBulkOnlyWhenTheRewriteApplies)
{
    MsgPtr msg(toMsg(configReply({{8, 0x62}, {8, 0x50}, {3, 0x62}, {8, 0x62}})));
    uint32_t askedFor = 0;
    // The return value counts the interfaces changed: the first and the last. The second already
    // had protocol 0x50 and is not counted. The callback receives the device address from the
    // header and decides whether that device is to be rewritten.
    EXPECT_EQ(servercodec::rewriteUasDescriptors(msg.get(), [&](uint32_t a) { askedFor = a; return true; }), 2);
    EXPECT_EQ(askedFor, 7u);
    EXPECT_EQ(protocolOfInterface(msg.get(), 0), 0x50);
    EXPECT_EQ(protocolOfInterface(msg.get(), 1), 0x50);
    EXPECT_EQ(protocolOfInterface(msg.get(), 2), 0x62); // another class
    EXPECT_EQ(protocolOfInterface(msg.get(), 3), 0x50);

    MsgPtr notWanted(toMsg(configReply({{8, 0x62}})));
    EXPECT_EQ(servercodec::rewriteUasDescriptors(notWanted.get(), [](uint32_t) { return false; }), 0);
    EXPECT_EQ(protocolOfInterface(notWanted.get(), 0), 0x62);
}

TEST(ServerCodec, UasRewriteLeavesOtherRepliesAlone)
{
    // Agrees for any device, so what holds the rewrite back below is the content of the reply.
    const auto always = [](uint32_t) { return true; };
    // A failed transfer, and a descriptor cut off by the actual length.
    for (const Bytes& bytes : {configReply({{8, 0x62}}, -32), configReply({{8, 0x62}}, 0, 2)})
    {
        MsgPtr msg(toMsg(bytes));
        // In the second reply the actual length is 18 - 2 = 16, so the interface descriptor has 7
        // valid bytes and its protocol, at data offset 16, is the first byte outside.
        EXPECT_EQ(servercodec::rewriteUasDescriptors(msg.get(), always), 0);
        EXPECT_EQ(fromMsg(msg.get()), bytes);
    }
    // A device descriptor request, and a reply too short for its head.
    Bytes device = configReply({{8, 0x62}});
    // 33 is the header size, so this is the descriptor type in the setup bytes; 1 asks for a
    // device descriptor. The data still looks like a configuration, which shows that the request
    // decides.
    device[33 + 3] = 1;
    MsgPtr deviceMsg(toMsg(device));
    EXPECT_EQ(servercodec::rewriteUasDescriptors(deviceMsg.get(), always), 0);
    // Ten bytes end inside the status word, before the actual length.
    MsgPtr tiny(toMsg(message(14, 7, {0x80, 6, 0, 2, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(servercodec::rewriteUasDescriptors(tiny.get(), always), 0);
    // An actual length larger than the data never reads past the payload.
    Bytes lying = configReply({{8, 0x62}});
    // Payload offset 12 holds the actual length, which becomes 0xFFFF.
    lying[33 + 12] = 0xFF;
    lying[33 + 13] = 0xFF;
    // Leaves 5 bytes of the interface descriptor, so its protocol byte is no longer in the
    // message.
    lying.resize(lying.size() - 4);
    // The header's payload length starts at byte 29 and has to follow the cut. It is now 30, which
    // fits in the low byte.
    lying[29] = static_cast<uint8_t>(lying.size() - 33);
    MsgPtr lyingMsg(toMsg(lying));
    EXPECT_EQ(servercodec::rewriteUasDescriptors(lyingMsg.get(), always), 0);
}

TEST(PayloadXml, ToggleRendaloAndSendToGadgetRoundTrip)
{
    ToggleRendaloPayload toggle;
    // Contains characters that XML reserves, so both the escaping and its reversal are exercised.
    toggle.serverSerial = "S&<1>";
    toggle.on = true;
    const wxString xml = toggle.toXml(94);
    EXPECT_EQ(xml, "<ToggleRendaloPayload eventId=\"94\" serverSerial=\"S&amp;&lt;1&gt;\" on=\"true\"/>\n");
    ToggleRendaloPayload back;
    ASSERT_TRUE(back.fromXml(xml));
    EXPECT_EQ(back.serverSerial, "S&<1>");
    EXPECT_TRUE(back.on);
    // The root element's name is not checked, and the flag is true for the exact text "true", not
    // "True". The missing serial clears the one read before, so an object can be reused without
    // keeping old values.
    ASSERT_TRUE(back.fromXml("<X on=\"True\"/>"));
    EXPECT_FALSE(back.on);
    EXPECT_EQ(back.serverSerial, "");

    SendToGadgetPayload gadget;
    // Above the signed 32-bit range, so a signed conversion would print a negative number.
    gadget.address = 4000000000u;
    gadget.myConnectionId = 3;
    gadget.targetConnectionId = 65535;
    EXPECT_EQ(gadget.toXml(154), "<SendToGadgetPayload eventId=\"154\" address=\"4000000000\" myConnectionId=\"3\" "
                                 "targetConnectionId=\"65535\"/>\n");
    SendToGadgetPayload read;
    // Numbers are read leniently and reduced to the field's width: -1 becomes 2^32 - 1, and 65537
    // becomes 1 in 16 bits. Leading spaces and trailing letters are ignored.
    ASSERT_TRUE(read.fromXml("<SendToGadgetPayload address=\"-1\" myConnectionId=\"65537\" targetConnectionId=\" 7x\"/>"));
    EXPECT_EQ(read.address, 4294967295u);
    EXPECT_EQ(read.myConnectionId, 1);
    EXPECT_EQ(read.targetConnectionId, 7);
    // 2^32 is one more than the field can hold and reads as 0; the call still succeeds.
    ASSERT_TRUE(read.fromXml("<SendToGadgetPayload address=\"4294967296\"/>"));
    EXPECT_EQ(read.address, 0u);
    EXPECT_FALSE(read.fromXml("not xml"));
}
