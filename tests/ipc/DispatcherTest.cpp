// Every command of the control API: its reply, the bus event it posts with
// its payload, and whether it waits for an outcome.
#include <gtest/gtest.h>

#include <set>

#include "ipc/RequestFields.h"
#include "ipc/SyncClass.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/Bus.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/HostPortPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/ReversePayload.h"
#include "payloads/StringPayload.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/BusHarness.h"

using ipctest::BareServer;
using ipctest::FakeHost;
using Record = zvtest::BusRecorder::Record;

namespace {

// One expected bus event of a table row. EveryCommand matches these with the recorded events by
// position, so their order within a row is part of the expectation.
struct Posted
{
    EventId id;
    // Called for each matched event without a test for emptiness, so it must hold a function; an
    // empty std::function would throw. An ASSERT inside it leaves just the lambda, and the row
    // loop carries on.
    std::function<void(const Record&)> check;
};

// One request with everything it should cause. Rows are written as braced lists in constructor
// order: request, reply, events, waits, prefix flag, final check. The last three have defaults, so
// a plain row gives three values.
struct Row
{
    // The two bools stand side by side and convert silently if swapped. A row that needs the final
    // check has to spell out both of them first.
    Row(const wxString& text, const wxString& answer, std::vector<Posted> posted, bool waiting = false,
        bool prefix = false, std::function<void(FakeHost&)> check = nullptr)
        : request(text), reply(answer), events(std::move(posted)), waits(waiting), replyIsPrefix(prefix),
          after(std::move(check))
    {
    }
    wxString request;
    wxString reply;
    // The complete list, in posting order. An empty list asserts that the request posts none of
    // the ids from allIds().
    std::vector<Posted> events;
    // True when the request should leave its caller waiting: sync.listenFor is set and the server
    // counts one waiter.
    bool waits = false;
    // Set for long replies, such as the device list and the help text, of which the row pins just
    // the opening.
    bool replyIsPrefix = false;
    // Runs last in the row, against the host shared by the whole table, so it also sees what
    // earlier rows left there.
    std::function<void(FakeHost&)> after;
};

// Expects a null payload. This differs from stringPayload(id, ""), where a payload must be present
// and merely holds an empty string.
Posted noArgument(EventId id)
{
    return {id, [](const Record& r) { EXPECT_TRUE(bus::payloadOf(*r.event).IsNull()); }};
}

// Expects a device address and its connection, in that order: "pi.5" becomes address 5 on
// connection 1.
Posted qap(EventId id, uint32_t address, uint16_t connectionId)
{
    // Captured by value because the lambda runs long after this function has returned; references
    // to the parameters would dangle.
    return {id, [=](const Record& r) {
                QualifiedAddressPayload p;
                // A payload that cannot be read ends the check here, so the default values of p
                // are not compared as if they had been sent.
                ASSERT_TRUE(bus::readPayload(*r.event, p));
                EXPECT_EQ(p.address, address);
                EXPECT_EQ(p.connectionId, connectionId);
            }};
}

// As qap, with a text beside the address. The text is the rest of the request and may itself
// contain commas: "USE,pi.5,pa,ss" has to deliver "pa,ss" unsplit.
Posted addressText(EventId id, uint32_t address, uint16_t connectionId, const wxString& text)
{
    return {id, [=](const Record& r) {
                AddressConnIdStringPayload p;
                ASSERT_TRUE(bus::readPayload(*r.event, p));
                EXPECT_EQ(p.address, address);
                EXPECT_EQ(p.connectionId, connectionId);
                EXPECT_EQ(p.string, text);
            }};
}

// Expects a readable StringPayload even when the text is empty, as for STOP USING ALL without a
// server.
Posted stringPayload(EventId id, const wxString& text)
{
    return {id, [=](const Record& r) {
                StringPayload p;
                ASSERT_TRUE(bus::readPayload(*r.event, p));
                EXPECT_EQ(p.string, text);
            }};
}

// For events that carry their text in the event itself. The payload must be null, so a change to a
// StringPayload would fail here even with the same text.
Posted eventText(EventId id, const wxString& text)
{
    return {id, [=](const Record& r) {
                EXPECT_TRUE(bus::payloadOf(*r.event).IsNull());
                EXPECT_EQ(r.text, text);
            }};
}

// Expects a host and port already separated. "[fe80::1]:7574" gives "[fe80::1]" with its brackets
// and 7574, while "::1" is taken whole as the host and gets port 7575.
Posted hostPort(EventId id, const wxString& host, int port)
{
    return {id, [=](const Record& r) {
                HostPortPayload p;
                ASSERT_TRUE(bus::readPayload(*r.event, p));
                EXPECT_EQ(p.host, host);
                EXPECT_EQ(p.port, port);
            }};
}

// Expects a server serial and a client address. A client without a port gets 7573 here, not the
// 7575 used for servers.
Posted reverse(EventId id, const wxString& serial, const wxString& host, uint32_t port)
{
    return {id, [=](const Record& r) {
                ReversePayload p;
                ASSERT_TRUE(bus::readPayload(*r.event, p));
                EXPECT_EQ(p.serverSerial, serial);
                EXPECT_EQ(p.clientHost, host);
                EXPECT_EQ(p.clientPort, port);
            }};
}

// Lists the known ids from 1 to 160 for the recorder. Listening to all of them, not just those a
// row expects, is what makes an unexpected extra event fail the count.
std::vector<EventId> allIds()
{
    std::vector<EventId> ids;
    // An id above this bound would go unrecorded, and a request posting it by mistake would pass
    // unnoticed. Raise the bound if the ids grow past it.
    for (int id = 1; id <= 160; ++id)
        if (isKnownEventId(id))
            ids.push_back(static_cast<EventId>(id));
    return ids;
}

const char* const rendalo = "abcdefghijkmnopqrstu-1234"; // 25 characters, one "-", Base58

// A key with that many slashes: "/g/g.../e".
wxString nestedKey(int slashes)
{
    // The loop starts at 1 because the closing "/e" supplies the last slash: for 33 it appends
    // "/g" 32 times, then "/e", which makes 33 slashes.
    wxString key;
    for (int i = 1; i < slashes; ++i)
        key += "/g";
    return key + "/e";
}
// The form of a rendezvous address, but "l" and "0" are no Base58 digits.
const char* const malformedRendalo = "abcdefghijklmnopqrst-1230";

} // namespace

