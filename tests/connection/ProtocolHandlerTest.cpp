// The protocol handler both ways, against the scripted test server: every
// request id to the exact message the server receives, and every server
// message type to its bus event or its hand-off to the client driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "connection/AvailableGadgetsPayload.h"
#include "connection/EncryptedRequest.h"
#include "connection/ProtocolHandler.h"
#include "connection/ReportedDevices.h"
#include "connection/QuafliedAddressTimePayload.h"
#include "connection/RemoteExecResponse.h"
#include "connection/SendToGadgetPayload.h"
#include "connection/StartServerAdminPayload.h"
#include "connection/ToggleRendaloPayload.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/PortPowerControlPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "payloads/SetDebugLevelPayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/UnbindAckEvent.h"
#include "tests/connection/HubConnection.h"
#include "tests/connection/MsgBytes.h"
#include "tests/connection/ReplyRequests.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFlood.h"
#include "tests/support/MessageBoxLog.h"

using namespace zvtest;
using msgbytes::Bytes;
using msgbytes::field;
using msgbytes::header;
using msgbytes::message;

namespace {

// Requests the server received, without the connection's own exchanges.
std::vector<Bytes> requestsReceived(HubConnection& hub)
{
    // The server's log is never cleared, so the result covers the whole life of the connection and
    // grows from call to call. Callers either compare the full list or take a count first and look
    // at what came after it.
    std::vector<Bytes> out;
    for (const auto& entry : hub.server.log().messages())
    {
        const uint8_t type = entry.message.type;
        // Type 15, for one, is the client's answer to a server ping of type 12, so it can appear
        // between two requests at any moment. With these four types left out, the remaining list
        // depends on the test's own requests and can be compared exactly.
        if (type == 0 || type == 9 || type == 10 || type == 15)
            continue;
        // Encoding the whole message puts the header into the comparison too. Expected values
        // built with header() or message() hold zero for timeoutMs, tag and context, so a request
        // that filled one of these would not compare equal.
        out.push_back(zvts::encodeMessage(entry.message));
    }
    return out;
}

// Waits for at least this many requests, not exactly this many. A surplus request also ends the
// wait, so a caller that wants to rule one out has to compare the list or its size afterwards.
bool waitForRequests(HubConnection& hub, size_t count)
{
    return pumpUntil([&] { return requestsReceived(hub).size() >= count; });
}

// Counts in the raw log, so unlike requestsReceived() it leaves out no type. The count covers the
// whole connection; callers compare it with an earlier count to see a new arrival.
size_t countReceived(HubConnection& hub, uint8_t type, uint32_t address)
{
    size_t count = 0;
    for (const auto& entry : hub.server.log().messages())
        count += entry.message.type == type && entry.message.address == address;
    return count;
}

// Sends use (or stop-using) requests for the devices the way the program
// does, over the bus, and waits until the server has them: answers sent
// after this answer requests of the client's.
bool ask(HubConnection& hub, EventId id, const std::vector<uint32_t>& addresses)
{
    // Only the two ids for using and for stopping are meant here: whatever is not PerformUseDevice
    // is waited for as type 35.
    const uint8_t type = id == EventId::PerformUseDevice ? 25 : 35;
    // The counts are taken before anything is posted, because an earlier request for the same
    // device stays in the log. If device 101 was already asked for once, the wait below ends only
    // when its count goes from 1 to 2.
    std::map<uint32_t, size_t> before;
    for (uint32_t a : addresses)
        before[a] = countReceived(hub, type, a);
    for (uint32_t a : addresses)
    {
        QualifiedAddressPayload request;
        request.address = a;
        request.connectionId = hub.options.connectionId;
        bus::postPayload(id, request);
    }
    // Every address must have passed its own earlier count. A total over the addresses would not
    // do, since two requests for one device could then hide a missing one for another. An address
    // listed twice is satisfied by its first new arrival.
    return pumpUntil([&] {
        for (uint32_t a : addresses)
            if (countReceived(hub, type, a) <= before[a])
                return false;
        return true;
    });
}

// The terminator is a choice because the messages differ: the rename (type 40) carries the bare
// bytes, while the custom event (47) and the reverse client requests (62 and 63) end with a zero
// byte.
Bytes text(const std::string& s, bool terminator)
{
    Bytes out(s.begin(), s.end());
    if (terminator)
        out.push_back(0);
    return out;
}

// The first part is taken by value, so the caller's bytes stay as they are and calls can be nested
// or started from a braced list.
Bytes concat(Bytes a, const Bytes& b)
{
    msgbytes::append(a, b);
    return a;
}

// The payload is copied into the returned function, so a table of rows can be built first and each
// row sent later, when its turn comes, whatever happens to the variable it was made from.
template <class T>
std::function<void()> post(EventId id, T payload)
{
    return [id, payload] { bus::postPayload(id, payload); };
}

// The default of 1 is the connectionId that HubConnection::Options starts with; another number
// makes a request that the connection under test must leave alone.
QualifiedAddressPayload address(uint32_t a, uint16_t connectionId = 1)
{
    QualifiedAddressPayload p;
    p.address = a;
    p.connectionId = connectionId;
    return p;
}

AddressConnIdStringPayload addressText(uint32_t a, const wxString& s, uint16_t connectionId = 1)
{
    AddressConnIdStringPayload p;
    p.address = a;
    p.connectionId = connectionId;
    p.string = s;
    return p;
}

// The recorder in the request test subscribes to exactly these ids. A new row in that test needs
// its id here as well, or its count stays at zero and a row that expects the event to be passed on
// fails.
const std::vector<EventId> kRequestIds = {
    EventId::PerformUseDevice,          EventId::PerformStopUsingDevice,     EventId::PerformRenameServer,
    EventId::PerformRenameServerByHostnamePort, EventId::PerformSetDeviceNickname, EventId::PerformCustomDeviceEvent,
    EventId::PerformPortPowerControl,   EventId::PerformStartServerAdmin,    EventId::PerformEncryptedRequest,
    EventId::PerformEncryptedRequestAlt, EventId::PerformIgnoreDevice,       EventId::PerformAddReverseClient,
    EventId::PerformRemoveReverseClient, EventId::PerformRequest80,          EventId::PerformListReverseClients,
    EventId::PerformRequest78,          EventId::PerformAddressRequest81,    EventId::PerformUseDeviceWithPassword,
    EventId::PerformToggleRendalo,      EventId::PerformClaimPort,           EventId::PerformReleasePort,
    EventId::PerformAddressRequest85,   EventId::PerformAutoprobeOff,        EventId::PerformAutoprobeOn,
    EventId::PerformListAvailableGadgets, EventId::PerformSendToGadget,
};

} // namespace

