// The control API through `zvclient -t`, run against the real program and a
// scripted server: a representative command of each group with its reply
// and exit code (0 for a reply, 1 for "FAILED...", 2 for "ERROR..." or no
// instance), the effects that reach the server and the configuration, the
// state reports, and a connection the server closes.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <functional>

#include "tests/blackbox/ApiHubClient.h"

namespace {

using zvtest::ApiHubClient;
using zvtest::ControlReply;

// "Zorvane Client IPC, ..." for one server with the free device at 7.
std::string expectedList(uint16_t port, const std::string& deviceLine)
{
    // The device line must bring its own line break, and the text ends without one, since the
    // reply is compared in full.
    return "Zorvane Client IPC, below are the available devices:\n"
           "(Value in brackets = address, * = Auto-Use)\n\n"
           "Test Hub (testhub:" +
           std::to_string(port) + ") \n" + deviceLine +
           "\nAuto-Find currently off\n"
           "Auto-Use All currently off\n"
           "Reverse Lookup currently off\n"
           "Reverse SSL Lookup currently off\n"
           "Zorvane Client not running as a service";
}

struct Row
{
    std::string command;
    int code;
    std::string reply;
    // Exact is the default, so a row names a match only when its reply continues with text that
    // varies or is too long to spell out.
    enum Match
    {
        Exact,
        Prefix,
    } match = Exact;
};

void expectRow(ApiHubClient& hub, const Row& row)
{
    // Rows run from loops, so a failure's source line alone would not tell which command was sent;
    // the trace adds it.
    SCOPED_TRACE(row.command);
    const ControlReply reply = hub.run(row.command);
    EXPECT_EQ(reply.code, row.code) << reply;
    if (row.match == Row::Exact)
        EXPECT_EQ(reply.text, row.reply);
    else
        EXPECT_EQ(reply.text.substr(0, row.reply.size()), row.reply) << reply;
}

// All steps share one client and one server, and later rows read what earlier ones stored, so the
// order of the groups and of the rows within them is part of the test.
TEST(ApiCommands, OneCommandOfEachGroupWithItsReplyAndExitCode)
{
    ApiHubClient hub;
    const std::string port = std::to_string(hub.server().port());

    // No instance yet.
    const ControlReply none = hub.run("VERSION");
    EXPECT_EQ(none.code, 2) << none;

    ASSERT_TRUE(hub.start());

    // Information and the application.
    for (const Row& row : {
             // "version " and "LIST,,," get the same replies as the plain commands: lower case, a
             // trailing space and trailing commas make no difference to them.
             Row{"VERSION", 0, "6.0.2"},
             Row{"version ", 0, "6.0.2"},
             Row{"IS SERVICE", 0, "FALSE"},
             Row{"GET LOG PATH", 0, "/tmp/zvbb/client.log"},
             Row{"HELP", 0, "\nZorvane Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n"
                            "List devices:\n    \"LIST\"\n",
                 Row::Prefix},
             Row{"LIST", 0, expectedList(hub.server().port(), "   --> Widget (testhub.7) \n")},
             Row{"LIST,,,", 0, expectedList(hub.server().port(), "   --> Widget (testhub.7) \n")},
             Row{"EVT,<oops", 2, "ERROR:XML load failed"},
             Row{"NO SUCH COMMAND", 2, "ERROR: Unknown IPC request \"NO SUCH COMMAND\""},
         })
        expectRow(hub, row);

    // Servers and lookups.
    for (const Row& row : {
             // The CONFIG_READ_BOOL rows pass the opposite of the expected value as the fallback.
             // TRUE in answer to a fallback of FALSE can only come from the stored setting, and
             // the second AUTOFIND is seen to switch it back the same way.
             Row{"SERVER INFO,Test Hub", 0,
                 "NAME: Test Hub\nVERSION: 6.1.0\nSTATE: Logged in\nADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: " + port +
                     "\nCONNECTED FOR: ",
                 Row::Prefix},
             // Every name LIST shows of the server names it; another is refused.
             Row{"SERVER INFO,testhub:" + port, 0, "NAME: Test Hub\n", Row::Prefix},
             Row{"SERVER INFO,testhub", 0, "NAME: Test Hub\n", Row::Prefix},
             Row{"SERVER INFO,127.0.0.1", 0, "NAME: Test Hub\n", Row::Prefix},
             Row{"SERVER INFO,No Such Hub", 2, "ERROR: No server named \"No Such Hub\""},
             Row{"MANUAL HUB LIST", 0, "127.0.0.1:" + port + "\n"},
             Row{"MANUAL HUB ADD, 127.0.0.3:7", 0, "OK"},
             Row{"MANUAL HUB LIST", 0, "127.0.0.1:" + port + "\n127.0.0.3:7\n"},
             Row{"MANUAL HUB REMOVE,127.0.0.3:7", 0, "OK"},
             Row{"MANUAL HUB LIST", 0, "127.0.0.1:" + port + "\n"},
             // A mistyped address is refused and nothing is stored.
             Row{"MANUAL HUB ADD,127.0.0.1:abc", 2, "ERROR: Invalid address"},
             Row{"MANUAL HUB ADD,127.0.0.1 7575", 2, "ERROR: Invalid address"},
             Row{"MANUAL HUB ADD,", 2, "ERROR: Invalid address"},
             Row{"MANUAL HUB LIST", 0, "127.0.0.1:" + port + "\n"},
             Row{"AUTOFIND", 0, "OK"},
             Row{"CONFIG_READ_BOOL,/General/AutoFind,FALSE", 0, "TRUE"},
             Row{"AUTOFIND", 0, "OK"},
             Row{"CONFIG_READ_BOOL,/General/AutoFind,TRUE", 0, "FALSE"},
             Row{"GET_CONNECTION_IP_AS_STRING,1", 0, "127.0.0.1"},
             Row{"GET_CONNECTION_IP_AS_STRING,2", 0, ""},
         })
        expectRow(hub, row);
    // The seconds after "CONNECTED FOR: " vary from run to run, so the row above stops there and
    // the fixed lines that follow are searched for separately.
    const std::string serverInfo = hub.run("SERVER INFO,Test Hub").text;
    EXPECT_NE(serverInfo.find("\nCONNECTION ID: 1\nINTERFACE: eth0\nSERIAL NUMBER: TS-0001\nRENDALO: "),
              std::string::npos)
        << serverInfo;

    // Configuration.
    for (const Row& row : {
             // A string value, or its fallback, is everything after the key's comma, so "a,b" and
             // "x,y" stay whole. An integer is read from its leading digits: "42abc,1" is stored
             // as 42. Lower-case "true" is stored as false, which the TRUE fallback makes visible.
             Row{"CONFIG_WRITE_STRING,/General/Note,a,b", 0, "OK"},
             Row{"CONFIG_READ_STRING,/General/Note", 0, "a,b"},
             Row{"CONFIG_READ_STRING,/General/Missing,x,y", 0, "x,y"},
             Row{"CONFIG_WRITE_INT,/General/Count,42abc,1", 0, "OK"},
             Row{"CONFIG_READ_INT,/General/Count,0", 0, "42"},
             Row{"CONFIG_READ_LONG,/General/Missing,-5", 0, "-5"},
             Row{"CONFIG_WRITE_BOOL,/General/Flag,true", 0, "OK"},
             Row{"CONFIG_READ_BOOL,/General/Flag,TRUE", 0, "FALSE"},
         })
        expectRow(hub, row);
    // Reading the value back through the API would not show that it reached the configuration
    // text, so that is searched as well.
    EXPECT_NE(hub.client().configText().find("Note=a,b\n"), std::string::npos) << hub.client().configText();

    // Device commands.
    for (const Row& row : {
             // The two CUSTOM EVENT rows take different paths: plain text is sent to the server,
             // while the "onClientAfterBind...=command" form is stored under /Events. In both, the
             // placeholders become hexadecimal digits without the 0x prefix, such as 1234 for the
             // vendor.
             Row{"DEVICE INFO,testhub.7", 0,
                 "ADDRESS: testhub.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\nPRODUCT ID: 0x5678\n"
                 "SERIAL: SN-42\nIN USE BY: NO ONE\n"},
             Row{"DEVICE INFO,otherhub.7", 2, "ERROR: invalid address"},
             Row{"DEVICE RENAME,testhub.7,Reader", 0, "OK"},
             Row{"CUSTOM EVENT,testhub.7,hello $VENDOR_ID$", 0, "OK"},
             Row{"CUSTOM EVENT,testhub.7,onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=echo bound", 0, "OK"},
             Row{"CONFIG_READ_STRING,/Events/onClientAfterBind.1234.5678", 0, "echo bound"},
             Row{"USE,testhub.x", 2, "ERROR: Invalid address"},
             Row{"STOP USING,", 2, "ERROR: invalid address"},
             // The server offers no device 99: the use request goes nowhere
             // and the caller gets the time-out after 3 seconds, with a
             // password as without one.
             Row{"USE,testhub.99", 1, "FAILED: API Timeout 3 sec"},
             Row{"USE,testhub.99,secret", 1, "FAILED: API Timeout 3 sec"},
         })
        expectRow(hub, row);
    // Counted after both time-outs have run out, so the requests have had their time to arrive.
    EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 99), 0u);
    EXPECT_EQ(hub.countMessages(zvtest::kDevicePasswordMsg, 99), 0u);
    // The rename and the free custom event went to the server.
    zvts::Message message;
    ASSERT_TRUE(hub.waitForMessage(zvtest::kSetDeviceNicknameMsg, 0, &message));
    // Has to be an ASSERT: the next line reads the payload from byte 8 as a zero-terminated
    // string, which needs the bytes to be there.
    ASSERT_EQ(message.payload.size(), 200u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message.payload[8])), "Reader");
    ASSERT_TRUE(hub.waitForMessage(zvtest::kCustomDeviceEventMsg, 0, &message));
    // The payload includes its terminating zero: ten characters of "hello 1234" plus one make 11.
    // The explicit length keeps that zero, at which the string would otherwise end.
    EXPECT_EQ(std::string(message.payload.begin(), message.payload.end()), std::string("hello 1234\0", 11));

    // Auto-use rules: the address rule uses the free device at once.
    expectRow(hub, Row{"AUTO USE PORT,testhub.7", 0, "OK"});
    // No USE command was given for device 7 up to here, so this request can only stem from the new
    // rule.
    EXPECT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
    expectRow(hub, Row{"CONFIG_READ_STRING,/AutoShare/TS-0001.7", 0, "1"});
    // LIST is polled because the server's answer to the use request may arrive after the OK. The
    // star shows the rule, the note shows who holds the device.
    EXPECT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) {
        return r.text.find("  *--> Widget (testhub.7) (In-use by you)\n") != std::string::npos;
    })) << hub.run("LIST");
    expectRow(hub, Row{"DEVICE INFO,testhub.7", 0,
                       "ADDRESS: testhub.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\nPRODUCT ID: 0x5678\n"
                       "SERIAL: SN-42\nIN USE BY: YOU\n"});
    // Clearing the rules does not release the device, which the STOP USING ALL step below still
    // finds in use.
    expectRow(hub, Row{"AUTO USE CLEAR ALL", 0, "OK"});
    expectRow(hub, Row{"CONFIG_READ_STRING,/AutoShare/TS-0001.7", 0, ""});
    expectRow(hub, Row{"AUTO USE PORT,nohub.7", 2, "ERROR: Invalid address"});

    // Stop using all devices of one server, named by host and port, and
    // all devices this client uses.
    expectRow(hub, Row{"STOP USING ALL,127.0.0.1:" + port, 0, "OK"});
    EXPECT_TRUE(hub.waitForMessage(zvts::kStopUsingDevice, 7));
    // The device has to be seen free again before the next USE, or that command could meet the old
    // use. The star is gone as well, since the rules were cleared.
    EXPECT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) {
        return r.text.find("   --> Widget (testhub.7) \n") != std::string::npos;
    })) << hub.run("LIST");
    expectRow(hub, Row{"USE,testhub.7", 0, "OK"});
    expectRow(hub, Row{"STOP USING ALL LOCAL", 0, "OK"});
    // The log still holds the stop request from the previous step, so waiting for just one would
    // succeed at once. Each matching entry adds 1, and the second one proves that STOP USING ALL
    // LOCAL had its effect.
    EXPECT_TRUE(hub.server().log().waitFor([](const std::vector<zvts::MessageLog::Entry>& entries) {
        size_t stops = 0;
        for (const auto& entry : entries)
            stops += entry.message.type == zvts::kStopUsingDevice && entry.message.address == 7;
        return stops == 2;
    }));

    // The end.
    expectRow(hub, Row{"EXIT", 0, "OK"});
    // The OK to EXIT comes before the process has ended, so its end is awaited before the exit
    // code is read. The VERSION afterwards gets 2, as it did before the start.
    ASSERT_TRUE(hub.client().process().wait(std::chrono::seconds(20)));
    EXPECT_EQ(hub.client().process().exitCode(), 0);
    EXPECT_EQ(hub.run("VERSION").code, 2);
}