// Runs the whole table against one host, one server and one recorder. Row order matters: the
// configuration reads near the end depend on values written by rows above them, such as "12ab"
// stored as 12 and read back later.
TEST(IpcDispatcher, EveryCommand)
{
    FakeHost host;
    // "pi" is the host name used in device addresses such as "pi.5"; "Lab" is the name SERVER INFO
    // looks up, and its case counts, since "lab" is not found.
    host.addConnection(1, "pi").serverName = "Lab";
    host.addDevice(1, 5, "Reader");
    host.droppedReports.insert({1, 8}); // reported, not kept
    // Three kinds of entry in one comma-separated value: a host with port, a rendezvous address
    // and a bare host. MANUAL HUB LIST must return them one per line, in this order.
    host.set("/Settings/ManualHubs", wxString::Format("10.0.0.1:7575,%s,hub", rendalo));
    // Reverse lookup starts off and its SSL counterpart on, so each ON/OFF pair has one request
    // that posts a toggle and one that has nothing to do. The rows count on the values staying
    // put: REVERSE ON still expects a toggle after REVERSE has posted one.
    host.set("/General/ReverseLookup", "0");
    host.set("/General/SSLReverseLookup", "1");
    BareServer server(&host);
    zvtest::BusRecorder recorder(allIds());

    // Replies are compared exactly, and commands differ in the capital letter: USE answers with
    // this one, STOP USING and DEVICE INFO with the lower-case one. The two constants cannot be
    // merged.
    const wxString invalid = "ERROR: Invalid address";
    const wxString invalidLower = "ERROR: invalid address";
    const wxString badKey = "ERROR: Invalid configuration key";
    // Shared wording; USE puts "FAILED: " before it and DEVICE INFO puts "ERROR: ".
    const wxString notKept = "Device not kept: its server reports more devices than the client keeps for it";
    // A numeric device address holds the connection above the low 32 bits: 4294967301 is 1 * 2^32
    // + 5, the same device as "pi.5", and 4294967302 is address 6, which no device has. In
    // GET_CONNECTION_IP_AS_STRING, 65537 is cut to 16 bits and queries connection 1.
    const std::vector<Row> rows = {
        // Device use and device commands.
        {"USE,pi.5", "OK", {qap(EventId::UseDevice, 5, 1)}, true},
        {"USE,4294967301,", "OK", {qap(EventId::UseDevice, 5, 1)}, true},
        {"USE,pi.5,Se cret",
         "OK",
         {addressText(EventId::PerformUseDeviceWithPassword, 5, 1, "Se cret")},
         true,
         false,
         [](FakeHost& h) {
             // The host is not reset between rows, so these totals include the plain USE rows
             // above, which must have added nothing. Placing another USE with a password before
             // this row would break the counts.
             EXPECT_EQ(h.driverCreations, 1);
             ASSERT_EQ(h.hooksRun.size(), 1u);
             // The pair is address first, then connection.
             EXPECT_EQ(h.hooksRun[0], std::make_pair(uint32_t(5), uint16_t(1)));
         }},
        {"USE,pi.5,pa,ss", "OK", {addressText(EventId::PerformUseDeviceWithPassword, 5, 1, "pa,ss")}, true},
        // A device the records do not hold: as without a password, nothing
        // is posted and the wait runs out.
        {"USE,pi.99,pw", "OK", {}, true},
        // A device whose report the client dropped: said at once, with or
        // without a password, and nothing waits.
        {"USE,pi.8", "FAILED: " + notKept, {}, false},
        {"USE,pi.8,pw", "FAILED: " + notKept, {}, false},
        {"USE", invalid, {}, false},
        {"USE, pi.5", invalid, {}, false},
        {"STOP USING,pi.5", "OK", {qap(EventId::StopUsingDevice, 5, 1)}, true},
        {"STOP USING", invalidLower, {}, false},
        {"STOP USING ALL", "OK", {stringPayload(EventId::StopUsingAll, "")}},
        {"STOP USING ALL,10.0.0.5:7575", "OK", {stringPayload(EventId::StopUsingAll, "10.0.0.5:7575")}},
        {"STOP USING ALL LOCAL", "OK", {noArgument(EventId::StopUsingAllLocal)}},
        {"DEVICE RENAME,pi.5,My Reader", "OK", {addressText(EventId::SetDeviceNickname, 5, 1, "My Reader")}},
        {"DEVICE RENAME,nope.5,x", invalid, {}},
        {"DEVICE INFO,pi.5",
         "ADDRESS: pi.5\nVENDOR: \nVENDOR ID: 0x0000\nPRODUCT: Reader\nPRODUCT ID: 0x0000\nIN USE BY: NO ONE\n",
         {}},
        {"DEVICE INFO,4294967302", "", {}}, // parses, names no device
        {"DEVICE INFO,pi.8", "ERROR: " + notKept, {}},
        {"DEVICE INFO,nope.5", invalidLower, {}},
        {"CUSTOM EVENT,pi.5,ONCLIENTBEFOREBIND,echo a,b",
         "OK",
         {addressText(EventId::CustomDeviceEvent, 5, 1, "ONCLIENTBEFOREBIND,echo a,b")}},
        {"CUSTOM EVENT,nope.5,port=on", invalid, {}},
        // Auto-use rules.
        {"AUTO USE ALL", "OK", {noArgument(EventId::ToggleAutoUseAll)}},
        {"AUTO USE HUB, Lab ", "OK", {eventText(EventId::AutoUseHubRequest, "Lab")}},
        {"AUTO USE HUB", "OK", {eventText(EventId::AutoUseHubRequest, "")}},
        {"AUTO USE PORT,pi.5", "OK", {qap(EventId::AutoUsePortRequest, 5, 1)}},
        {"AUTO USE DEVICE,pi.5", "OK", {qap(EventId::AutoUseDeviceRequest, 5, 1)}},
        {"AUTO USE DEVICE PORT,pi.5", "OK", {qap(EventId::AutoUseDevicePortRequest, 5, 1)}},
        {"AUTO USE PORT,x", invalid, {}},
        {"AUTO USE DEVICE,", invalid, {}},
        {"AUTO USE DEVICE PORT,-4", invalid, {}},
        {"AUTO USE CLEAR ALL",
         "OK",
         {{EventId::ClearAutoUse,
           [](const Record& r) {
               ClearAutoUsePayload p;
               ASSERT_TRUE(bus::readPayload(*r.event, p));
               // Clearing everything is sent as the pattern "*", not as an event without payload.
               EXPECT_EQ(p.pattern, "*");
           }}}},
        // Servers and lookups.
        {"MANUAL HUB ADD, 10.0.0.5", "OK", {hostPort(EventId::AddManualHub, "10.0.0.5", 7575)}},
        {"MANUAL HUB ADD,[fe80::1]:7574", "OK", {hostPort(EventId::AddManualHub, "[fe80::1]", 7574)}},
        {"MANUAL HUB ADD,::1", "OK", {hostPort(EventId::AddManualHub, "::1", 7575)}},
        // No server address: refused, nothing posted (so nothing stored).
        {"MANUAL HUB ADD", invalid, {}},
        {"MANUAL HUB ADD,127.0.0.1:abc", invalid, {}},
        {"MANUAL HUB ADD,127.0.0.1 7575", invalid, {}},
        {"MANUAL HUB ADD,hub:70000", invalid, {}},
        {wxString("MANUAL HUB ADD,") + rendalo, "OK", {stringPayload(EventId::AddRendaloHub, rendalo)}},
        {wxString("MANUAL HUB ADD,") + malformedRendalo, "ERROR: Invalid Rendalo address", {}},
        {"MANUAL HUB ADD,abcdefghijkmnopqrstuvwxyz-2", "ERROR: Invalid Rendalo address", {}}, // id above 128 bits
        {"MANUAL HUB REMOVE,hub:7000", "OK", {hostPort(EventId::RemoveManualHub, "hub", 7000)}},
        {wxString("MANUAL HUB REMOVE, ") + rendalo, "OK", {stringPayload(EventId::RemoveRendaloHub, rendalo)}},
        // A stored entry that cannot be decoded can still be removed.
        {wxString("MANUAL HUB REMOVE,") + malformedRendalo,
         "OK",
         {stringPayload(EventId::RemoveRendaloHub, malformedRendalo)}},
        {"MANUAL HUB REMOVE ALL",
         "OK",
         {hostPort(EventId::RemoveManualHub, "10.0.0.1", 7575), stringPayload(EventId::RemoveRendaloHub, rendalo),
          hostPort(EventId::RemoveManualHub, "", 0)}},
        {"MANUAL HUB LIST", wxString::Format("10.0.0.1:7575\n%s\nhub\n", rendalo), {}},
        {"ADD REVERSE,SER1,10.0.0.7", "OK", {reverse(EventId::PerformAddReverseClient, "SER1", "10.0.0.7", 7573)}},
        {"ADD REVERSE,SER1,[fe80::2]:9000",
         "OK",
         {reverse(EventId::PerformAddReverseClient, "SER1", "[fe80::2]", 9000)}},
        {"ADD REVERSE,SER1", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"REMOVE REVERSE,SER1,h:1", "OK", {reverse(EventId::PerformRemoveReverseClient, "SER1", "h", 1)}},
        {"REMOVE REVERSE,,h", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"LIST REVERSE,SER1", "", {stringPayload(EventId::PerformListReverseClients, "SER1")}, true},
        {"SERVER INFO, Lab ", "NAME: Lab\n", {}},
        {"SERVER INFO,lab", "ERROR: No server named \"lab\"", {}},
        {"SERVER INFO,", "ERROR: No server named \"\"", {}},
        {"SERVER RENAME,pi:7575,New Name",
         "OK",
         {{EventId::PerformRenameServerByHostnamePort,
           [](const Record& r) {
               RenameServerByHostnamePortEvent p;
               ASSERT_TRUE(bus::readPayload(*r.event, p));
               // "pi:7575" is split at the colon, and the new name keeps its inner space.
               EXPECT_EQ(p.hostname, "pi");
               EXPECT_EQ(p.port, 7575);
               EXPECT_EQ(p.serverName, "New Name");
           }}}},
        {"SERVER RENAME,pi,New",
         "OK",
         {{EventId::PerformRenameServerByHostnamePort,
           [](const Record& r) {
               RenameServerByHostnamePortEvent p;
               ASSERT_TRUE(bus::readPayload(*r.event, p));
               // Without a port the address is not taken as a host: both parts arrive empty,
               // unlike MANUAL HUB ADD, which fills in 7575.
               EXPECT_EQ(p.hostname, "");
               EXPECT_EQ(p.port, 0);
           }}}},
        {"AUTOFIND", "OK", {noArgument(EventId::ToggleAutoFind)}},
        {"REVERSE", "OK", {noArgument(EventId::ToggleReverseLookup)}},
        {"REVERSE,ON", "OK", {noArgument(EventId::ToggleReverseLookup)}}, // REVERSE with an ignored argument
        {"REVERSE ON", "OK", {noArgument(EventId::ToggleReverseLookup)}},
        {"REVERSE OFF", "OK", {}}, // already off
        {"SSLREVERSE", "OK", {noArgument(EventId::ToggleSSLReverseLookup)}},
        {"SSLREVERSE ON", "OK", {}}, // already on
        {"SSLREVERSE OFF", "OK", {noArgument(EventId::ToggleSSLReverseLookup)}},
        // Information and the application.
        {"LIST", "Zorvane Client IPC, below are the available devices:\n", {}, false, true},
        {"GET CLIENT STATE", "<state/>", {}},
        {"HELP", "\nZorvane Client (v6.0.2) API commands", {}, false, true},
        {"IS SERVICE", "FALSE", {}},
        {"SHOW", "OK", {noArgument(EventId::ShowUserInterface)}},
        {"EXIT",
         "OK",
         {{EventId::AppExitRequest,
           [](const Record& r) {
               AppExitRequestPayload p;
               // Set to the opposite of the expected value first, so the check below proves that
               // the payload was read and not that a default happened to match.
               p.confirmIfInUse = true;
               ASSERT_TRUE(bus::readPayload(*r.event, p));
               EXPECT_FALSE(p.confirmIfInUse);
           }}}},
        {"VERSION", "6.0.2", {}},
        {"GET LOG PATH", "OSEventLog", {}},
        {"CLEAR LOG", "OK", {noArgument(EventId::ClearLog)}},
        {"CUSTOM COMMAND,USER,traceMsgs=on\n", "OK", {stringPayload(EventId::CustomCommand, "USER,traceMsgs=on")}},
        {"CUSTOM COMMAND,DRIVER, x \r\n", "OK", {stringPayload(EventId::CustomCommand, "DRIVER, x ")}},
        {"CUSTOM COMMAND", "OK", {stringPayload(EventId::CustomCommand, "")}},
        {"DELETE_CONFIG_ON_EXIT", "OK", {}, false, false, [](FakeHost& h) { EXPECT_TRUE(h.deleteConfigOnExit); }},
        {"HAS CMDLINE ARG,-n", "FALSE", {}},
        {"EVT,<StringPayload eventId=\"62\" string=\"a,b\"/>", "OK", {stringPayload(EventId::CustomCommand, "a,b")}},
        // Configuration.
        {"CONFIG_WRITE_STRING,/General/Text,a,b,c",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_EQ(h.readString("/General/Text", "?"), "a,b,c"); }},
        {"CONFIG_WRITE_STRING,/General/Empty",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_EQ(h.readString("/General/Empty", "?"), ""); }},
        {"CONFIG_WRITE_STRING,General/Text,x",
         badKey,
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_FALSE(h.has("General/Text")); }},
        {"CONFIG_WRITE_STRING,,x", badKey, {}},
        {"CONFIG_WRITE_STRING,/General/,x", badKey, {}},
        {"CONFIG_WRITE_INT,/,abc,1", badKey, {}},
        {"CONFIG_WRITE_BOOL,/General/../,1", badKey, {}},
        {"CONFIG_READ_STRING,/x/", badKey, {}},
        {"CONFIG_WRITE_STRING," + nestedKey(33) + ",y", badKey, {}},
        {"CONFIG_WRITE_BOOL,/General/B1,true",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_FALSE(h.readBool("/General/B1", true)); }},
        {"CONFIG_WRITE_BOOL,/General/B2,TRUE",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_TRUE(h.readBool("/General/B2", false)); }},
        {"CONFIG_WRITE_BOOL,B3,1", badKey, {}},
        {"CONFIG_WRITE_INT,/General/N1,12ab",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) {
             // Conversion stops at the first character that is no digit, so "12ab" stores 12. The
             // fallback of -1 tells a stored value from a missing key.
             EXPECT_EQ(h.readLong("/General/N1", -1), 12);
             // The second member of the latest write follows the optional last field: false here,
             // where it is absent, and true for "abc,1" in the next row.
             EXPECT_FALSE(h.longWrites.back().second);
         }},
        {"CONFIG_WRITE_INT,/General/N2,abc,1",
         "OK",
         {},
         false,
         false,
         [](FakeHost& h) {
             // Text without leading digits is stored as 0 and not refused; a missing key would
             // have given -1.
             EXPECT_EQ(h.readLong("/General/N2", -1), 0);
             EXPECT_TRUE(h.longWrites.back().second);
         }},
        {"CONFIG_WRITE_INT,,5", badKey, {}},
        {"CONFIG_READ_STRING,/General/Text", "a,b,c", {}},
        {"CONFIG_READ_STRING,/General/Missing,x,y", "x,y", {}},
        {"CONFIG_READ_STRING,/General/Missing", "", {}},
        {"CONFIG_READ_STRING,Missing,x", badKey, {}},
        {"CONFIG_READ_LONG,/General/Missing,-5", "-5", {}},
        {"CONFIG_READ_INT,/General/N1,7", "12", {}},
        {"CONFIG_READ_LONG,", badKey, {}},
        {"CONFIG_READ_BOOL,/General/Missing,1", "TRUE", {}},
        {"CONFIG_READ_BOOL,/General/Missing,yes", "FALSE", {}},
        {"CONFIG_READ_BOOL,x,1", badKey, {}},
        {"GET_CONNECTION_IP_AS_STRING,65537",
         "10.0.0.9",
         {},
         false,
         false,
         [](FakeHost& h) { EXPECT_EQ(h.connectionQueries.back(), 1); }},
        {"GET_SSL_PEER_INFO_STRING,1", "CN=server", {}},
        {"GET_SSL_PEER_INFO_STRING,x", "", {}},
        // How requests are split and recognised.
        {"use,pi.5", "OK", {qap(EventId::UseDevice, 5, 1)}, true},
        {"  Use  ,pi.5", "OK", {qap(EventId::UseDevice, 5, 1)}, true},
        {" \tversion\n", "6.0.2", {}},
        {"LIST,,,", "Zorvane Client IPC", {}, false, true},
        {"REVERSE  ON", "ERROR: Unknown IPC request \"REVERSE  ON\"", {}},
        {"FOO\n", "ERROR: Unknown IPC request \"FOO\n\"", {}},
        {"", "ERROR: Unknown IPC request \"\"", {}},
        {" \n", "ERROR: Unknown IPC request \" \n\"", {}},
        {",,,", "ERROR: Unknown IPC request \",,,\"", {}},
        {"USE%s,%n", "ERROR: Unknown IPC request \"USE%s,%n\"", {}},
    };

    for (const Row& row : rows)
    {
        // Adds the request to each failure message of this pass, as the checks below are the same
        // lines for every row.
        SCOPED_TRACE(("request \"" + row.request + "\"").utf8_string());
        recorder.clear();
        // New for each row, so a listenFor set by an earlier request cannot satisfy this one.
        SyncClass sync;
        wxString reply = server.executeRequest(row.request, &sync);
        // Has to come between the request and the reading of the records, so that posted events
        // have been delivered by then.
        zvtest::pumpIdle();
        if (row.replyIsPrefix)
            EXPECT_TRUE(reply.StartsWith(row.reply)) << reply;
        else
            EXPECT_EQ(reply, row.reply);
        auto records = recorder.records();
        // Guards the indexing of row.events below. A mismatch ends the whole test, so later rows
        // are not run and show no result.
        ASSERT_EQ(records.size(), row.events.size());
        for (size_t i = 0; i < records.size(); ++i)
        {
            // Recorded ids are plain integers, hence the conversion of the expected one.
            EXPECT_EQ(records[i].id, toInt(row.events[i].id));
            row.events[i].check(records[i]);
        }
        // The caller's pointer and the server's own count must agree. A waiter without the pointer
        // could not be released, and a pointer without a waiter would have nothing to wait on.
        EXPECT_EQ(sync.listenFor != nullptr, row.waits);
        EXPECT_EQ(server.waiterCount(), row.waits ? 1u : 0u);
        // Releases the waiter before the next row. Left in place, it would make the next waiting
        // row count 2 and a row that does not wait count 1.
        if (sync.listenFor)
            server.releaseListenFor(sync.listenFor);
        if (row.after)
            row.after(host);
    }

    // Every command name is in the table.
    const char* names[] = {"USE", "STOP USING", "STOP USING ALL", "STOP USING ALL LOCAL", "DEVICE RENAME",
                           "DEVICE INFO", "CUSTOM EVENT", "AUTO USE ALL", "AUTO USE HUB", "AUTO USE PORT",
                           "AUTO USE DEVICE", "AUTO USE DEVICE PORT", "AUTO USE CLEAR ALL", "MANUAL HUB ADD",
                           "MANUAL HUB REMOVE", "MANUAL HUB REMOVE ALL", "MANUAL HUB LIST", "ADD REVERSE",
                           "REMOVE REVERSE", "LIST REVERSE", "SERVER INFO", "SERVER RENAME", "AUTOFIND", "REVERSE",
                           "REVERSE ON", "REVERSE OFF", "SSLREVERSE", "SSLREVERSE ON", "SSLREVERSE OFF", "LIST",
                           "GET CLIENT STATE", "HELP", "IS SERVICE", "SHOW", "EXIT", "VERSION", "GET LOG PATH",
                           "CLEAR LOG", "CUSTOM COMMAND", "DELETE_CONFIG_ON_EXIT", "HAS CMDLINE ARG", "EVT",
                           "CONFIG_WRITE_STRING", "CONFIG_WRITE_BOOL", "CONFIG_WRITE_INT", "CONFIG_READ_STRING",
                           "CONFIG_READ_LONG", "CONFIG_READ_INT", "CONFIG_READ_BOOL", "GET_CONNECTION_IP_AS_STRING",
                           "GET_SSL_PEER_INFO_STRING"};
    // Uses the real parser, so trimming and upper-casing apply: "  Use  ,pi.5" counts as USE.
    // Requests that are refused as unknown add their text too, which does no harm to the lookup
    // below.
    std::set<wxString> covered;
    for (const Row& row : rows)
        covered.insert(RequestFields::parse(row.request).command);
    // Checks one direction: each listed name needs a row. A new command has to be added to both
    // the list and the table, as its absence from both goes undetected.
    for (const char* name : names)
        EXPECT_TRUE(covered.count(name)) << name;
}

