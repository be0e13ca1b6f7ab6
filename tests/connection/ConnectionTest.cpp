// A connection against the scripted test server: what it sends first, the
// states it reports, pings both ways, the ping time-out, and how it takes
// over the hub information and the device reports at every length.

#include <gtest/gtest.h>
#include <wx/utils.h>

#include <ctime>

#include "connection/ProtocolHandler.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "tests/connection/HubConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/connection/MsgBytes.h"

using namespace zvtest;
using msgbytes::Bytes;

namespace {

// Encodes a message the server logged back into a frame, header included, so a single comparison
// with hand-built bytes covers type, length and payload together.
Bytes bytesOf(const zvts::Message& message) { return zvts::encodeMessage(message); }

// Keeps the order and any repeats of the reports, so comparing the result with a list checks the
// number of state changes as well as their sequence.
std::vector<int> statesOf(const std::vector<ConnectionEvent>& reports)
{
    std::vector<int> states;
    for (const ConnectionEvent& report : reports)
        states.push_back(report.state);
    return states;
}

// Counts in the log as it stands at the call and does not wait. A caller that expects a message
// still under way has to poll it, as the pumpUntil condition below does.
size_t serverGot(HubConnection& hub, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : hub.server.log().messages())
        n += entry.message.type == type;
    return n;
}

// The callback is only stored here and runs later with the application of the HubConnection given
// these options. Locals it captures by reference must therefore outlive this call.
HubConnection::Options withSettings(std::function<void(FakeApplication&)> configure)
{
    HubConnection::Options options;
    options.configure = std::move(configure);
    return options;
}

} // namespace

TEST(Connection, FirstFramesAreLoginPingAndHubInfoAck)
{
    HubConnection::Options options = withSettings([](FakeApplication& app) { app.set("/General/ClientId", " tester "); });
    // With the login left unanswered the server sends no hub information by itself, so the first
    // two frames can be looked at before the test sends that information by hand.
    options.script.answerLogin = false;
    HubConnection hub(options);

    // Two messages must be in the log before first[0] and first[1] are read below, hence an
    // assertion that ends the test.
    ASSERT_TRUE(hub.server.log().waitForCount(2));
    auto session = hub.session();
    ASSERT_TRUE(session);

    // The login, with the trimmed client id, the host name and 6.0.2.
    Bytes login = msgbytes::header(0, 0, 132);
    // Two 64-byte fields and the four version bytes make 64 + 64 + 4 = 132, the length given to
    // the header. The setting is " tester " with spaces, so finding "tester" here shows the
    // trimming.
    msgbytes::append(login, msgbytes::field("tester", 64));
    std::string host(wxGetHostName().utf8_str().data());
    // A host name is cut to 63 bytes, which leaves at least one byte of its 64-byte field unused
    // by the name.
    if (host.size() > 63)
        host.resize(63);
    msgbytes::append(login, msgbytes::field(host, 64));
    msgbytes::append(login, {6, 0, 2, 0});
    const auto first = hub.server.log().messages();
    EXPECT_EQ(bytesOf(first[0].message), login);
    EXPECT_FALSE(first[0].message.compressed);
    // Then the first client ping.
    EXPECT_EQ(bytesOf(first[1].message), msgbytes::header(10, 0, 0));

    // The hub information is acknowledged once the protocol handler exists.
    session->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(pumpUntil([&] { return serverGot(hub, zvts::kHubInfoAck) > 0; }));
    for (const auto& entry : hub.server.log().messages())
    {
        // Every acknowledgement in the log is compared, not just the first; each must be a bare
        // header without payload.
        if (entry.message.type == zvts::kHubInfoAck)
        {
            EXPECT_EQ(bytesOf(entry.message), msgbytes::header(9, 0, 0));
        }
    }
    EXPECT_TRUE(hub.waitBound());
}