// The rows run one after another on a single connection, and after each one the complete list of
// requests is compared. A message that is missing, doubled, changed or out of order therefore
// fails at the row where it first shows.
TEST(ProtocolHandlerRequests, EveryRequestBecomesItsExactMessage)
{
    // Bound first, so it is older than the protocol handler's handlers and
    // sees only what they pass on.
    BusRecorder older(kRequestIds);
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    // A rename by host name is matched by port as well, and the rows need both the real port and
    // one that is off by one.
    const int port = hub.server.port();

    SetDeviceNicknamePayload nickname;
    nickname.address = 9;
    nickname.connectionId = 1;
    // The two ids have four different bytes, so the expected 34 12 78 56 fixes the byte order and
    // the order of vendor and product. On the wire they come before the address, which follows as
    // 9, 0, 0, 0.
    nickname.idVendor = 0x1234;
    nickname.idProduct = 0x5678;
    nickname.deviceSerial = "S1";
    nickname.nickname = "nick";
    PortPowerControlPayload power;
    power.address = 4;
    power.connectionId = 1;
    power.on = 1;
    EncryptedRequest encrypted;
    encrypted.data = {1, 2, 3};
    // The size is a field of its own beside the data and has to be kept equal to the number of
    // bytes by hand, here and in the copy below, which goes down to one byte.
    encrypted.size = 3;
    encrypted.connectionId = 1;
    EncryptedRequest encryptedAlt = encrypted;
    encryptedAlt.data = {9};
    encryptedAlt.size = 1;
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x1111;
    ignore.idProduct = 0x2222;
    ignore.connectionId = 1;
    ignore.deviceSerial = "SER";
    // This flag becomes the single byte 1 between the two ids and the 128-byte serial field of
    // message 61.
    ignore.qualifyBySerial = true;
    ReversePayload reverse;
    // This request names its server by serial and carries no connection id. TS-0001 is the serial
    // of the scripted server, so this connection takes it and sends the client's host and port
    // joined as client.example:7573 with a zero byte.
    reverse.serverSerial = "TS-0001";
    reverse.clientHost = "client.example";
    reverse.clientPort = 7573;
    RenameServerPayload rename;
    rename.serverSerial = "TS-0001";
    // The accented letter takes two bytes in UTF-8, so the three characters must arrive as a
    // payload of four bytes.
    rename.serverName = wxString::FromUTF8("N\xC3\xA9v");
    RenameServerPayload renameOther = rename;
    renameOther.serverSerial = "OTHER";
    auto byHost = [](const wxString& host, int p, const wxString& name) {
        RenameServerByHostnamePortEvent e;
        e.hostname = host;
        e.port = p;
        e.serverName = name;
        return e;
    };
    StringPayload listReverse;
    listReverse.string = "TS-0001";
    StringPayload listOther;
    listOther.string = "OTHER";
    ToggleRendaloPayload toggle;
    toggle.serverSerial = "TS-0001";
    toggle.on = true;
    SendToGadgetPayload gadget;
    gadget.address = 16;
    gadget.myConnectionId = 1;
    // The two ids play different parts: myConnectionId picks the connection that sends, and
    // targetConnectionId travels in the payload, where 2 becomes the two bytes 2, 0. The copy
    // below changes only the first, which is enough to make it someone else's request.
    gadget.targetConnectionId = 2;
    SendToGadgetPayload gadgetOther = gadget;
    gadgetOther.myConnectionId = 2;

    // What a row checks goes beyond the message: passedOn says whether the event is left to older
    // handlers. Rows for another connection or server are passed on, since a different handler may
    // own them, while several of the connection's own requests end here.
    struct Row
    {
        const char* what;
        EventId id;
        std::function<void()> send;
        std::vector<Bytes> expected; // none: not this connection's request
        bool passedOn;
    };
    // In the password rows the text up to a backslash is a user name. The payload is 32 hex digits
    // made from the password, then the user name if there is one, with no separator and no
    // terminator. An empty password still sends its 32 digits.
    const Row rows[] = {
        {"use", EventId::PerformUseDevice, post(EventId::PerformUseDevice, address(5)), {header(25, 5, 0)}, true},
        {"use, other connection", EventId::PerformUseDevice, post(EventId::PerformUseDevice, address(5, 2)), {}, true},
        {"stop using", EventId::PerformStopUsingDevice, post(EventId::PerformStopUsingDevice, address(6)),
         {header(35, 6, 0)}, true},
        {"rename", EventId::PerformRenameServer, post(EventId::PerformRenameServer, rename),
         {message(40, 0, text("N\xC3\xA9v", false))}, true},
        {"rename, other serial", EventId::PerformRenameServer, post(EventId::PerformRenameServer, renameOther), {},
         true},
        {"rename by host name", EventId::PerformRenameServerByHostnamePort,
         post(EventId::PerformRenameServerByHostnamePort, byHost("testhub", port, "A")), {message(40, 0, text("A", false))},
         true},
        {"rename by peer address", EventId::PerformRenameServerByHostnamePort,
         post(EventId::PerformRenameServerByHostnamePort, byHost("127.0.0.1", port, "B")),
         {message(40, 0, text("B", false))}, true},
        {"rename, other port", EventId::PerformRenameServerByHostnamePort,
         post(EventId::PerformRenameServerByHostnamePort, byHost("testhub", port + 1, "C")), {}, true},
        {"rename, other host", EventId::PerformRenameServerByHostnamePort,
         post(EventId::PerformRenameServerByHostnamePort, byHost("otherhub", port, "D")), {}, true},
        {"nickname", EventId::PerformSetDeviceNickname, post(EventId::PerformSetDeviceNickname, nickname),
         {message(42, 0, concat(concat({0x34, 0x12, 0x78, 0x56, 9, 0, 0, 0}, field("nick", 64)), field("S1", 128)))},
         true},
        {"custom event", EventId::PerformCustomDeviceEvent,
         post(EventId::PerformCustomDeviceEvent, addressText(3, wxString::FromUTF8("abc\xC3\xA9"))),
         {message(47, 0, text("abc\xC3\xA9", true))}, true},
        {"port power", EventId::PerformPortPowerControl, post(EventId::PerformPortPowerControl, power),
         {message(48, 4, {1, 0, 0, 0})}, true},
        {"start admin", EventId::PerformStartServerAdmin, [] { bus::postInt(EventId::PerformStartServerAdmin, 1); },
         {header(54, 0, 0)}, true},
        {"start admin, other connection", EventId::PerformStartServerAdmin,
         [] { bus::postInt(EventId::PerformStartServerAdmin, 2); }, {}, true},
        {"encrypted", EventId::PerformEncryptedRequest, post(EventId::PerformEncryptedRequest, encrypted),
         {message(56, 0, {1, 2, 3})}, true},
        {"encrypted alt", EventId::PerformEncryptedRequestAlt, post(EventId::PerformEncryptedRequestAlt, encryptedAlt),
         {message(69, 0, {9})}, true},
        {"ignore", EventId::PerformIgnoreDevice, post(EventId::PerformIgnoreDevice, ignore),
         {message(61, 0, concat({0x11, 0x11, 0x22, 0x22, 1}, field("SER", 128)))}, true},
        {"add reverse", EventId::PerformAddReverseClient, post(EventId::PerformAddReverseClient, reverse),
         {message(62, 0, text("client.example:7573", true))}, true},
        {"remove reverse", EventId::PerformRemoveReverseClient, post(EventId::PerformRemoveReverseClient, reverse),
         {message(63, 0, text("client.example:7573", true))}, true},
        {"request 80", EventId::PerformRequest80, post(EventId::PerformRequest80, addressText(0, "r80")),
         {message(80, 0, text("r80", true))}, false},
        {"list reverse", EventId::PerformListReverseClients, post(EventId::PerformListReverseClients, listReverse),
         {header(64, 0, 0)}, false},
        {"list reverse, other serial", EventId::PerformListReverseClients,
         post(EventId::PerformListReverseClients, listOther), {}, true},
        {"request 78", EventId::PerformRequest78, post(EventId::PerformRequest78, addressText(8, "")),
         {header(78, 0, 0)}, false},
        {"address request 81", EventId::PerformAddressRequest81,
         post(EventId::PerformAddressRequest81, addressText(8, "")), {header(81, 8, 0)}, false},
        {"password with user", EventId::PerformUseDeviceWithPassword,
         post(EventId::PerformUseDeviceWithPassword, addressText(2, "user\\pass")),
         {message(66, 2, text("1a1dc91c907325c69271ddf0c944bc72user", false))}, false},
        {"password alone", EventId::PerformUseDeviceWithPassword,
         post(EventId::PerformUseDeviceWithPassword, addressText(2, "secret")),
         {message(66, 2, text("5ebe2294ecd0e0f08eab7690d2a6ee69", false))}, false},
        {"empty password", EventId::PerformUseDeviceWithPassword,
         post(EventId::PerformUseDeviceWithPassword, addressText(2, "")),
         {message(66, 2, text("d41d8cd98f00b204e9800998ecf8427e", false))}, false},
        {"toggle rendezvous", EventId::PerformToggleRendalo, post(EventId::PerformToggleRendalo, toggle),
         {message(75, 0, {1})}, true},
        {"claim port", EventId::PerformClaimPort, post(EventId::PerformClaimPort, address(11)), {header(83, 11, 0)},
         true},
        {"release port", EventId::PerformReleasePort, post(EventId::PerformReleasePort, address(12)),
         {header(84, 12, 0)}, true},
        {"address request 85", EventId::PerformAddressRequest85, post(EventId::PerformAddressRequest85, address(13)),
         {header(85, 13, 0)}, false},
        {"autoprobe off", EventId::PerformAutoprobeOff, post(EventId::PerformAutoprobeOff, address(14)),
         {header(87, 0, 0)}, false},
        {"autoprobe on", EventId::PerformAutoprobeOn, post(EventId::PerformAutoprobeOn, address(14)),
         {header(88, 0, 0)}, false},
        {"list gadgets", EventId::PerformListAvailableGadgets, post(EventId::PerformListAvailableGadgets, address(15)),
         {header(89, 15, 0)}, false},
        {"send to gadget", EventId::PerformSendToGadget, post(EventId::PerformSendToGadget, gadget),
         {message(91, 16, {2, 0})}, false},
        {"send to gadget, other connection", EventId::PerformSendToGadget,
         post(EventId::PerformSendToGadget, gadgetOther), {}, true},
    };

    // Grows along with the server's log, which keeps the requests of earlier rows. A row that
    // expects nothing adds nothing and so demands that the list has not changed.
    std::vector<Bytes> expected;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Several rows share one id, such as the four renames by host name, so only the difference
        // made by this row counts.
        const size_t seenBefore = older.count(row.id);
        row.send();
        pumpIdle();
        EXPECT_EQ(older.count(row.id), seenBefore + (row.passedOn ? 1 : 0));
        expected.insert(expected.end(), row.expected.begin(), row.expected.end());
        // For a row without a message this wait is met at once, as the count has not moved.
        // Stopping here on failure matters, because later rows compare against the accumulated
        // list and would all fail with it.
        ASSERT_TRUE(waitForRequests(hub, expected.size()));
        EXPECT_EQ(requestsReceived(hub), expected);
    }
    // The stop-using request told the driver first.
    EXPECT_EQ(hub.driver.stopUsingNotices(), (std::vector<std::pair<uint32_t, uint16_t>>{{6, 1}}));
}