// The device exists and the request is well formed, so the driver is the one reason left for the
// failure. The caller must be told at once and not be left to wait.
TEST(IpcDispatcher, UseWithPasswordWhenTheDriverCannotStart)
{
    FakeHost host;
    host.addConnection(1, "pi");
    host.addDevice(1, 5, "Reader");
    host.driverStarts = false;
    BareServer server(&host);
    zvtest::BusRecorder recorder(allIds());
    SyncClass sync;
    EXPECT_EQ(server.executeRequest("USE,pi.5,pw", &sync), "FAILED: Client driver not available");
    // Checked right after the reply: no waiter may remain for an outcome that cannot come.
    EXPECT_EQ(server.waiterCount(), 0u);
    zvtest::pumpIdle();
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(sync.listenFor, nullptr);
    // The device hooks run for a USE with password that succeeds, as the table shows; here the
    // failure has to come before them.
    EXPECT_TRUE(host.hooksRun.empty());
}

TEST(IpcDispatcher, IsServiceFollowsTheDaemonFlag)
{
    FakeHost host;
    // The second argument is the daemon flag. Servers built without it answer "FALSE", as in the
    // table.
    BareServer service(&host, true);
    SyncClass sync;
    EXPECT_EQ(service.executeRequest("IS SERVICE", &sync), "TRUE");
}