TEST(Connection, ReportsConnectingStartedBoundClosedInOrder)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    ASSERT_TRUE(hub.close());
    const std::vector<ConnectionEvent> reports = hub.reports();
    // In order: 4 is connecting, 1 started, 3 bound and 8 closed. The indexes used below rest on
    // this order: reports[1] is the started report and reports[2] the bound one.
    EXPECT_EQ(statesOf(reports), (std::vector<int>{4, 1, 3, 8}));

    // The bound report carries what the hub information said.
    const ConnectionEvent& bound = reports[2];
    EXPECT_EQ(bound.serverName, "Test Hub");
    EXPECT_EQ(bound.serverSerial, "TS-0001");
    EXPECT_EQ(bound.hostname, "testhub");
    EXPECT_EQ(bound.host, "127.0.0.1");
    EXPECT_EQ(bound.port, hub.server.port());
    EXPECT_FALSE(bound.error);
    EXPECT_EQ(bound.serverMajor, 6);
    EXPECT_EQ(bound.serverMinor, 1);
    EXPECT_NE(bound.connectedTime, 0);
    EXPECT_EQ(bound.connectionId, 1);
    // Before the hub information the serial is the lookup's identifier.
    EXPECT_EQ(reports[1].serverSerial, wxString::Format("127.0.0.1:%d", hub.server.port()));
}

TEST(Connection, FailedConnectReportsConnectingThenClosedWithError)
{
    zvts::RefusingPort refusing;
    LogCapture log;
    HubConnection::Options options;
    // Directs the connection to the refusing port instead of the scripted server's own. The
    // refusing object stays in scope for both attempts, so the second one meets the same port.
    options.portOverride = refusing.port();
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(15)));
    const std::vector<ConnectionEvent> reports = hub.reports();
    // A connect that fails goes from 4 straight to 8, without started or bound. This is an
    // assertion because the next lines index both reports.
    ASSERT_EQ(statesOf(reports), (std::vector<int>{4, 8}));
    EXPECT_FALSE(reports[0].error);
    EXPECT_TRUE(reports[1].error);
    EXPECT_TRUE(reports[1].serverName.empty());
    // A server the user listed is named with the reason, as a warning.
    const std::string line =
        "Could not connect to 127.0.0.1:" + std::to_string(refusing.port()) + ": error 111 (Connection refused)";
    // A line counts only if its whole text and its level match. Error 111 is the number Linux
    // gives a refused connection, so the expected text is tied to that platform.
    size_t warnings = 0;
    for (const LogCapture::Line& logged : log.lines())
        warnings += logged.text == line && logged.level == wxLOG_Warning;
    EXPECT_EQ(warnings, 1u);

    // The next refresh fails the same way: not logged again so soon.
    HubConnection again(options);
    ASSERT_TRUE(again.waitForState(ConnectionStatus::Closed, std::chrono::seconds(15)));
    // The capture spans both attempts, so a count still at one means the second attempt added no
    // such line.
    EXPECT_EQ(log.count("Could not connect"), 1u);
}

TEST(Connection, ClientPingsFollowTheInterval)
{
    HubConnection::Options options = withSettings([](FakeApplication& app) { app.set("/Transport/PingInterval", "1"); });
    // Guards pings, which the session's handler fills while the test polls its size. Both are
    // declared before the hub and so destroyed after it, because the handler holds references to
    // them until the hub is gone.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> pings;
    // The script leaves pings unanswered so that the handler installed below is the one that times
    // and acknowledges them.
    options.script.pingPolicy = zvts::PingPolicy::Ignore;
    HubConnection hub(options);
    // Time the pings from the session's first handler on, and answer them.
    auto session = hub.session();
    ASSERT_TRUE(session);
    session->setHandler(zvts::kClientPing, [&](zvts::Session& s, const zvts::Message&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pings.push_back(std::chrono::steady_clock::now());
        }
        // Sent after the inner block has released the mutex, so the test's polling is not held up
        // by the send.
        s.send(zvts::makeMessage(zvts::kClientPingAck));
    });
    ASSERT_TRUE(hub.waitBound());
    ASSERT_TRUE(pumpUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            // Six arrival times enclose five gaps, and pings[5] below needs the sixth.
            return pings.size() >= 6;
        },
        std::chrono::seconds(30)));
    // Declared after the hub, this lock is released before the hub is torn down, so a ping
    // arriving during teardown cannot wait on it for ever.
    std::lock_guard<std::mutex> lock(mutex);
    // Timed where they arrive: one ping held up on a loaded machine makes
    // its gap longer and the next one shorter (down to nothing), so only the
    // span of five gaps shows the interval: about 5 s for one second, 15 s
    // for the default three; the lower bound leaves room for a first ping
    // held up by over two seconds.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(pings[5] - pings[0]);
    EXPECT_GE(span.count(), 2500);
    EXPECT_LT(span.count(), 10000);
    EXPECT_EQ(hub.connection->getState(), 3); // answered pings keep it up
}