// The two limits are 2.4.3 for ignoring a device and 4.8.1 for listing gadgets, each tried just
// below and exactly at the limit. Version 5.0.0 shows that the parts are compared in order: its
// 0.0 is less than 8.1, yet the higher major number decides.
TEST(ProtocolHandlerRequests, VersionGatedRequests)
{
    struct Row
    {
        std::array<uint8_t, 3> version;
        bool ignoreSent;
        bool gadgetsSent;
    } rows[] = {
        {{2, 4, 2}, false, false},
        {{2, 4, 3}, true, false},
        {{4, 8, 0}, true, false},
        {{4, 8, 1}, true, true},
        {{5, 0, 0}, true, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.version[0]) + "." + std::to_string(row.version[1]) + "." +
                     std::to_string(row.version[2]));
        // The version comes from the hub information sent at login, so each row needs a connection
        // of its own.
        HubConnection::Options options;
        options.script.hubInfo.version = row.version;
        HubConnection hub(options);
        BusRecorder boxes({EventId::DisplayCoalescableMessageBox});
        ASSERT_TRUE(hub.waitBound());
        IgnoreDevicePayload ignore;
        ignore.connectionId = 1;
        ignore.idVendor = 1;
        // No serial is set, so the expected payload is the vendor id 1, 0, the product id 0, 0, a
        // zero flag and 128 zero bytes.
        bus::postPayload(EventId::PerformIgnoreDevice, ignore);
        bus::postPayload(EventId::PerformListAvailableGadgets, address(3));
        // Using a device depends on no version and is posted last. Once it arrives, the two
        // requests before it have been handled, so one that is absent was refused and is not
        // merely late.
        bus::postPayload(EventId::PerformUseDevice, address(99)); // a barrier
        // The flags count as 0 or 1: version 4.8.0 gives 1 + 1 + 0 = 2 requests, version 2.4.2
        // only the barrier.
        size_t expected = 1 + row.ignoreSent + row.gadgetsSent;
        ASSERT_TRUE(waitForRequests(hub, expected));
        std::vector<Bytes> want;
        if (row.ignoreSent)
            want.push_back(message(61, 0, concat({1, 0, 0, 0, 0}, Bytes(128, 0))));
        if (row.gadgetsSent)
            want.push_back(header(89, 3, 0));
        want.push_back(header(25, 99, 0));
        EXPECT_EQ(requestsReceived(hub), want);
        // Only the refused ignore request is told to the user. Version 2.4.2 refuses both requests
        // and shows one box, and version 4.8.0 refuses the gadget list without any.
        if (!row.ignoreSent)
        {
            ASSERT_EQ(boxes.count(EventId::DisplayCoalescableMessageBox), 1u);
            MessageBoxEvent box;
            ASSERT_TRUE(bus::readPayload(*boxes.records()[0].event, box));
            // The expected text spells out 2.4.2, which works because that is the only row whose
            // ignore request is refused. Another row below the limit would need its own text.
            EXPECT_EQ(box.message,
                      "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
            EXPECT_EQ(box.style, 516);
        }
        else
        {
            EXPECT_EQ(boxes.count(EventId::DisplayCoalescableMessageBox), 0u);
        }
    }
}

// Each text is longer than its field: 70 bytes for 64 and 130 for 128. They are plain ASCII, so
// here one character is one byte.
TEST(ProtocolHandlerRequests, TextsAreCutByUtf8Bytes)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    SetDeviceNicknamePayload nickname;
    nickname.connectionId = 1;
    nickname.nickname = wxString(70, 'n');
    nickname.deviceSerial = wxString(130, 's');
    bus::postPayload(EventId::PerformSetDeviceNickname, nickname);
    IgnoreDevicePayload ignore;
    ignore.connectionId = 1;
    ignore.qualifyBySerial = true;
    ignore.deviceSerial = wxString(130, 's');
    bus::postPayload(EventId::PerformIgnoreDevice, ignore);
    ASSERT_TRUE(waitForRequests(hub, 2));
    const std::vector<Bytes> got = requestsReceived(hub);
    // Message 42 keeps room for a terminating zero in both fields, so 63 bytes of the nickname and
    // 127 of the serial are left. The eight zeros in front are the unset ids and address.
    EXPECT_EQ(got[0], message(42, 0, concat(concat(Bytes(8, 0), field(std::string(63, 'n'), 64)),
                                            field(std::string(127, 's'), 128))));
    // The serial in message 61 is cut differently: it fills all 128 bytes and leaves no
    // terminator. The two messages must not share one rule for cutting.
    EXPECT_EQ(got[1], message(61, 0, concat({0, 0, 0, 0, 1}, Bytes(128, 's'))));
}

// The payload sets no connection id or serial, yet the connected server gets the message: one byte
// for on, then the marker padded with zeros to 32 bytes, 33 in all.
TEST(ProtocolHandlerRequests, ServerDebugLevelGoesToTheConnection)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    SetDebugLevelPayload debug;
    debug.on = true;
    debug.marker = "1700000000123456";
    bus::postPayload(EventId::SetServerDebugLevel, debug);
    ASSERT_TRUE(waitForRequests(hub, 1));
    EXPECT_EQ(requestsReceived(hub)[0], message(46, 0, concat({1}, field("1700000000123456", 32))));
}

namespace {

// Takes the address before the payload, while makeMessage takes it last. With this order the calls
// below read like those of msgbytes::message, which builds the expected bytes.
zvts::Message serverMessage(uint8_t type, uint32_t addr, Bytes payload)
{
    return zvts::makeMessage(type, std::move(payload), addr);
}

// The wide signed argument accepts negative statuses as well as sizes, and only the low 32 bits
// are written: -6 becomes FA FF FF FF.
Bytes le32(int64_t v)
{
    Bytes out;
    msgbytes::putLe(out, static_cast<uint64_t>(v), 4);
    return out;
}

// The fields lie at fixed offsets: name 0, serial 128, four zero bytes 165, the two flags 169 and
// 170, id 171, PIN 187, authorized 191, end 192. Changing one width here moves the lengths at
// which the tests expect fields to be present.
Bytes configChanged(uint32_t length)
{
    Bytes p = field("New Name", 128);
    msgbytes::append(p, field("NEWSERIAL", 37));
    msgbytes::append(p, {0, 0, 0, 0});
    p.push_back(1);                                // available
    // A value other than 1 on purpose: the event must still report it as equal to true.
    p.push_back(3);                                // enabled
    msgbytes::append(p, Bytes(16, 0x5A));          // id
    msgbytes::append(p, {0x0D, 0x0E, 0x0A, 0x0D}); // pin
    p.push_back(7);                                // authorized
    // Cuts the full 192 bytes to the wanted length. At 186 the last byte of the id is missing, at
    // 187 the id is just whole, and at 164 even the serial is one byte short.
    p.resize(length, 0);
    return p;
}

// An isochronous reply: result, error count, start frame, descriptors, data.
Bytes isoPayload(int32_t result, const std::vector<std::pair<uint32_t, uint32_t>>& packets, const Bytes& data)
{
    // The fixed part takes 12 bytes and each packet 12 more: the length of its slot, the bytes it
    // really holds, and a zero. The data follows without gaps. Nothing checks that the counts
    // agree, so inconsistent replies can be built as well.
    Bytes p = le32(result);
    msgbytes::append(p, le32(0));
    msgbytes::append(p, le32(0));
    for (const auto& packet : packets)
    {
        msgbytes::append(p, le32(packet.first));
        msgbytes::append(p, le32(packet.second));
        msgbytes::append(p, le32(0));
    }
    msgbytes::append(p, data);
    return p;
}

} // namespace