// Calls the XML entry point directly; the EVT row of the table covers the way there from a text
// request.
TEST(IpcDispatcher, XmlEventRequests)
{
    FakeHost host;
    BareServer server(&host);
    zvtest::BusRecorder recorder(allIds());
    struct Case
    {
        const char* xml;
        const char* reply;
        int postedId; // 0: nothing
    };
    // "OK" means that the XML was loaded, not that something was posted: an id of 90, a missing id
    // and a payload class that does not fit the id all get it. The number is read leniently, so "
    // 47xyz" counts as 47.
    const Case cases[] = {
        {"<StringPayload eventId=\"62\" string=\"x\"/>", "OK", 62},
        {"<StringPayload eventId=\"57\" string=\"x\"/>", "OK", 0}, // 57 carries another class
        {"<QualifiedAddressPayload eventId=\"57\" address=\"5\" connectionId=\"1\"/>", "OK", 57},
        {"<Anything eventId=\"47\"/>", "OK", 47},
        {"<Anything eventId=\" 47xyz\"/>", "OK", 47},
        {"<Anything eventId=\"90\"/>", "OK", 0},
        {"<Anything/>", "OK", 0},
        // The inner links of the exit chain are not for outside callers.
        {"<Anything eventId=\"32\"/>", "OK", 0},
        {"<Anything eventId=\"33\"/>", "OK", 0},
        {"<Anything eventId=\"34\"/>", "OK", 0},
        {"<StringPayload eventId=\"62\"", "ERROR:XML load failed", 0},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", "ERROR:XML load failed", 0},
        {"", "ERROR:XML load failed", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.xml);
        // Without this, an event from the case before would be counted for a case that must post
        // nothing.
        recorder.clear();
        EXPECT_EQ(server.parseXmlRequest(c.xml), c.reply);
        zvtest::pumpIdle();
        auto records = recorder.records();
        if (c.postedId == 0)
        {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // Must hold before records[0] is touched.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, c.postedId);
    }
    // The payload is read from the attributes.
    recorder.clear();
    // Uses values other than the 5 and 1 seen elsewhere, so defaults or leftovers cannot pass for
    // attributes that were read.
    server.parseXmlRequest("<QualifiedAddressPayload eventId=\"58\" address=\"7\" connectionId=\"3\"/>");
    zvtest::pumpIdle();
    ASSERT_EQ(recorder.records().size(), 1u);
    // Borrows the payload check from the table helper. It compares address and connection; the id
    // given to qap plays no part here.
    qap(EventId::StopUsingDevice, 7, 3).check(recorder.records()[0]);
}

TEST(IpcDispatcher, RequestFieldsSplit)
{
    // The command is trimmed and upper-cased, but arguments keep their spaces, so trimming is left
    // to the commands that want it. The final newline is dropped.
    RequestFields f = RequestFields::parse("  config_read_string , /a ,b,c,d,e ,\n");
    EXPECT_EQ(f.command, "CONFIG_READ_STRING");
    EXPECT_EQ(f.arg1, " /a ");
    EXPECT_EQ(f.arg2, "b");
    EXPECT_EQ(f.arg3, "c");
    EXPECT_TRUE(f.hasThirdField);
    // The rest strings are cut from the request text, not joined from the fields, so the trailing
    // comma survives. Commands whose last argument may contain commas depend on this.
    EXPECT_EQ(f.restAfterFirstComma, " /a ,b,c,d,e ,");
    EXPECT_EQ(f.restAfterSecondComma, "b,c,d,e ,");

    // Empty fields at the end are dropped and those in between are kept: "a", "" and "b" remain.
    // This is why "USE,4294967301," in the table is a USE without a password.
    f = RequestFields::parse("a,,b,,");
    ASSERT_EQ(f.fields.size(), 3u);
    EXPECT_EQ(f.arg1, "");
    EXPECT_EQ(f.arg2, "b");

    f = RequestFields::parse(",,,");
    // One empty field is left even when there is nothing but commas, and the command is then the
    // empty string, which the dispatcher answers as an unknown request.
    ASSERT_EQ(f.fields.size(), 1u);
    EXPECT_EQ(f.command, "");
    EXPECT_FALSE(f.hasThirdField);
}