TEST(ApiCommands, ServerWithoutHostNameNamesItsDevicesByNumber)
{
    // Connection 1, address 7: 1 * 2^32 + 7.
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.hubInfo.hostname.clear();
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());
    EXPECT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) {
        // With no host name, the list shows the server's address in its place and the device by
        // the number alone.
        return r.text.find("Test Hub (127.0.0.1:") != std::string::npos &&
               r.text.find("   --> Widget (4294967303) \n") != std::string::npos;
    })) << hub.run("LIST");
    const ControlReply info = hub.run("DEVICE INFO,4294967303");
    EXPECT_EQ(info.code, 0) << info;
    // The first 40 characters end just after the second "VENDOR ", enough to show that the number
    // is repeated as the address and that the right device was found.
    EXPECT_EQ(info.text.substr(0, 40), "ADDRESS: 4294967303\nVENDOR: Acme\nVENDOR ");
    const ControlReply used = hub.run("USE,4294967303");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK");
    // The server sees the plain device address 7: the connection part of the number only selects
    // the server. The count is taken without waiting, so it relies on the request having arrived
    // by the time USE answers OK.
    EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 7), 1u);
}

TEST(ApiCommands, EmptyControlCommandIsSentAndNeverStartsAClient)
{
    zvtest::BlackBoxClient client;
    std::string out;
    // No instance: the control client reports that, it does not become one.
    EXPECT_EQ(zvtest::runProgram({zvtest::clientBinary(), "-t", ""}, &out, &out, "", std::chrono::seconds(20)), 2)
        << out;
    // A second command still finds no instance, so the empty one left no client running behind it.
    EXPECT_NE(zvtest::runProgram({zvtest::clientBinary(), "-t", "VERSION"}, &out), 0) << out;

    ASSERT_TRUE(client.start());
    // The exact comparison below must see this run's output only.
    out.clear();
    EXPECT_EQ(zvtest::runProgram({zvtest::clientBinary(), "-t", ""}, &out), 2);
    // On the console the reply is followed by a line break, which the reply texts compared
    // elsewhere in these tests do not have.
    EXPECT_EQ(out, "ERROR: Unknown IPC request \"\"\n");
}