// One connection receives a long run of messages. Beside each send stands what it must lead to, in
// one of three lists for events, driver work and log lines. Events and driver work must match in
// order and number, log lines in their count. A message with no entry in any list must have no
// visible effect there.
TEST(ProtocolHandlerServerMessages, EveryTypeReachesItsEventOrTheDriver)
{
    const std::vector<EventId> ids = {EventId::BindAck,
                                      EventId::BindPending,
                                      EventId::UnbindAck,
                                      EventId::DisplayCoalescableMessageBox,
                                      EventId::DisplaySingleMessageBox,
                                      EventId::ServerConfigChanged,
                                      EventId::PortPowerControlAck,
                                      EventId::StartServerAdminReply,
                                      EventId::RemoteExecResponse,
                                      EventId::ListReverseClientsAck,
                                      EventId::UseDevice,
                                      EventId::Text79,
                                      EventId::AddressTimeReply82,
                                      EventId::AddressTimeReply86,
                                      EventId::AvailableGadgets,
                                      EventId::DeviceInfo};
    HubConnection::Options options;
    // With the server's automatic answers off, the bind and unbind results sent below are the
    // first to answer the client's requests, and each request is still open when its result
    // arrives.
    options.script.answerUse = false;
    options.script.answerStopUsing = false;
    HubConnection hub(options);
    BusRecorder events(ids);
    LogCapture log;
    ASSERT_TRUE(hub.waitBound());
    auto session = hub.session();
    const int port = hub.server.port();
    // Bind and unbind answers count only as answers to requests: ask first.
    ASSERT_TRUE(ask(hub, EventId::PerformUseDevice, {1, 101, 107, 108, 109, 100, 98, 104, 105, 110, 3, 20}));
    // These are the devices with a whole unbind result below. Devices 21 and 24 are never asked
    // for, because their messages are too short for a status and are dropped before it matters
    // whether anyone asked.
    ASSERT_TRUE(ask(hub, EventId::PerformStopUsingDevice, {22, 23}));
    // So do the replies to the client's other requests.
    for (auto [reply, device] : std::vector<std::pair<uint8_t, uint32_t>>{
             {49, 5}, {55, 0}, {57, 0}, {65, 0}, {79, 0}, {82, 60}, {86, 61}, {90, 62}})
        ASSERT_TRUE(askForReply(hub, reply, device)) << static_cast<int>(reply);
    // Marks where the preparation ends, so that the one release the client sends on its own can be
    // told apart from these requests at the end.
    const size_t requestsAsked = requestsReceived(hub).size();

    // What each message must become, checked in order.
    using Check = std::function<void(const BusRecorder::Record&)>;
    // Each expected event comes with a function that reads its payload. They run only after all
    // messages are through, so whatever they need has to be captured by value.
    std::vector<std::pair<EventId, Check>> wantEvents;
    std::vector<Bytes> wantDriver;
    std::vector<std::string> wantLog;
    auto send = [&](const zvts::Message& m) { session->send(m); };
    // A grant carries a block of 65558 payload bytes, any other status just its four bytes. The
    // status is what the server says, the result what the application is told, and they use
    // different numbers.
    auto bindAck = [&](uint32_t addr, int32_t status, int32_t result) {
        send(zvts::bindAckMessage(addr, status, status == 1 ? 65558 : 4));
        wantEvents.push_back({EventId::BindAck, [=](const BusRecorder::Record& r) {
                                  BindAckEvent e;
                                  ASSERT_TRUE(bus::readPayload(*r.event, e));
                                  EXPECT_EQ(e.address, addr);
                                  EXPECT_EQ(e.connectionId, 1);
                                  EXPECT_EQ(e.result, result) << "status " << status;
                              }});
    };

    // Bind results, the successful one also to the driver.
    bindAck(1, 1, 0);
    // The driver must get the grant byte for byte, since its block describes the device. The
    // refusals in the next loop add no entry here.
    wantDriver.push_back(zvts::encodeMessage(zvts::bindAckMessage(1, 1, 65558)));
    // Four refusals have a result of their own: -1 gives 1, -7 gives 6, -8 gives 7 and -9 gives 8.
    // The other statuses here come out as 4. The device is 100 minus the status, so -7 goes to 107
    // and 2 to 98, and each result has its own request to answer.
    for (auto [status, result] : std::vector<std::pair<int32_t, int32_t>>{
             {-1, 1}, {-7, 6}, {-8, 7}, {-9, 8}, {0, 4}, {2, 4}, {-4, 4}, {-5, 4}, {-10, 4}})
        bindAck(static_cast<uint32_t>(100 - status), status, result);
    // Status -6 is no final result. It becomes a BindPending event and no BindAck.
    send(serverMessage(39, 3, le32(-6)));
    wantEvents.push_back({EventId::BindPending, [](const BusRecorder::Record& r) {
                              QualifiedAddressPayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.address, 3u);
                              EXPECT_EQ(p.connectionId, 1);
                          }});
    // A bound device whose block is too short is released and reported failed.
    send(zvts::bindAckMessage(20, 1, 100));
    // The application hears the same result as for status -1. The driver list gets no entry, as a
    // device with an incomplete block must not be attached, and the release sent for it is checked
    // at the end.
    wantEvents.push_back({EventId::BindAck, [](const BusRecorder::Record& r) {
                              BindAckEvent e;
                              ASSERT_TRUE(bus::readPayload(*r.event, e));
                              EXPECT_EQ(e.address, 20u);
                              EXPECT_EQ(e.result, 1);
                          }});
    wantLog.push_back("bind acknowledgement for device 20 holds 100 of 65558 payload bytes, releasing the device");
    send(serverMessage(39, 21, {1, 0}));
    wantLog.push_back("message type 39 of 2 payload bytes is shorter than 4 bytes, dropped");

    // Unbind results.
    send(serverMessage(7, 22, le32(-1)));
    // An unbind status of -1 becomes a message box. There is no UnbindAck and nothing for the
    // driver, so the device is not treated as released.
    wantEvents.push_back({EventId::DisplayCoalescableMessageBox, [](const BusRecorder::Record& r) {
                              MessageBoxEvent box;
                              ASSERT_TRUE(bus::readPayload(*r.event, box));
                              EXPECT_EQ(box.message, "There was an error unsharing this device");
                              EXPECT_EQ(box.style, 516);
                          }});
    // Status 2 stands for a real release, so it goes two ways: an event for the application and
    // the unchanged message for the driver.
    send(serverMessage(7, 23, le32(2)));
    wantEvents.push_back({EventId::UnbindAck, [](const BusRecorder::Record& r) {
                              UnbindAckEvent e;
                              ASSERT_TRUE(bus::readPayload(*r.event, e));
                              EXPECT_EQ(e.address, 23u);
                              EXPECT_EQ(e.connectionId, 1);
                              EXPECT_EQ(e.result, 2);
                          }});
    wantDriver.push_back(zvts::encodeMessage(serverMessage(7, 23, le32(2))));
    send(serverMessage(7, 24, {}));
    wantLog.push_back("message type 7 of 0 payload bytes is shorter than 4 bytes, dropped");

    // Transfer and driver replies go to the driver unchanged.
    for (uint8_t type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73, 14})
    {
        // The first payload byte repeats the type and the address is 30 plus the type, so a mix-up
        // between two of these messages shows. Type 14 also passes unchanged, as device 44 was
        // never reported to be mass storage.
        const zvts::Message m = serverMessage(type, 30 + type, {type, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        send(m);
        wantDriver.push_back(zvts::encodeMessage(m));
    }
    // Isochronous replies are converted; inconsistent ones fail with -71.
    send(serverMessage(76, 40, isoPayload(6, {{4, 4}, {4, 2}}, {1, 2, 3, 4, 5, 6})));
    // Both slots are 4 bytes wide and hold 4 and 2 bytes. The six packed bytes spread to 1 2 3 4
    // and 5 6 0 0, with zeros filling the rest of the second slot. The type changes from 76 to 37
    // while the result stays 6.
    wantDriver.push_back(msgbytes::message(37, 40, isoPayload(6, {{4, 4}, {4, 2}}, {1, 2, 3, 4, 5, 6, 0, 0})));
    send(serverMessage(76, 41, isoPayload(9, {{4, 4}}, {1, 2, 3, 4, 5, 6, 7, 8, 9})));
    {
        // The reply claims 9 bytes, but its one packet accounts for only 4. The failed version
        // keeps the payload as it came and replaces just the first four bytes, the result, with
        // -71.
        Bytes failed = isoPayload(-71, {{4, 4}}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
        wantDriver.push_back(msgbytes::message(37, 41, failed));
    }
    wantLog.push_back("isochronous reply for device 41 has inconsistent counts, reported as failed");

    // Server configuration: 186 bytes carry no rendezvous fields, 187 the
    // flags and id, 192 all of them; 164 is too short.
    for (uint32_t length : {186u, 187u, 192u})
    {
        send(serverMessage(41, 0, configChanged(length)));
        // The length is captured by value because the check runs after the loop has moved on to
        // other lengths.
        wantEvents.push_back({EventId::ServerConfigChanged, [length](const BusRecorder::Record& r) {
                                  ServerConfigChangedEvent e;
                                  ASSERT_TRUE(bus::readPayload(*r.event, e));
                                  SCOPED_TRACE(length);
                                  EXPECT_EQ(e.connectionId, 1);
                                  EXPECT_EQ(e.serverName, "New Name");
                                  EXPECT_EQ(e.serverSerial, "NEWSERIAL");
                                  // At 186 bytes both flags are in the message, but they count as
                                  // absent along with the incomplete id. The id, not the flags,
                                  // sets the limit.
                                  EXPECT_EQ(e.rendaloAvailable, length > 186);
                                  EXPECT_EQ(e.rendaloEnabled, length > 186);
                                  EXPECT_EQ(e.rendaloId[0], length > 186 ? 0x5A : 0);
                                  EXPECT_EQ(e.rendaloPin[0], length > 191 ? 0x0D : 0);
                                  EXPECT_EQ(e.rendaloAuthorized, length > 191 ? 7 : 0);
                              }});
    }
    // 165 bytes is the end of name and serial, 128 + 37. One byte less drops the message as a
    // whole, and no event with a partial serial is made.
    send(serverMessage(41, 0, configChanged(164)));
    wantLog.push_back("message type 41 of 164 payload bytes is shorter than 165 bytes, dropped");

    // Texts for the user.
    send(serverMessage(24, 0, text("NOT_A_KEY_AT_ALL", true)));
    // The text is shown as it was sent, followed by the address and port of the server it came
    // from.
    wantEvents.push_back({EventId::DisplayCoalescableMessageBox, [port](const BusRecorder::Record& r) {
                              MessageBoxEvent box;
                              ASSERT_TRUE(bus::readPayload(*r.event, box));
                              EXPECT_EQ(box.message, wxString::Format("NOT_A_KEY_AT_ALL (127.0.0.1:%d)", port));
                              EXPECT_EQ(box.style, 2052);
                          }});
    // The first 32 bytes are not part of the text and must not appear in the box. A message of
    // exactly 32 bytes would still be long enough, which is why the short one below has 31.
    send(serverMessage(45, 0, concat(Bytes(32, 'x'), text("Hi there", true))));
    wantEvents.push_back({EventId::DisplaySingleMessageBox, [](const BusRecorder::Record& r) {
                              MessageBoxEvent box;
                              ASSERT_TRUE(bus::readPayload(*r.event, box));
                              EXPECT_EQ(box.message, "Hi there");
                              EXPECT_EQ(box.style, 2052);
                          }});
    send(serverMessage(45, 0, Bytes(31, 'x')));
    wantLog.push_back("message type 45 of 31 payload bytes is shorter than 32 bytes, dropped");

    // Results and replies as bus events.
    send(serverMessage(49, 5, le32(-2)));
    wantEvents.push_back({EventId::PortPowerControlAck, [](const BusRecorder::Record& r) {
                              PortPowerControlAckPayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.address, 5u);
                              EXPECT_EQ(p.connectionId, 1);
                              EXPECT_EQ(p.result, -2);
                          }});
    // Dropped for its length before it is matched to a request, so it does not matter that the
    // earlier reply has already answered the only request for device 5.
    send(serverMessage(49, 5, {0, 0, 0}));
    wantLog.push_back("message type 49 of 3 payload bytes is shorter than 4 bytes, dropped");
    send(serverMessage(55, 0, {1, 2, 3}));
    wantEvents.push_back({EventId::StartServerAdminReply, [](const BusRecorder::Record& r) {
                              StartServerAdminPayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.data, (std::vector<uint8_t>{1, 2, 3}));
                              EXPECT_EQ(p.size, 3u);
                              EXPECT_EQ(p.connectionId, 1);
                              // The update above may or may not have reached the connection yet.
                              EXPECT_TRUE(p.serverName == "Test Hub" || p.serverName == "New Name");
                          }});
    send(serverMessage(57, 0, {4, 5}));
    wantEvents.push_back({EventId::RemoteExecResponse, [](const BusRecorder::Record& r) {
                              RemoteExecResponse p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.data, (std::vector<uint8_t>{4, 5}));
                              EXPECT_EQ(p.size, 2u);
                          }});
    {
        zvts::Message callback = serverMessage(60, 0, {1});
        callback.context.fill(0xFF);
        send(callback); // nothing comes of it
    }
    send(serverMessage(65, 0, text("a:1,b:2", true)));
    wantEvents.push_back({EventId::ListReverseClientsAck, [](const BusRecorder::Record& r) {
                              ListReverseClientsAckPayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              // The message carries just the list. The serial is filled in from
                              // what the connection knows about its server.
                              EXPECT_EQ(p.serverSerial, "TS-0001");
                              EXPECT_EQ(p.reverseClients, "a:1,b:2");
                          }});
    // The default origin is Listed, and that is why these two requests from the server are
    // accepted. Servers the user did not choose get no such event, as a later test checks.
    for (auto [type, addr] : std::vector<std::pair<uint8_t, uint32_t>>{{67, 50}, {91, 51}})
    {
        send(serverMessage(type, addr, {}));
        // The address is copied under its own name because C++17 does not let a lambda capture a
        // structured binding directly.
        wantEvents.push_back({EventId::UseDevice, [addr = addr](const BusRecorder::Record& r) {
                                  QualifiedAddressPayload p;
                                  ASSERT_TRUE(bus::readPayload(*r.event, p));
                                  EXPECT_EQ(p.address, addr);
                                  EXPECT_EQ(p.connectionId, 1);
                              }});
    }
    send(serverMessage(79, 0, text("note", true)));
    wantEvents.push_back({EventId::Text79, [](const BusRecorder::Record& r) { EXPECT_EQ(r.text, "note"); }});
    // Eight different bytes, least significant first, must come out as 0x8102030405060708. The top
    // bit is set so that a value cut to 32 bits or read in the wrong order cannot pass.
    send(serverMessage(82, 60, {8, 7, 6, 5, 4, 3, 2, 0x81}));
    wantEvents.push_back({EventId::AddressTimeReply82, [](const BusRecorder::Record& r) {
                              QuafliedAddressTimePayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.address, 60u);
                              EXPECT_EQ(p.connectionId, 1);
                              EXPECT_EQ(static_cast<uint64_t>(p.time), 0x8102030405060708ull);
                          }});
    send(serverMessage(82, 60, Bytes(7, 1)));
    wantLog.push_back("message type 82 of 7 payload bytes is shorter than 8 bytes, dropped");
    // This reply has a 32-bit time in the same event payload as the 64-bit one. It has to be
    // extended with its sign, so that -5 stays -5 and does not become 4294967291.
    send(serverMessage(86, 61, le32(-5)));
    wantEvents.push_back({EventId::AddressTimeReply86, [](const BusRecorder::Record& r) {
                              QuafliedAddressTimePayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.address, 61u);
                              EXPECT_EQ(p.time, -5);
                          }});
    // An entry takes 130 bytes after the four-byte count, so one entry needs 134 bytes. The same
    // 134 bytes with a count of 2 would need 4 + 260 = 264 and are dropped below.
    send(serverMessage(90, 62, concat(le32(1), Bytes(130, 0xEE))));
    wantEvents.push_back({EventId::AvailableGadgets, [](const BusRecorder::Record& r) {
                              AvailableGadgetsPayload p;
                              ASSERT_TRUE(bus::readPayload(*r.event, p));
                              EXPECT_EQ(p.connectionId, 1);
                              EXPECT_EQ(p.address, 62u);
                              EXPECT_EQ(p.size, 1);
                              EXPECT_EQ(p.data, std::vector<uint8_t>(130, 0xEE));
                          }});
    send(serverMessage(90, 62, concat(le32(2), Bytes(130, 0xEE))));
    wantLog.push_back("message type 90 of 134 payload bytes is shorter than 264 bytes, dropped");

    // Types without a handler, and a second hub information.
    send(serverMessage(100, 0, {1, 2}));
    // None of these adds an expectation. That they are harmless shows in the marker still arriving
    // and in the three lists matching without a surplus.
    send(serverMessage(2, 0, {}));
    send(zvts::hubInfoMessage({}));

    // The last one, to know that everything before it was handled.
    send(markerMessage());
    wantEvents.push_back({EventId::DeviceInfo, [](const BusRecorder::Record& r) { EXPECT_TRUE(isMarker(r)); }});

    // The wait ends as soon as enough events are there. Pumping until idle afterwards gives
    // surplus events the chance to appear and fail the comparison.
    ASSERT_TRUE(pumpUntil([&] { return events.records().size() >= wantEvents.size(); }));
    pumpIdle();
    const auto got = events.records();
    // The ids are joined into one text, so a failure prints both sequences side by side. Equal
    // texts also mean equal lengths, which the loop below relies on when it indexes both lists.
    std::string gotIds, wantIds;
    for (const auto& r : got)
        gotIds += std::to_string(r.id) + " ";
    for (const auto& w : wantEvents)
        wantIds += std::to_string(toInt(w.first)) + " ";
    ASSERT_EQ(gotIds, wantIds);
    for (size_t i = 0; i < got.size(); ++i)
    {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].id, toInt(wantEvents[i].first));
        wantEvents[i].second(got[i]);
    }
    const auto work = hub.driver.work();
    ASSERT_EQ(work.size(), wantDriver.size());
    for (size_t i = 0; i < work.size(); ++i)
    {
        SCOPED_TRACE("driver work " + std::to_string(i));
        EXPECT_EQ(work[i].connectionId, 1);
        EXPECT_EQ(work[i].bytes, wantDriver[i]);
    }
    // Each line is expected exactly once: none may be missing and none repeated for a message that
    // came once.
    for (const std::string& line : wantLog)
        EXPECT_EQ(log.count(line), 1u) << line;
    // The device that could not be attached was given back to the server.
    ASSERT_TRUE(waitForRequests(hub, requestsAsked + 1));
    const std::vector<Bytes> requests = requestsReceived(hub);
    // Exactly one request is new: the release, type 35, of device 20, whose bind block was too
    // short.
    EXPECT_EQ(requests.size(), requestsAsked + 1);
    EXPECT_EQ(requests.back(), header(35, 20, 0));
}

