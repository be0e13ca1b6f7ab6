// What a server writes into its texts (names, serials, product strings,
// messages for the user) against the real program: a line break and a whole
// log record in any of them stays inside one line of the log file, and a
// serial that holds a settings section of its own leaves the settings file
// as it was.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/blackbox/ApiHubClient.h"
#include "tests/fakekernel/FakeVhci.h"

namespace {

using zvtest::ApiHubClient;
using zvtest::ControlReply;

// A line break and then a whole record in the log file's own format; short
// enough for the narrowest field (31 bytes of text).
std::string forged(const std::string& tag) { return "x\n2030-01-01 00:00:00 INFO  :F" + tag; }
// The same as it has to reach the log: on the line of the record it is in.
std::string written(const std::string& tag) { return "x\\n2030-01-01 00:00:00 INFO  :F" + tag; }

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

zvts::DeviceInfoFields forgedDevice(uint32_t address)
{
    const std::string n = std::to_string(address);
    zvts::DeviceInfoFields device = zvts::freeDevice(address);
    device.vendor = forged("V" + n);
    device.product = forged("P" + n);
    device.nickname = forged("K" + n);
    device.clientId = forged("C" + n);
    device.deviceSerial = forged("D" + n);
    device.boundClientHostname = forged("B" + n);
    device.boundTime = forged("T");
    return device;
}

zvts::Bytes textPayload(size_t offset, const std::string& text)
{
    zvts::Bytes payload(offset, 0);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

TEST(ServerText, ForgedRecordsInEveryServerTextStayInsideOneLogLine)
{
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    zvts::HubInfoFields& hub = setup.script.hubInfo;
    hub.serverName = forged("N");
    hub.serverSerial = forged("S");
    hub.hostname = forged("H");
    hub.interfaceName = forged("I");
    // Every device is used at once: 7 fails and is retried (with the
    // server's name in the line), 8 is refused (its product in the line),
    // 9 is bound and then taken away (its product again).
    setup.script.devices = {forgedDevice(7), forgedDevice(8), forgedDevice(9)};
    setup.script.bindStatusByAddress = {{7, -1}, {8, -4}};
    setup.settings["/AutoShare/All"] = "1";
    // A second server with the same serial connects in: it is turned away,
    // with the serial in the line.
    setup.settings["/General/ReverseLookup"] = "1";
    ApiHubClient client(setup);
    ASSERT_TRUE(client.start());
    zvts::TestServer twin;
    zvts::installHubScript(twin, setup.script);
    ASSERT_TRUE(client.client().waitForLog("listening on port 7573")) << client.client().log();
    ASSERT_TRUE(twin.connectOut(7573));

    ASSERT_TRUE(client.client().vhci()->waitForAttach()) << client.client().log();
    // A host name with a line break: the devices are named by number.
    const std::string device9 = "(" + std::to_string((uint64_t(1) << 32) + 9) + ") (In-use by you)";
    ASSERT_TRUE(client.waitForReply("LIST", [&](const ControlReply& r) {
        return r.text.find(device9) != std::string::npos;
    })) << client.run("LIST");
    auto session = client.server().session(0);
    ASSERT_TRUE(session);
    session->send(zvts::unbindAckMessage(9, 2));
    session->send(zvts::makeMessage(45, textPayload(32, forged("M"))));
    session->send(zvts::makeMessage(24, textPayload(0, forged("G"))));

    const std::string expected[] = {
        written("M"),
        written("G") + " (127.0.0.1:" + std::to_string(client.server().port()) + ")",
        "Retrying to use device at address 7 on server " + written("N") + " (",
        "you are not authorized to use attached device '" + written("P8") + "'",
        "You were just kicked off '" + written("P9") + "'",
        "No auto-use rule is written for server \"" + written("S") + "\": the text holds control characters",
        "Server " + written("S") + " connected in from 127.0.0.1:",
    };
    for (const std::string& text : expected)
        EXPECT_TRUE(client.client().waitForLog(text)) << text << "\n" << client.client().log();
    for (const std::string& line : linesOf(client.client().log()))
        EXPECT_NE(line.rfind("2030-", 0), 0u) << "a server's record in the log: " << line;
}

// The settings file as groups of keys; false when a line is neither a group
// header nor an entry.
bool readSettings(const std::string& text, std::map<std::string, std::set<std::string>>* groups)
{
    std::string group;
    for (const std::string& line : linesOf(text))
    {
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']')
            group = line.substr(1, line.size() - 2);
        else if (line.find('=') != std::string::npos && !group.empty())
            (*groups)[group].insert(line.substr(0, line.find('=')));
        else
            return false;
    }
    return true;
}

TEST(ServerText, SerialHoldingASettingsSectionLeavesTheSettingsFileAsItWas)
{
    const std::string serial = "x\n[Events]\nonClientAfterBind.0=id";
    const std::string device9 = std::to_string((uint64_t(1) << 32) + 9);
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.hubInfo.serverSerial = serial;
    setup.script.devices = {zvts::freeDevice(7), zvts::freeDevice(9)};
    // 7 is in use elsewhere; 9 needs its password.
    setup.script.bindStatusByAddress = {{7, -9}, {9, -7}};
    setup.script.answerPassword = true;
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());