// Reads an attribute, "" when missing.
std::string attribute(const tinyxml2::XMLElement* element, const char* name)
{
    // Accepts a null element too, and turns a missing attribute into "", because building a
    // std::string from a null pointer is undefined. A missing attribute and an empty one therefore
    // look the same to the caller.
    const char* value = element ? element->Attribute(name) : nullptr;
    return value ? value : "";
}

TEST(ApiCommands, ClientStateIsXmlWithTheServerAndItsDevice)
{
    ApiHubClient hub;
    ASSERT_TRUE(hub.start());

    // An ASSERT in here leaves only the lambda, so the test goes on with its next step after a
    // failed check.
    auto check = [&](const std::string& deviceState, const std::string& autoUse) {
        const ControlReply reply = hub.run("GET CLIENT STATE");
        ASSERT_EQ(reply.code, 0) << reply;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(reply.text.c_str(), reply.text.size()), tinyxml2::XML_SUCCESS) << reply.text;
        const tinyxml2::XMLElement* state = document.RootElement();
        ASSERT_TRUE(state);
        EXPECT_STREQ(state->Name(), "state");
        const tinyxml2::XMLElement* server = state->FirstChildElement("server");
        ASSERT_TRUE(server) << reply.text;
        EXPECT_FALSE(server->NextSiblingElement("server"));
        // Taken without a name so that the position is checked too: the connection comes first
        // inside the server element, and its devices follow as siblings, not as children.
        const tinyxml2::XMLElement* connection = server->FirstChildElement();
        ASSERT_TRUE(connection);
        EXPECT_STREQ(connection->Name(), "connection");
        EXPECT_EQ(attribute(connection, "connectionId"), "1");
        EXPECT_EQ(attribute(connection, "serverName"), "Test Hub");
        EXPECT_EQ(attribute(connection, "hostname"), "testhub");
        EXPECT_EQ(attribute(connection, "serverSerial"), "TS-0001");
        EXPECT_EQ(attribute(connection, "state"), "3");
        EXPECT_EQ(attribute(connection, "host"), "127.0.0.1");
        EXPECT_EQ(attribute(connection, "port"), std::to_string(hub.server().port()));
        EXPECT_EQ(attribute(connection, "ip"), "127.0.0.1");
        // C0 01 02 ... 0E C1 in Base64.
        EXPECT_EQ(attribute(connection, "uuid"), "wAECAwQFBgcICQoLDA0OwQ==");
        const tinyxml2::XMLElement* device = connection->NextSiblingElement();
        ASSERT_TRUE(device) << reply.text;
        EXPECT_STREQ(device->Name(), "device");
        EXPECT_EQ(attribute(device, "product"), "Widget");
        // The XML carries ids in decimal: 4660 is the 0x1234 that DEVICE INFO shows.
        EXPECT_EQ(attribute(device, "idVendor"), "4660");
        EXPECT_EQ(attribute(device, "address"), "7");
        EXPECT_EQ(attribute(device, "connectionId"), "1");
        EXPECT_EQ(attribute(device, "state"), deviceState);
        EXPECT_EQ(attribute(device, "connectionUUID"), "wAECAwQFBgcICQoLDA0OwQ==");
        // In state 3 the device is bound to this client's own connection, so both uuids match. A
        // free device carries sixteen zero bytes, which Base64 writes as 22 times "A" and two
        // padding signs.
        EXPECT_EQ(attribute(device, "boundConnectionUUID"),
                  deviceState == "3" ? "wAECAwQFBgcICQoLDA0OwQ==" : "AAAAAAAAAAAAAAAAAAAAAA==");
        EXPECT_EQ(attribute(device, "autoUse"), autoUse);
        EXPECT_FALSE(device->NextSiblingElement());
    };
    check("1", "not-set");

    // This rule key holds the server serial, then product and vendor in decimal: 22136 is 0x5678
    // and 4660 is 0x1234. The /Events keys differ, with the vendor first and hexadecimal digits.
    ASSERT_EQ(hub.run("CONFIG_WRITE_STRING,/AutoShare/TS-0001.22136.4660,1").text, "OK");
    ASSERT_EQ(hub.run("USE,testhub.7").text, "OK");
    // "device" tells that the matching rule is the one for this vendor and product; the state has
    // changed from free to used by this client.
    check("3", "device");
}