TEST(Connection, PingSettingsOutOfRangeAreClamped)
{
    struct Row
    {
        const char* interval;
        const char* timeout;
        int expectedInterval;
        int expectedTimeout;
    } rows[] = {{"0", "0", 1, 10}, {"-3", "-1", 1, 10}, {"2", "5", 2, 5}};
    // An interval of zero or less becomes the minimum of 1 second, whereas a timeout of zero or
    // less becomes 10 seconds, not 1. Values in range stay as they are: "2" and "5" give 2 and 5.
    for (const Row& row : rows)
    {
        HubConnection hub(withSettings([&](FakeApplication& app) {
            app.set("/Transport/PingInterval", row.interval);
            app.set("/Transport/PingTimeout", row.timeout);
        }));
        // Read right after construction, without waiting for any state: the settings have to be in
        // place before the connection is made.
        EXPECT_EQ(hub.connection->getPingInterval(), row.expectedInterval) << row.interval;
        EXPECT_EQ(hub.connection->getPingTimeout(), row.expectedTimeout) << row.timeout;
        ASSERT_TRUE(hub.waitBound());
    }
}

TEST(Connection, SilentServerIsClosedByThePingTimeout)
{
    HubConnection::Options options = withSettings([](FakeApplication& app) {
        app.set("/Transport/PingInterval", "1");
        app.set("/Transport/PingTimeout", "2");
    });
    // The login is still answered, so the connection becomes bound first and only then hears
    // nothing more; the next test covers a server that is silent from the start.
    options.script.pingPolicy = zvts::PingPolicy::Ignore;
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    // The last message came at about this moment. The timeout is 2, but in whole seconds a message
    // at 10.9 and a check at 12.0 are already 2 apart after only 1.1 s, which is why the lower
    // bound below is 1000 ms and not 2000.
    const auto bound = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(15)));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1..."));
    // No sooner than whole seconds allow after the last message.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(closed - bound).count(), 1000);
    EXPECT_EQ(statesOf(hub.reports()), (std::vector<int>{4, 1, 3, 8}));
    (void)start;
}

TEST(Connection, ServerThatNeverAnswersIsClosedByThePingTimeout)
{
    HubConnection::Options options = withSettings([](FakeApplication& app) {
        app.set("/Transport/PingInterval", "1");
        app.set("/Transport/PingTimeout", "2");
    });
    // No hub information arrives either, so state 3 is missing from the expected list. The timeout
    // has to work from the started state, before any message has been received.
    options.server.silent = true;
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitForState(ConnectionStatus::Closed, std::chrono::seconds(15)));
    // Exactly one line: the timeout must not be reported again while the connection shuts down.
    EXPECT_EQ(log.count("Server ping timeout, shutting down connection 1..."), 1u);
    EXPECT_EQ(statesOf(hub.reports()), (std::vector<int>{4, 1, 8}));
}