    // A password saved for a device of this server: its name holds the serial.
    EXPECT_EQ(hub.run("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"9\" connectionId=\"1\" "
                      "string=\"pw9\"/>")
                  .text,
              "OK");
    EXPECT_EQ(hub.run("USE," + device9 + ",pw9").text, "OK") << hub.client().log();
    EXPECT_EQ(hub.run("STOP USING," + device9).text, "OK");
    // Rules for the device and for the server: none can be kept.
    for (const std::string& command : {"AUTO USE DEVICE," + device9, "AUTO USE PORT," + device9,
                                       "AUTO USE DEVICE PORT," + device9, std::string("AUTO USE HUB,Test Hub")})
        EXPECT_EQ(hub.run(command).code, 0) << command;
    EXPECT_TRUE(
        hub.client().waitForLog("No auto-use rule is written for server \"x\\n[Events]\\nonClientAfterBind.0=id\""))
        << hub.client().log();
    // The rule for every device: 9 is used with its saved password, 7 is
    // refused with the rule on, which switches the rules of 7 off.
    EXPECT_EQ(hub.run("AUTO USE ALL").text, "OK");
    EXPECT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
    EXPECT_TRUE(zvtest::waitUntil([&] { return hub.client().configText().find("All=0") != std::string::npos; }))
        << hub.client().configText();
    EXPECT_TRUE(zvtest::waitUntil([&] { return hub.countMessages(zvtest::kDevicePasswordMsg, 9) == 2; }))
        << hub.client().log();

    auto checkSettings = [&] {
        std::map<std::string, std::set<std::string>> groups;
        EXPECT_TRUE(readSettings(hub.client().configText(), &groups)) << hub.client().configText();
        EXPECT_EQ(groups.count("Events"), 0u) << hub.client().configText();
        EXPECT_EQ(groups["AutoShare"], std::set<std::string>{"All"}) << hub.client().configText();
    };
    checkSettings();

    // A new start reads the file without a complaint, and still knows the
    // saved password: a plain use gets the device.
    ASSERT_TRUE(hub.client().terminate());
    ASSERT_TRUE(hub.client().start());
    ASSERT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) { return r.text.find(".9)") != std::string::npos; }))
        << hub.client().log();
    const ControlReply used = hub.run("USE," + device9);
    EXPECT_EQ(used.text, "OK") << hub.client().log();
    EXPECT_EQ(hub.countMessages(zvtest::kDevicePasswordMsg, 9), 3u);
    checkSettings();
    const std::string log = hub.client().log();
    EXPECT_EQ(log.find("expected"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot be read"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw9"), std::string::npos) << log;
}

} // namespace