// With no driver to take them, bind results must still reach the application. The transfer reply
// between the two answers has nowhere to go and must not hold up the one after it.
TEST(ProtocolHandlerServerMessages, WithoutDriverBindResultsAreStillReported)
{
    HubConnection::Options options;
    options.withDriver = false;
    options.script.answerUse = false;
    HubConnection hub(options);
    BusRecorder events({EventId::BindAck, EventId::UnbindAck});
    ASSERT_TRUE(hub.waitBound());
    ASSERT_TRUE(ask(hub, EventId::PerformUseDevice, {1}));
    // The block may be longer than the 65558 bytes a device needs. It still counts as a successful
    // bind with result 0.
    hub.session()->send(zvts::bindAckMessage(1, 1, 65600));
    hub.session()->send(serverMessage(19, 1, {1, 2, 3, 4}));
    hub.session()->send(zvts::unbindAckMessage(1, 0));
    // The unbind answer was sent last and messages are handled in order, so once it is there the
    // BindAck record is too and can be read by index. No stop request was made: the release is
    // accepted because the device was granted before.
    ASSERT_TRUE(events.waitFor(EventId::UnbindAck));
    BindAckEvent bound;
    ASSERT_TRUE(bus::readPayload(*events.recordsOf(EventId::BindAck)[0].event, bound));
    EXPECT_EQ(bound.result, 0);
}

// A server may report any number of devices: those past the bound never
// reach the application, with a line a second; those already kept always
// do, in order, and a device reported gone makes room.
TEST(ProtocolHandlerServerMessages, ReportsPastTheDeviceBoundAreDropped)
{
    HubConnection hub;
    BusRecorder events({EventId::DeviceInfo});
    LogCapture log;
    ASSERT_TRUE(hub.waitBound());
    // Clears what the login brought, so that the counts below refer to the reports sent from here
    // on.
    pumpIdle();
    events.clear();
    const uint32_t bound = ReportedDevices::kDefaultBound;
    auto session = hub.session();
    // The addresses run from 1000 to 1000 + bound + 1. The first ones up to the bound are kept and
    // the last two are dropped.
    for (uint32_t i = 0; i < bound + 2; ++i)
        session->send(zvts::deviceInfoMessage(zvts::freeDevice(1000 + i)));
    // Three cases with a full table: a change to device 1000, which is kept and so gets through;
    // device 1001 reported gone, which frees a place; and the last device dropped above, which now
    // fits into it. That makes bound + 3 events in all.
    zvts::DeviceInfoFields renamed = zvts::freeDevice(1000);
    renamed.nickname = "renamed";
    zvts::DeviceInfoFields gone = zvts::freeDevice(1001);
    gone.flags = 0;
    for (const zvts::DeviceInfoFields& report : {renamed, gone, zvts::freeDevice(1000 + bound + 1)})
        session->send(zvts::deviceInfoMessage(report));
    ASSERT_TRUE(events.waitFor(EventId::DeviceInfo, bound + 3, std::chrono::seconds(60)));
    pumpIdle();

    const auto records = events.recordsOf(EventId::DeviceInfo);
    ASSERT_EQ(records.size(), bound + 3u);
    std::vector<std::pair<uint32_t, int>> last;
    // Starts at the last report that was still accepted in the first batch. The four records from
    // there on show that nothing of the two dropped reports lies between it and the three later
    // ones.
    for (size_t i = bound - 1; i < records.size(); ++i)
    {
        DeviceEvent device;
        ASSERT_TRUE(bus::readPayload(*records[i].event, device));
        last.emplace_back(device.address, device.state);
    }
    EXPECT_EQ(last, (std::vector<std::pair<uint32_t, int>>{
                        {1000 + bound - 1, 1}, {1000, 1}, {1001, 0}, {1000 + bound + 1, 1}}));
    // Only the first dropped device is looked for. The second one follows within the same moment,
    // and with one line a second it may get none of its own.
    EXPECT_TRUE(log.contains(wxString::Format(
        "the server reports more than %u devices; the report of device %u is dropped", bound, 1000 + bound)));
}