TEST(Connection, EveryServerPingGetsOneAckWithTheTime)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    auto session = hub.session();
    // These pings carry three payload bytes and the later one carries none. The acknowledgement is
    // four bytes of time in both cases, so it does not echo the ping.
    for (int i = 0; i < 3; ++i)
        session->send(zvts::makeMessage(zvts::kServerPing, {1, 2, 3}));
    ASSERT_TRUE(hub.server.log().waitFor([](const std::vector<zvts::MessageLog::Entry>& all) {
        size_t acks = 0;
        for (const auto& e : all)
            acks += e.message.type == zvts::kServerPingAck;
        return acks >= 3;
    }));
    // A barrier: a request sent after the pings arrives after their acks.
    session->send(zvts::makeMessage(zvts::kServerPing));
    ASSERT_TRUE(hub.server.log().waitFor([](const std::vector<zvts::MessageLog::Entry>& all) {
        size_t acks = 0;
        for (const auto& e : all)
            acks += e.message.type == zvts::kServerPingAck;
        return acks >= 4;
    }));
    // Taken after the acknowledgements have arrived, so none may carry a later time. The other
    // bound allows ten seconds: with now at 1000, a time of 990 passes and 989 fails.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    size_t acks = 0;
    for (const auto& entry : hub.server.log().messages())
    {
        if (entry.message.type != zvts::kServerPingAck)
            continue;
        ++acks;
        // getU32 reads four bytes from the payload, so the size has to be certain before the call.
        ASSERT_EQ(entry.message.payload.size(), 4u);
        const uint32_t sent = zvts::getU32(entry.message.payload.data());
        EXPECT_LE(sent, now);
        EXPECT_GE(sent + 10, now);
    }
    EXPECT_EQ(acks, 4u);
}

TEST(Connection, HubInfoFieldsAtEveryLengthThreshold)
{
    // Lengths come in pairs, one byte short of a field's end and exactly at it. 187 + 1 = 188
    // completes remoteAdmin, + 256 = 444 the host name, + 256 = 700 the interface name, + 18 = 718
    // the rendalo flags and id, + 5 = 723 the pin and authorization, + 1 = 724 uasp. A field that
    // is not complete keeps its default.
    struct Row
    {
        uint32_t length;
        bool remoteAdmin, hostname, interfaceName, rendalo, pin, uasp;
    } rows[] = {
        {187, false, false, false, false, false, false}, {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},  {444, true, true, false, false, false, false},
        {699, true, true, false, false, false, false},   {700, true, true, true, false, false, false},
        {717, true, true, true, false, false, false},    {718, true, true, true, true, false, false},
        {722, true, true, true, true, false, false},     {723, true, true, true, true, true, false},
        {724, true, true, true, true, true, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.length);
        HubConnection::Options options;
        options.script.hubInfo.payloadLength = row.length;
        // Set to 1 so that a true value in the report can only come from the byte at the end of a
        // 188-byte payload, not from a default.
        options.script.hubInfo.remoteAdmin = 1;
        HubConnection hub(options);
        ASSERT_TRUE(hub.waitBound());
        const ConnectionEvent bound = hub.reports().back();
        EXPECT_EQ(bound.serverName, "Test Hub");
        EXPECT_EQ(bound.serverSerial, "TS-0001");
        EXPECT_EQ(bound.uuid[0], 0xC0);
        EXPECT_EQ(bound.serverRevision, 0);
        EXPECT_EQ(bound.remoteAdmin, row.remoteAdmin);
        EXPECT_EQ(bound.hostname, row.hostname ? "testhub" : "");
        EXPECT_EQ(bound.interfaceName, row.interfaceName ? "eth0" : "");
        EXPECT_EQ(bound.rendaloAvailable, row.rendalo);
        EXPECT_EQ(bound.rendaloEnabled, row.rendalo);
        // The last byte of the 16-byte id is checked, so an id copied only in part would show.
        EXPECT_EQ(bound.rendaloId[15], row.rendalo ? 0xAF : 0);
        EXPECT_EQ(bound.rendaloPin[0], row.pin ? 0x11 : 0);
        EXPECT_EQ(bound.rendaloAuthorized, row.pin ? 5 : 0);
        // The two values here are read from the connection's own server information, not from the
        // bound report.
        EXPECT_EQ(hub.connection->serverInfo().uaspSupported, row.uasp);
        EXPECT_EQ(hub.connection->serverInfo().protocolVersion, 8);
        EXPECT_NE(hub.connection->getProtocolHandler(), nullptr);
    }
}