TEST(ApiCommands, ConnectionClosedByTheServerTakesItsDevicesOffTheList)
{
    // A connection whose server went away closes when its pings stay
    // unanswered; short pings keep the wait short.
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.settings["/Transport/PingInterval"] = "1";
    setup.settings["/Transport/PingTimeout"] = "3";
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());
    // Fetched while the first login is still up, and checked because it is dereferenced below.
    auto session = hub.server().session(0);
    ASSERT_TRUE(session);

    // A reconnect finds a server that no longer answers the login, so the
    // device cannot come back.
    hub.server().setHandler(zvts::kHubLogin, [](zvts::Session&, const zvts::Message&) {});
    // Comes after the login handler is replaced; the other way round, a quick reconnect could
    // still log in and bring the device back.
    session->finish();
    // The code is tested as well, since a failed LIST would not contain "testhub" either and would
    // end the wait too early.
    EXPECT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) {
        return r.code == 0 && r.text.find("testhub") == std::string::npos;
    })) << hub.run("LIST");
    // The address no longer resolves, so the reply is the one an unknown host name gets, not a
    // report about a device that is gone.
    const ControlReply info = hub.run("DEVICE INFO,testhub.7");
    EXPECT_EQ(info.code, 2) << info;
    EXPECT_EQ(info.text, "ERROR: invalid address");
    // The XML report has to agree with LIST: no device element may remain for the lost connection.
    const ControlReply state = hub.run("GET CLIENT STATE");
    EXPECT_EQ(state.text.find("<device"), std::string::npos) << state.text;
}

} // namespace