TEST(ProtocolHandlerServerMessages, UasInterfacesOfKnownMassStorageDevices)
{
    // A server without UAS support.
    HubConnection::Options options;
    options.script.hubInfo.uaspSupported = 0;
    HubConnection hub(options);
    BusRecorder devices({EventId::DeviceInfo});
    LogCapture log;
    ASSERT_TRUE(hub.waitBound());

    // GET_DESCRIPTOR(configuration) reply with one UAS interface.
    Bytes data{9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0};
    // The reply begins with the eight setup bytes of the request, then a status of zero and the
    // length 18, four bytes each. The descriptor data therefore starts at offset 16.
    Bytes reply{0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    msgbytes::append(reply, le32(0));
    msgbytes::append(reply, le32(static_cast<int64_t>(data.size())));
    msgbytes::append(reply, data);
    Bytes rewritten = reply;
    // Offset 16 is the configuration descriptor, 9 bytes long, and the interface descriptor after
    // it has its protocol in byte 7. This one byte changes from 0x62, UAS, to 0x50, bulk-only
    // transport, and everything else has to stay the same.
    rewritten[16 + 9 + 7] = 0x50;

    // Waits for the report's event before going on, so the next descriptor reply meets a client
    // that already knows the device as present, or as gone. The count nth includes the earlier
    // reports.
    auto report = [&](uint8_t flags, size_t nth) {
        zvts::DeviceInfoFields device;
        device.address = 7;
        device.flags = flags;
        hub.session()->send(zvts::deviceInfoMessage(device));
        ASSERT_TRUE(devices.waitFor(EventId::DeviceInfo, nth));
    };
    // Not yet known as mass storage: untouched.
    hub.session()->send(serverMessage(14, 7, reply));
    ASSERT_TRUE(hub.driver.waitForWork(1));
    report(1, 1);
    hub.session()->send(serverMessage(14, 7, reply));
    ASSERT_TRUE(hub.driver.waitForWork(2));
    // Once the device is gone, its class must be forgotten with it: the same address could next
    // belong to a different device, whose reply has to pass unchanged.
    report(0, 2); // gone again
    hub.session()->send(serverMessage(14, 7, reply));
    ASSERT_TRUE(hub.driver.waitForWork(3));

    const auto work = hub.driver.work();
    EXPECT_EQ(work[0].bytes, message(14, 7, reply));
    EXPECT_EQ(work[1].bytes, message(14, 7, rewritten));
    EXPECT_EQ(work[2].bytes, message(14, 7, reply));
    // One line for three replies, because only the middle one was rewritten.
    EXPECT_EQ(log.count("Skipping UASP for device 7 because server doesnt support it"), 1u);
}

TEST(ProtocolHandlerServerMessages, ConfigurationUpdateChangesTheConnection)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    const size_t before = hub.reports().size();
    // The full form is sent, with a new serial and another PIN in it, to show which fields the
    // connection adopts and which it ignores.
    hub.session()->send(serverMessage(41, 0, configChanged(192)));
    ASSERT_TRUE(pumpUntil([&] { return hub.reports().size() > before; }));
    const ConnectionEvent updated = hub.reports().back();
    // The update comes as a further report in the bound state. The connection was neither closed
    // nor made anew.
    EXPECT_EQ(updated.state, 3);
    EXPECT_EQ(updated.serverName, "New Name");
    EXPECT_EQ(updated.rendaloId[0], 0x5A);
    EXPECT_EQ(updated.rendaloAuthorized, 7);
    // Serial and PIN stay those of the hub information.
    EXPECT_EQ(updated.serverSerial, "TS-0001");
    EXPECT_EQ(updated.rendaloPin[0], 0x11);
}

// ---- floods of bad messages ----