TEST(Connection, HubInfoByteValuesAndAnEmptyName)
{
    HubConnection::Options options;
    // The two bytes are judged differently: remoteAdmin is on for 1 but off for 2, while
    // rendaloAvailable is on for 2 as well.
    options.script.hubInfo.remoteAdmin = 2;
    options.script.hubInfo.rendaloAvailable = 2;
    options.script.hubInfo.rendaloEnabled = 0;
    options.script.hubInfo.serverName = "";
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    const ConnectionEvent bound = hub.reports().back();
    EXPECT_FALSE(bound.remoteAdmin);
    EXPECT_TRUE(bound.rendaloAvailable);
    EXPECT_FALSE(bound.rendaloEnabled);
    EXPECT_TRUE(bound.serverName.empty());
}

TEST(Connection, ShortHubInfoIsDroppedAndALaterOneBinds)
{
    HubConnection::Options options;
    // Keeps the script from sending valid hub information first, which would bind the connection
    // before the short message arrives.
    options.script.answerLogin = false;
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitForState(1));
    auto session = hub.session();
    zvts::HubInfoFields shortInfo;
    // One byte below the 187 that are required.
    shortInfo.payloadLength = 186;
    shortInfo.serverName = "Short";
    session->send(zvts::hubInfoMessage(shortInfo));
    session->send(zvts::hubInfoMessage({}));
    ASSERT_TRUE(hub.waitBound());
    EXPECT_EQ(log.count("hub information of 186 bytes is shorter than 187 bytes, dropped"), 1u);
    EXPECT_EQ(hub.reports().back().serverName, "Test Hub");
    // One bound report and no closed one: the short message neither binds the connection nor ends
    // it, and the same session can still send a valid one.
    EXPECT_EQ(statesOf(hub.reports()), (std::vector<int>{4, 1, 3}));
}

TEST(Connection, OtherProtocolVersionLeavesTheConnectionWithoutHandler)
{
    HubConnection::Options options;
    // The version that gets a handler elsewhere in these tests is 8. With 7 the connection still
    // reports bound, but has no protocol handler and an empty server name.
    options.script.hubInfo.protocolVersion = 7;
    LogCapture log;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    EXPECT_TRUE(log.contains("Protocol version 7 is not handled. You need to upgrade your client AND server."));
    EXPECT_EQ(hub.connection->getProtocolHandler(), nullptr);
    // Nothing of the hub information was taken over.
    EXPECT_TRUE(hub.reports().back().serverName.empty());
    // Absence can only be shown by waiting, so a passing run spends the full 200 ms here. Waiting
    // for bound beforehand ensures that the hub information has already been dealt with.
    EXPECT_FALSE(hub.server.log().waitForType(zvts::kHubInfoAck, std::chrono::milliseconds(200)));
}