TEST(ProtocolHandlerServerMessages, FloodsOfBadMessagesGiveALineASecondOfEachKind)
{
    HubConnection::Options options;
    // The client gives back each grant it did not ask for. Without automatic answers to these
    // releases, the flood consists only of the messages in the rows.
    options.script.answerStopUsing = false;
    options.script.hubInfo.uaspSupported = 0;
    HubConnection hub(options);
    BusRecorder events({EventId::DeviceInfo});
    LogCapture log;
    MessageBoxLog boxes;
    ASSERT_TRUE(hub.waitBound());
    auto session = hub.session();
    session->send(zvts::deviceInfoMessage(zvts::DeviceInfoFields())); // device 7, mass storage
    // This report has to be handled before the flood, since the UAS row produces its line only for
    // a device known as mass storage. It is also the first of the two device reports counted near
    // the end.
    ASSERT_TRUE(events.waitFor(EventId::DeviceInfo));

    Bytes uasReply{0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    {
        const Bytes data{9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0};
        msgbytes::append(uasReply, le32(0));
        msgbytes::append(uasReply, le32(static_cast<int64_t>(data.size())));
        msgbytes::append(uasReply, data);
    }
    // Counted by type when a message is sent, not by row. Several rows share a type, such as 39
    // and 7, but types 14 and 76, whose totals are used at the end, have one row each.
    std::map<uint8_t, size_t> sent;
    auto row = [&](const char* what, zvts::Message m, const char* line) {
        // The message and the session are copied into the sender, while the counter is shared by
        // reference, so the map must outlive the rows.
        return FloodRow{what,
                        [&sent, session, m] {
                            ++sent[m.type];
                            session->send(m);
                        },
                        line};
    };
    // The rows cover three kinds: messages too short for their fixed part, answers to requests the
    // client never made, and well-formed messages that still cause a line or a box. A line is
    // given without its changing part where it has one, such as the port.
    const std::vector<FloodRow> rows = {
        row("a device report shorter than its fixed part", serverMessage(16, 0, Bytes(4, 1)),
            "message type 16 of 4 payload bytes is shorter than 226 bytes, dropped"),
        row("a bind result without its status", serverMessage(39, 21, {1, 0}),
            "message type 39 of 2 payload bytes is shorter than 4 bytes, dropped"),
        row("a grant nobody asked for", zvts::bindAckMessage(20, 1, 100),
            "the server bound device 20 to this client unasked; not attached, given back"),
        row("a refusal nobody asked for", zvts::bindAckMessage(26, -9, 4),
            "bind answer (status -9) for device 26 answers no request of this client, ignored"),
        row("an unbind result without its status", serverMessage(7, 24, {}),
            "message type 7 of 0 payload bytes is shorter than 4 bytes, dropped"),
        row("a short configuration update", serverMessage(41, 0, configChanged(164)),
            "message type 41 of 164 payload bytes is shorter than 165 bytes, dropped"),
        row("a text message without its text", serverMessage(45, 0, Bytes(31, 'x')),
            "message type 45 of 31 payload bytes is shorter than 32 bytes, dropped"),
        row("a port power result without its status", serverMessage(49, 5, {0, 0, 0}),
            "message type 49 of 3 payload bytes is shorter than 4 bytes, dropped"),
        row("a 64-bit time reply without its time", serverMessage(82, 60, Bytes(7, 1)),
            "message type 82 of 7 payload bytes is shorter than 8 bytes, dropped"),
        row("a 32-bit time reply without its time", serverMessage(86, 61, {}),
            "message type 86 of 0 payload bytes is shorter than 4 bytes, dropped"),
        row("a gadget list shorter than its count", serverMessage(90, 62, concat(le32(2), Bytes(130, 0xEE))),
            "message type 90 of 134 payload bytes is shorter than 264 bytes, dropped"),
        row("an isochronous reply with inconsistent counts",
            serverMessage(76, 41, isoPayload(9, {{4, 4}}, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
            "isochronous reply for device 41 has inconsistent counts, reported as failed"),
        row("a UAS interface of a mass-storage device", serverMessage(14, 7, uasReply),
            "Skipping UASP for device 7 because server doesnt support it"),
        row("a release nobody asked for", serverMessage(7, 25, le32(-1)),
            "unbind answer for device 25 answers no request of this client and releases no device of it, ignored"),
        row("a text for a box of its kind", serverMessage(24, 0, text("NOT_A_KEY_AT_ALL", true)),
            "NOT_A_KEY_AT_ALL (127.0.0.1:"),
        row("a text for a box of its own", serverMessage(45, 0, concat(Bytes(32, 'x'), text("Hi there", true))),
            "Hi there"),
    };

    // Handled in order: once the marker is on the bus, so is every message
    // before it.
    auto handled = [&] { return allHandled(hub, events, std::chrono::seconds(120)); };
    floodAndAccount(rows, handled, log);

    // The connection serves on: a device report and a ping are answered.
    auto pingAnswers = [&] {
        size_t answers = 0;
        for (const auto& entry : hub.server.log().messages())
            answers += entry.message.type == 15;
        return answers;
    };
    // The number of answers so far is taken before the ping is sent, so a ping answered earlier
    // cannot pass for this one.
    const size_t answered = pingAnswers();
    session->send(zvts::deviceInfoMessage(zvts::freeDevice(8)));
    // The recorder has seen the report of device 7, this one of device 8, and the markers, which
    // arrive as device reports too. Hence two plus the markers.
    ASSERT_TRUE(events.waitFor(EventId::DeviceInfo, 2 + markers(events)));
    session->send(zvts::makeMessage(12));
    EXPECT_TRUE(pumpUntil([&] { return pingAnswers() > answered; }));
    EXPECT_EQ(hub.reports().back().state, 3);
    // Every reply of a device reached the driver, rewritten or failed.
    const auto work = hub.driver.work();
    // The first byte of a message is its type, so the driver's work can be counted without
    // decoding it.
    auto toDriver = [&](uint8_t type) {
        return static_cast<size_t>(
            std::count_if(work.begin(), work.end(), [type](const auto& w) { return w.bytes[0] == type; }));
    };
    // Limiting the log lines must not drop replies: a transfer whose reply never came would leave
    // the driver waiting. Type 76 is compared with type 37, because that is what the driver gets
    // after the conversion.
    EXPECT_EQ(toDriver(14), sent[14]);
    EXPECT_EQ(toDriver(37), sent[76]);
}

TEST(ProtocolHandlerServerMessages, FloodOfShortHubInformationBeforeTheLogin)
{
    HubConnection::Options options;
    // The client stays in the phase where it waits for hub information, since the script does not
    // answer its login. Waiting for the bound state is impossible here, so the session is fetched
    // with a time limit of its own.
    options.script.answerLogin = false;
    HubConnection hub(options);
    LogCapture log;
    auto session = hub.server.session(0, std::chrono::seconds(30));
    ASSERT_TRUE(session);

    // The client answers the server's pings in order with the rest.
    size_t pings = 0;
    // Both counts run over the whole test. Since answers come in order, having as many answers as
    // pings means the latest ping was answered, and with it everything sent before it was handled.
    auto handled = [&] {
        session->send(zvts::makeMessage(12));
        ++pings;
        return pumpUntil(
            [&] {
                size_t answers = 0;
                for (const auto& entry : hub.server.log().messages())
                    answers += entry.message.type == 15;
                return answers >= pings;
            },
            std::chrono::seconds(120));
    };
    // 100 payload bytes are well below the 187 that hub information needs at least.
    const zvts::Message tooShort = serverMessage(1, 0, Bytes(100, 8));
    floodAndAccount({{"hub information shorter than its fixed part", [&] { session->send(tooShort); },
                      "hub information of 100 bytes is shorter than 187 bytes, dropped"}},
                    handled, log);

    // A whole one is still taken.
    session->send(zvts::hubInfoMessage({}));
    // The short messages must not have used up the login: the first whole one still binds the
    // connection.
    EXPECT_TRUE(hub.waitBound());
}

namespace {

// DeviceInfo is here for the marker, which arrives as a device report. Without it a recorder could
// not tell that the earlier messages were handled. eventIds() takes the markers out again.
const std::vector<EventId> kAnswerIds = {EventId::BindAck, EventId::BindPending, EventId::UnbindAck,
                                         EventId::UseDevice, EventId::DisplayCoalescableMessageBox,
                                         EventId::DeviceInfo};

// The ids of the recorded events, markers left out, as text.
std::string eventIds(const BusRecorder& events)
{
    // A space follows each id, the last one too, so expected texts must be built the same way. No
    // events at all give an empty text.
    std::string out;
    for (const auto& r : events.records())
        if (!isMarker(r))
            out += std::to_string(r.id) + " ";
    return out;
}

} // namespace

// Bind and unbind answers that answer nothing the client asked, from a
// server of any origin: no event for the application, nothing for the
// client driver (so nothing reaches the kernel), a grant given back.
TEST(ProtocolHandlerAnswers, AnswersToRequestsNeverMadeChangeNothing)
{
    // A server the user listed is tried as well: being chosen gives it no right to attach or
    // release a device unasked.
    for (ServerOrigin origin : {ServerOrigin::Announced, ServerOrigin::ConnectedIn, ServerOrigin::Listed})
    {
        SCOPED_TRACE(static_cast<int>(origin));
        HubConnection::Options options;
        options.origin = origin;
        options.script.answerUse = false;
        options.script.answerStopUsing = false;
        HubConnection hub(options);
        BusRecorder events(kAnswerIds);
        LogCapture log;
        ASSERT_TRUE(hub.waitBound());
        auto session = hub.session();
        // Device 1 gets the only grant, with a full block so that nothing but the missing request
        // speaks against it. The other statuses go to devices 2 to 8.
        const int32_t statuses[] = {1, -1, -6, -7, -8, -9, -4, 0};
        for (uint32_t i = 0; i < std::size(statuses); ++i)
            session->send(zvts::bindAckMessage(1 + i, statuses[i], statuses[i] == 1 ? 65558 : 4));
        // The device is 20 minus the status, so 0, 2 and -1 go to devices 20, 18 and 21. None of
        // them was ever bound here.
        for (int32_t status : {0, 2, -1})
            session->send(zvts::unbindAckMessage(static_cast<uint32_t>(20 - status), status));
        ASSERT_TRUE(allHandled(hub, events));

        EXPECT_EQ(eventIds(events), "");
        EXPECT_TRUE(hub.driver.work().empty());
        // Only the grant goes back, as a release; nothing else is sent.
        ASSERT_TRUE(waitForRequests(hub, 1));
        // Giving back means sending an ordinary stop-using request, type 35, for device 1. The
        // refusals and the unbind results cause no request.
        EXPECT_EQ(requestsReceived(hub), (std::vector<Bytes>{header(35, 1, 0)}));
        EXPECT_TRUE(log.contains("the server bound device 1 to this client unasked; not attached, given back"));
        EXPECT_TRUE(log.contains("answers no request of this client, ignored"));

        // After a use of another device, answers for this one are still not ours.
        ASSERT_TRUE(ask(hub, EventId::PerformUseDevice, {9}));
        // Requests are matched by device. Only device 9 was asked for, so its grant counts, while
        // the full grant for device 1 and the pending answer for device 2 remain unasked.
        session->send(zvts::bindAckMessage(9, 1, 65558));
        session->send(zvts::bindAckMessage(1, 1, 65558));
        session->send(zvts::bindAckMessage(2, -6, 4));
        ASSERT_TRUE(allHandled(hub, events));
        EXPECT_EQ(eventIds(events), std::to_string(toInt(EventId::BindAck)) + " ");
        // Stops here if the number is wrong, because the next line reads the first entry.
        ASSERT_EQ(hub.driver.work().size(), 1u);
        EXPECT_EQ(hub.driver.work()[0].bytes, zvts::encodeMessage(zvts::bindAckMessage(9, 1, 65558)));
    }
}

namespace {

// One step of a device's story between the client and its server.
enum AnswerStep
{
    Use,      // the client asks for the device
    Password, // the client sends a device password
    Stop,     // the client stops using it
    Grant,    // the server: bound (status 1)
    Pending,  // the server: pending (-6)
    Required, // the server: password required (-7)
    InUse,    // the server: in use elsewhere (-9)
    Release,  // the server: unbound (kicked off, status 2)
};

// Steps of the client return once the server has the request. Steps of the server only send, so
// the caller has to wait with allHandled() before the next step. A failed assertion in here leaves
// just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void playAnswerStep(HubConnection& hub, zvts::Session& session, AnswerStep step, uint32_t address)
{
    switch (step)
    {
    case Use:
        ASSERT_TRUE(ask(hub, EventId::PerformUseDevice, {address}));
        break;
    case Password:
    {
        // ask() knows only the use and stop-using types, so the password request of type 66 needs
        // its own count and wait.
        const size_t before = countReceived(hub, 66, address);
        bus::postPayload(EventId::PerformUseDeviceWithPassword, addressText(address, "secret"));
        ASSERT_TRUE(pumpUntil([&] { return countReceived(hub, 66, address) > before; }));
        break;
    }
    case Stop:
        ASSERT_TRUE(ask(hub, EventId::PerformStopUsingDevice, {address}));
        break;
    case Grant:
        session.send(zvts::bindAckMessage(address, 1, 65558));
        break;
    case Pending:
        session.send(zvts::bindAckMessage(address, -6, 4));
        break;
    case Required:
        session.send(zvts::bindAckMessage(address, -7, 4));
        break;
    case InUse:
        session.send(zvts::bindAckMessage(address, -9, 4));
        break;
    case Release:
        session.send(zvts::unbindAckMessage(address, 2));
        break;
    }
}

} // namespace

// The answers to the client's own requests, in the orders servers send
// them: each row is a script of requests and answers, and the events the
// application sees, what the driver gets and what goes back to the server.
TEST(ProtocolHandlerAnswers, AnswersToTheClientsOwnRequests)
{
    // The two counts are kept apart from requests made by the script's own steps: toDriver starts
    // anew in each row, and givenBack leaves out the releases that a Stop step sends.
    struct Row
    {
        const char* what;
        std::vector<AnswerStep> steps;
        std::vector<EventId> events; // what the application is told, in order
        size_t toDriver;             // grants and releases handed to the driver
        size_t givenBack;            // releases the client sends on its own
    };
    // A final answer uses up one request. Two uses can therefore take a grant and then a refusal,
    // while a grant after the only request was refused is given back. A repeated grant for a
    // device already held is ignored and must not be given back, as that would release the device
    // in use.
    const Row rows[] = {
        {"use, grant", {Use, Grant}, {EventId::BindAck}, 1, 0},
        {"use, pending, the later grant", {Use, Pending, Grant}, {EventId::BindPending, EventId::BindAck}, 1, 0},
        // However often the server says "pending", the application hears it
        // once for each request, and not after the final answer.
        {"use, pending three times, the later grant",
         {Use, Pending, Pending, Pending, Grant},
         {EventId::BindPending, EventId::BindAck},
         1,
         0},
        {"use, pending, use again, pending again, grant",
         {Use, Pending, Use, Pending, Pending, Grant},
         {EventId::BindPending, EventId::BindPending, EventId::BindAck},
         1,
         0},
        {"use, pending, refused, pending", {Use, Pending, InUse, Pending}, {EventId::BindPending, EventId::BindAck}, 0, 0},
        {"use, pending, use again once free, grant",
         {Use, Pending, Use, Grant},
         {EventId::BindPending, EventId::BindAck},
         1,
         0},
        {"use, password required, password, grant",
         {Use, Required, Password, Grant},
         {EventId::BindAck, EventId::BindAck},
         1,
         0},
        {"password with the use, grant", {Password, Grant}, {EventId::BindAck}, 1, 0},
        {"two uses, two answers", {Use, Use, Grant, InUse}, {EventId::BindAck, EventId::BindAck}, 1, 0},
        {"use, grant, a repeated grant", {Use, Grant, Grant}, {EventId::BindAck}, 1, 0},
        {"use, refused, then a grant", {Use, InUse, Grant}, {EventId::BindAck}, 0, 1},
        // The server's answer to the release the client sent on its own is
        // expected: nothing comes of it, not even a line.
        {"use, refused, a grant given back, released", {Use, InUse, Grant, Release}, {EventId::BindAck}, 0, 1},
        {"use, pending, stop, then a grant", {Use, Pending, Stop, Grant}, {EventId::BindPending}, 0, 1},
        {"use, grant, kicked off, released again",
         {Use, Grant, Release, Release},
         {EventId::BindAck, EventId::UnbindAck},
         2,
         0},
        {"use, grant, stop, released", {Use, Grant, Stop, Release}, {EventId::BindAck, EventId::UnbindAck}, 2, 0},
    };
    HubConnection::Options options;
    options.origin = ServerOrigin::Announced;
    options.script.answerUse = false;
    options.script.answerStopUsing = false;
    // The password step needs this too, or the script's own answer could use up the request before
    // the row's answer comes.
    options.script.answerPassword = false;
    HubConnection hub(options);
    BusRecorder events(kAnswerIds);
    LogCapture log;
    ASSERT_TRUE(hub.waitBound());
    auto session = hub.session();
    uint32_t address = 100;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The connection is shared by all rows, and some end with a device still held. A new
        // address for each row keeps that state, and the requests and log lines counted by
        // address, out of the next one.
        ++address;
        events.clear();
        const size_t driverBefore = hub.driver.work().size();
        // A Stop step and a grant given back both reach the server as type 35, so the client's
        // deliberate stops are counted to be subtracted.
        size_t stops = 0;
        for (AnswerStep step : row.steps)
        {
            ASSERT_NO_FATAL_FAILURE(playAnswerStep(hub, *session, step, address));
            if (step == Stop)
                ++stops;
            // Waiting after each step fixes the order between the two sides. Otherwise a second
            // use could leave before the pending answer was handled, and the row would test a
            // different story.
            ASSERT_TRUE(allHandled(hub, events));
        }
        std::string want;
        for (EventId id : row.events)
            want += std::to_string(toInt(id)) + " ";
        EXPECT_EQ(eventIds(events), want);
        EXPECT_EQ(hub.driver.work().size() - driverBefore, row.toDriver);
        // First waits for as many releases as expected, then lets things settle and demands the
        // exact number, so that one too many fails as well. For rows without any release the first
        // wait is met at once.
        EXPECT_TRUE(pumpUntil([&] { return countReceived(hub, 35, address) >= stops + row.givenBack; }));
        pumpIdle();
        EXPECT_EQ(countReceived(hub, 35, address), stops + row.givenBack);
        // Where the client gave a grant back, the server's answer to that release is expected and
        // must not be logged as unasked. The device number in the text keeps the lines of other
        // rows out.
        if (row.givenBack)
        {
            EXPECT_FALSE(log.contains(wxString::Format("unbind answer for device %u", address)));
        }
    }
}

// A server counts as one the user chose (its large frames go by the room
// strangers cannot take) while a device of it is in use by this client,
// and while a use request of ours waits for its answer, for as long as the
// user's USE command waits: a stop-using request never makes it one. Each
// step of one device's story, and whether the server then counts.
TEST(ProtocolHandlerAnswers, ServerCountsAsChosenWhileADeviceOfItIsUsedOrAskedFor)
{
    // The steps build on each other and all concern one device. A request counts until its final
    // answer, so pending keeps the state and a refusal ends it. After a grant the device itself
    // counts, and a stop changes nothing until the server confirms the release.
    const std::pair<AnswerStep, bool> steps[] = {
        {Stop, false},    {Release, false}, // STOP USING ALL, say, and its answer
        {Grant, false},                     // unasked: given back, nothing changes
        {Use, true},      {InUse, false},   {Use, true},
        {Pending, true},  {Grant, true},    {Release, false}, // the server took it away
        {Use, true},      {Grant, true},    {Stop, true},     // still in use
        {Release, false}, {Password, true}, {Required, false},
    };
    HubConnection::Options options;
    // An origin that does not count as chosen by itself, so every change seen below comes from the
    // device's story.
    options.origin = ServerOrigin::Announced;
    options.script.answerUse = false;
    options.script.answerStopUsing = false;
    options.script.answerPassword = false;
    HubConnection hub(options);
    BusRecorder events(kAnswerIds);
    ASSERT_TRUE(hub.waitBound());
    auto session = hub.session();
    // Held by reference, so each check reads the present state of the connection. It is valid as
    // long as the hub lives.
    const ReceiveCredit& credit = hub.connection->receiveCredit();
    EXPECT_FALSE(credit.isChosen());
    constexpr uint32_t kAddress = 7;
    int index = 0;
    for (const auto& [step, chosen] : steps)
    {
        SCOPED_TRACE(index++);
        ASSERT_NO_FATAL_FAILURE(playAnswerStep(hub, *session, step, kAddress));
        ASSERT_TRUE(allHandled(hub, events));
        EXPECT_EQ(credit.isChosen(), chosen);
    }

    // A use request the server leaves unanswered counts until the USE
    // command would give up on it; while it stays unanswered, asking again
    // (for this device or another) counts no more. Its late grant counts.
    const auto asked = std::chrono::steady_clock::now();
    // The time is taken before the request is sent, so the measured span can only be longer than
    // the real one. The state must last at least 3 seconds and end within the 30 seconds of the
    // wait.
    ASSERT_NO_FATAL_FAILURE(playAnswerStep(hub, *session, Use, kAddress));
    EXPECT_TRUE(credit.isChosen());
    EXPECT_TRUE(pumpUntil([&] { return !credit.isChosen(); }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    // The first request is still unanswered here. If a new request started the time again, a
    // server could stay chosen for good by never answering while the user keeps trying.
    for (uint32_t address : {kAddress, kAddress + 1})
    {
        ASSERT_NO_FATAL_FAILURE(playAnswerStep(hub, *session, Use, address));
        ASSERT_TRUE(allHandled(hub, events));
        EXPECT_FALSE(credit.isChosen());
    }
    // Running out of time ends only the request's weight, not the request: the late grant still
    // answers it, and from then on the device in use counts.
    ASSERT_NO_FATAL_FAILURE(playAnswerStep(hub, *session, Grant, kAddress));
    ASSERT_TRUE(allHandled(hub, events));
    EXPECT_TRUE(credit.isChosen());

    // A server the user listed counts whatever its devices do.
    HubConnection::Options listedOptions;
    // Both connections exist at the same time, so the second one gets its own id to keep bus
    // requests apart.
    listedOptions.connectionId = 2;
    HubConnection listed(listedOptions);
    EXPECT_TRUE(listed.connection->receiveCredit().isChosen());
}

// Only a server the user listed may have the client use a device it names;
// a stranger's request is ignored with a line that says how to allow it.
TEST(ProtocolHandlerAnswers, RequestsToUseADeviceComeOnlyFromServersTheUserChose)
{
    for (ServerOrigin origin :
         {ServerOrigin::Announced, ServerOrigin::ConnectedIn, ServerOrigin::Listed, ServerOrigin::Rendezvous})
    {
        SCOPED_TRACE(static_cast<int>(origin));
        // The expectation comes from the program's own predicate, so this test checks that the
        // connection acts on it, not which origins it accepts.
        const bool honoured = chosenByUser(origin);
        HubConnection::Options options;
        options.origin = origin;
        HubConnection hub(options);
        BusRecorder events(kAnswerIds);
        LogCapture log;
        ASSERT_TRUE(hub.waitBound());
        auto session = hub.session();
        // Both request types are sent 50 times, which gives 100 events where they are honoured.
        // Where they are not, the same number shows that the log is limited.
        for (int i = 0; i < 50; ++i)
        {
            session->send(serverMessage(67, 50, {}));
            session->send(serverMessage(91, 51, {}));
        }
        ASSERT_TRUE(allHandled(hub, events));
        EXPECT_EQ(events.count(EventId::UseDevice), honoured ? 100u : 0u);
        if (!honoured)
        {
            // One line a second for every stranger together; an earlier
            // test's may still hold this second's.
            const std::string line = "asked this client to use its device";
            // The limit on lines is shared by all such servers, so the burst above may have
            // produced none for this one. Each round looks first and then sends one more request,
            // until a new second allows a line.
            EXPECT_TRUE(pumpUntil([&] {
                if (log.contains(line))
                    return true;
                session->send(serverMessage(67, 50, {}));
                return false;
            }));
            // The port of a server that connected in is the one it came
            // from, so the line names none.
            EXPECT_TRUE(log.contains(origin == ServerOrigin::ConnectedIn
                                         ? "add it with MANUAL HUB ADD,127.0.0.1:<the port it listens on> to allow it"
                                         : "add it with MANUAL HUB ADD,127.0.0.1:" +
                                               std::to_string(hub.server.port()) + " to allow it"));
            // More than 100 requests may leave only a few lines, even when the waiting reaches
            // into another second.
            EXPECT_LE(log.count(line), 3u);
            // Checked again because the requests sent while waiting for the line must have been
            // ignored as well.
            EXPECT_EQ(events.count(EventId::UseDevice), 0u);
        }
        // Even an honoured request makes the connection send nothing by itself. It only posts the
        // event and leaves the use of the device to whoever handles that.
        EXPECT_TRUE(requestsReceived(hub).empty());
    }
}