TEST(Connection, DeviceInfoFieldsAtEveryLengthThreshold)
{
    HubConnection hub;
    BusRecorder devices({EventId::DeviceInfo});
    LogCapture log;
    // Device reports go out only after binding, since the protocol handler that takes them exists
    // from then on.
    ASSERT_TRUE(hub.waitBound());
    // 226 bytes are required, so 225 is dropped and 14 of the 15 lengths arrive. The others stand
    // on both sides of each optional field's end: 226 + 64 = 290, + 16 = 306, + 128 = 434, + 64 =
    // 498, + 1 = 499, + 40 = 539, + 32 = 571.
    const uint32_t lengths[] = {225, 226, 289, 290, 305, 306, 433, 434, 497, 498, 499, 538, 539, 570, 571};
    for (uint32_t length : lengths)
    {
        zvts::DeviceInfoFields fields;
        fields.payloadLength = length;
        fields.address = length; // tells the reports apart
        hub.session()->send(zvts::deviceInfoMessage(fields));
    }
    ASSERT_TRUE(devices.waitFor(EventId::DeviceInfo, std::size(lengths) - 1));
    EXPECT_TRUE(log.waitFor("message type 16 of 225 payload bytes is shorter than 226 bytes, dropped"));

    const auto records = devices.recordsOf(EventId::DeviceInfo);
    // The wait above ends once enough events are there; this also rules out an extra one, such as
    // a report made from the 225 bytes.
    ASSERT_EQ(records.size(), std::size(lengths) - 1);
    for (const auto& record : records)
    {
        DeviceEvent d;
        ASSERT_TRUE(bus::readPayload(*record.event, d));
        const uint32_t length = d.address;
        SCOPED_TRACE(length);
        EXPECT_EQ(d.connectionId, 1);
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x5678);
        EXPECT_EQ(d.vendor, "Acme");
        EXPECT_EQ(d.product, "Widget");
        EXPECT_EQ(d.state, 1);
        EXPECT_EQ(d.boundConnectionIp[0], 192);
        EXPECT_EQ(d.nickname, "nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceProtocol, 0x50);
        // This and the next three values are those of the default hub information: each device
        // event is completed with what the connection learned when it was bound.
        EXPECT_EQ(d.serverSerial, "TS-0001");
        EXPECT_EQ(d.serverName, "Test Hub");
        EXPECT_EQ(d.serverInterfaceName, "eth0");
        EXPECT_EQ(d.connectionUUID[0], 0xC0);
        EXPECT_FALSE(d.badSerial);
        // From here on each condition is a field's end less one. At 289 bytes the client id lacks
        // its last byte and stays empty rather than being cut short; at 290 it is taken.
        EXPECT_EQ(d.clientId, length > 289 ? "someone (someone)" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], length > 305 ? 0x20 : 0);
        EXPECT_EQ(d.deviceSerial, length > 433 ? "SN-42" : "");
        EXPECT_EQ(d.boundClientHostname, length > 497 ? "otherbox" : "");
        EXPECT_EQ(d.hideClientInfo, length > 498);
        EXPECT_EQ(d.parentHubPort, length > 538 ? 3 : 0);
        EXPECT_EQ(d.parentHubAddress, length > 538 ? 0x01020304u : 0u);
        EXPECT_EQ(d.containerIDPrefix, length > 538 ? 10 : 0);
        EXPECT_EQ(d.numPorts, length > 538 ? 4 : 0);
        EXPECT_EQ(d.boundTime, length > 570 ? "2024-01-02 03:04:05" : "");
    }
}

TEST(Connection, DeviceInfoFlagsAndTexts)
{
    HubConnection hub;
    BusRecorder devices({EventId::DeviceInfo});
    ASSERT_TRUE(hub.waitBound());
    struct Row
    {
        // The expected state is the low two bits: 0xFF gives 3, 0x02 gives 2, and 0x04 gives 0
        // because its set bit lies above them.
        uint8_t flags;
        std::string vendor;
        uint8_t state;
        wxString expectedVendor;
    } rows[] = {
        {0xFF, "Acme", 3, "Acme"},
        {0x02, std::string(64, 'V'), 2, wxString(64, 'V')}, // a full field does not run into the next
        {0x04, "\xC3\x28", 0, ""},                          // invalid UTF-8 becomes empty
        {0x00, "\xF4\x90\x80\x80", 0, ""},                  // so does a code point beyond U+10FFFF
    };
    uint32_t address = 1;
    for (const Row& row : rows)
    {
        zvts::DeviceInfoFields fields;
        fields.flags = row.flags;
        // In the third row C3 opens a two-byte sequence, but 28 cannot continue it. In the fourth,
        // F4 90 80 80 is well formed in shape yet stands for 0x110000, one past the last code
        // point.
        fields.vendor = row.vendor;
        fields.address = address++;
        hub.session()->send(zvts::deviceInfoMessage(fields));
    }
    ASSERT_TRUE(devices.waitFor(EventId::DeviceInfo, std::size(rows)));
    const auto records = devices.recordsOf(EventId::DeviceInfo);
    // Reports are expected in the order they were sent, so record i belongs to row i.
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        DeviceEvent d;
        ASSERT_TRUE(bus::readPayload(*records[i].event, d));
        EXPECT_EQ(d.state, rows[i].state) << i;
        EXPECT_EQ(d.vendor, rows[i].expectedVendor) << i;
        // The neighbouring field must survive each row: 64 letters without a terminator do not
        // spill over into it, and an invalid vendor text does not empty it.
        EXPECT_EQ(d.product, "Widget") << i;
    }
}
