/*
 * Drives the auto-use rules, which are settings under /AutoShare that count as on when they hold
 * "1", through their key forms, their flips and their effect on devices. Requests that name a
 * device or a hub post a toggle event; the toggle handlers, called directly here, write the rule
 * and, when it goes on, post UseDevice for the free devices it covers or hand them to the
 * scheduler if a delay is set. The cases read the outcome from the test application's settings,
 * the bus recorder, the scheduler and the remover. One case uses a real ConfigStore in a temporary
 * directory, to see which groups end up in the file.
 */
#include <gtest/gtest.h>

#include <wx/filename.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/AutoUseRules.h"
#include "app/ConfigStore.h"
#include "payloads/Bus.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerText.h"
#include "payloads/ToggleAutoUsePayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

class AutoUseRulesTest : public ::testing::Test
{
protected:
    // Connection 1 is SER1 or Lab with device 5 in state 1 and device 6 in state 3; connection 2
    // is SER2 or Bench with device 7 in state 1. The cases treat state 1 as free and 3 as in use,
    // so a rule for everything uses 5 and 7 but not 6.
    AutoUseRulesTest() : remover(app), rules(app, records, scheduler, remover)
    {
        records.handleConnectionStateChanged(makeConnection(1, 3, "SER1", "Lab"));
        records.handleConnectionStateChanged(makeConnection(2, 3, "SER2", "Bench"));
        add(makeDevice(1, 5, 1));
        add(makeDevice(1, 6, 3));
        add(makeDevice(2, 7, 1, 0x1234, 0x5678));
    }

    // The connection must already be in the records when its device is added.
    void add(const DeviceEvent& device) { records.lock().find(device.connectionId)->devices.push_front(device); }

    // Gives address and connection id of the posted uses in order of arrival. Posted events wait
    // in a queue, so the pending ones are handled first; without that the recorder could still be
    // empty.
    std::vector<std::pair<uint32_t, uint16_t>> postedUses()
    {
        zvtest::pumpIdle();
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const auto& record : recorder.recordsOf(EventId::UseDevice))
        {
            QualifiedAddressPayload payload;
            EXPECT_TRUE(bus::readPayload(*record.event, payload));
            out.emplace_back(payload.address, payload.connectionId);
        }
        return out;
    }

    // Gives the posted toggles with their event ids, as the toggle events share one payload type
    // and only the id tells them apart.
    std::vector<std::pair<int, ToggleAutoUsePayload>> postedToggles()
    {
        zvtest::pumpIdle();
        std::vector<std::pair<int, ToggleAutoUsePayload>> out;
        for (const auto& record : recorder.records())
        {
            ToggleAutoUsePayload payload;
            // The recorder also holds UseDevice events, which carry another payload, so the type
            // is tested before the payload is read.
            if (bus::hasPayload<ToggleAutoUsePayload>(*record.event) && bus::readPayload(*record.event, payload))
                out.emplace_back(record.id, payload);
        }
        return out;
    }

    // Takes the server's names from the connection id: 1 gives SER1 and Lab, any other id SER2 and
    // Bench. It therefore suits only devices of the fixture's two connections.
    ToggleAutoUsePayload toggleFor(const DeviceEvent& device)
    {
        ToggleAutoUsePayload payload;
        payload.serverSerial = device.connectionId == 1 ? "SER1" : "SER2";
        payload.serverName = device.connectionId == 1 ? "Lab" : "Bench";
        payload.idProduct = device.idProduct;
        payload.idVendor = device.idVendor;
        payload.address = device.address;
        payload.connectionId = device.connectionId;
        payload.state = device.state;
        return payload;
    }

    // The order of these members matters: rules is built from the four above it, so they have to
    // be constructed before it and destroyed after it.
    TestApplication app;
    TestRemover remover;
    RecordingScheduler scheduler;
    ConnectionRecords records;
    AutoUseRules rules;
    zvtest::BusRecorder recorder{{EventId::UseDevice, EventId::ToggleAutoUseHub, EventId::ToggleAutoUseDevicePort,
                                  EventId::ToggleAutoUseDevice, EventId::ToggleAutoUsePort}};
};

TEST(AutoUseRuleKeys, Forms)
{
    EXPECT_EQ(AutoUseRules::allKey(), "/AutoShare/All");
    EXPECT_EQ(AutoUseRules::serverKey("S"), "/AutoShare/S");
    EXPECT_EQ(AutoUseRules::addressKey("S", 21), "/AutoShare/S.21");
    EXPECT_EQ(AutoUseRules::kindKey("S", 22136, 4660), "/AutoShare/S.22136.4660");
    EXPECT_EQ(AutoUseRules::kindAtAddressKey("S", 22136, 4660, 21), "/AutoShare/S.22136.4660.21");
    // The numbers are written as unsigned decimals, so the largest address appears as 4294967295
    // and not as -1.
    EXPECT_EQ(AutoUseRules::kindAtAddressKey("S", 65535, 0, 4294967295u), "/AutoShare/S.65535.0.4294967295");
}

// A delay beyond an int's range is the longest one, not a wrapped one (which
// could be 0 or negative, and so use the device at once).
TEST(AutoUseRuleKeys, NumbersStayInTheRangeOfAnInt)
{
    // Leading white space is skipped and text without digits gives 0. Numbers outside the range
    // stop at its ends: 4294967296 is 2^32, which would become 0 if it were just cut to 32 bits,
    // but must give 2147483647.
    const struct
    {
        const char* text;
        long number;
    } cases[] = {{"5", 5},
                 {" 7s", 7},
                 {"abc", 0},
                 {"", 0},
                 {"-3", -3},
                 {"2147483647", 2147483647},
                 {"2147483648", 2147483647},
                 {"4294967296", 2147483647},
                 {"99999999999999999999999", 2147483647},
                 {"-4294967296", -2147483647 - 1}};
    for (const auto& c : cases)
        EXPECT_EQ(AutoUseRules::toNumber(c.text), c.number) << c.text;
}

// A server's serial or name is its own text: a "/" in it must not reach
// another group of the settings (the store reads "/" as a level and ".." as
// the level above), and each such server keeps rules of its own.
TEST(AutoUseRuleKeys, ServerTextStaysOneKeyUnderAutoShare)
{
    char pattern[] = "/tmp/zvrules-XXXXXX";
    const wxString dir = mkdtemp(pattern);
    {
        // The store lives in an inner block, so that it is gone before its directory is removed.
        ConfigStore store(ConfigStore::Locations{dir + "/bin", dir + "/home/.zvui"});
        const wxString path = store.load(dir + "/zv.ini");
        // These two entries lie outside the rules' group, and two of the names below aim at them.
        // If "/" and ".." kept their meaning, "/AutoShare/../General/AutoUseDelaySec" would lead
        // to the first one.
        ASSERT_TRUE(store.writeString("/General/AutoUseDelaySec", "5"));
        ASSERT_TRUE(store.writeString("/Settings/ManualHubs", "lab:7575"));
        const wxString names[] = {"../General/AutoUseDelaySec", "x/../../Settings/ManualHubs", "a/b",
                                  "..", ".", "/", "Lab Hub|eth0"};
        for (const wxString& name : names)
        {
            SCOPED_TRACE(name.ToStdString());
            // The two slashes are those of the "/AutoShare/" prefix, so none is left from the
            // server's name.
            EXPECT_EQ(AutoUseRules::serverKey(name).Freq('/'), 2);
            for (const wxString& key : {AutoUseRules::serverKey(name), AutoUseRules::addressKey(name, 3),
                                        AutoUseRules::kindKey(name, 1, 2), AutoUseRules::kindAtAddressKey(name, 1, 2, 3)})
            {
                EXPECT_TRUE(key.StartsWith("/AutoShare/")) << key;
                EXPECT_EQ(key.Freq('/'), 2) << key;
                // A key that reached one of the two entries above would replace its value with
                // "0", which the reads after the loop would show.
                EXPECT_TRUE(store.writeString(key, "0"));
            }
        }
        EXPECT_EQ(store.readString("/General/AutoUseDelaySec", ""), "5");
        EXPECT_EQ(store.readString("/Settings/ManualHubs", ""), "lab:7575");
        // A slash in the name is written as "%2F", while the dots that join the parts stay. A
        // space or a "|" needs no such treatment, as the next check shows.
        EXPECT_EQ(AutoUseRules::kindKey("a/b", 1, 2), "/AutoShare/a%2Fb.1.2");
        EXPECT_EQ(AutoUseRules::serverKey("Lab Hub|eth0"), "/AutoShare/Lab Hub|eth0");
        // Every rule is an entry of the one group.
        std::ifstream in(path.ToStdString());
        // A slash that still acted as a level would give the file a further section header. The
        // file is read while the store is open, so the writes must have reached it by now.
        std::vector<std::string> groups;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '[')
                groups.push_back(line);
        EXPECT_EQ(groups, (std::vector<std::string>{"[General]", "[Settings]", "[AutoShare]"}));
    }
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

// A line break in a server's text would break the settings file's lines,
// and the text could add sections and entries of its own: such a server's
// rules read as off, and no request writes one for it.
TEST_F(AutoUseRulesTest, ServerTextWithControlCharactersNeverBecomesARuleKey)
{
    const wxString forged = "x\n[Events]\nonClientAfterBind.0=id";
    // Each row puts control characters into the one text that its qualification makes the server
    // part: the serial, the name or the interface name. The last row uses U+0085, the bytes C2 85
    // in UTF-8, a control character outside ASCII.
    struct Case
    {
        const char* what;
        bool byName, byInterface;
        wxString serial, name, interfaceName;
    } cases[] = {
        {"serial", false, false, forged, "Lab", "eth0"},
        {"name", true, false, "SER3", "Lab\r\n[General]", "eth0"},
        {"interface name", false, true, "SER3", "Lab", wxString::FromUTF8("eth0\xC2\x85x")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        records.setQualification(c.byName, c.byInterface);
        ConnectionEvent connection = makeConnection(3, 3, c.serial, c.name);
        connection.interfaceName = c.interfaceName;
        records.handleConnectionStateChanged(connection);
        const DeviceEvent device = makeDevice(3, 9, 1);
        add(device);
        const wxString part = records.serverPartOf(connection);
        // Makes sure that the text with the control characters really is in the server part;
        // otherwise the checks below would pass without testing anything.
        ASSERT_TRUE(part.Contains(c.byName ? c.name : c.byInterface ? c.interfaceName : c.serial));

        // All four key forms answer with the empty text, which stands for no key at all.
        for (const wxString& key : {AutoUseRules::serverKey(part), AutoUseRules::addressKey(part, 9),
                                    AutoUseRules::kindKey(part, 1, 2), AutoUseRules::kindAtAddressKey(part, 1, 2, 9)})
            EXPECT_EQ(key, "");
        app.put("/AutoShare/" + part + ".9", "1"); // whatever a store might hold
        app.put("/AutoShare/" + part, "1");
        // Rules stored under the raw text are on at this point, so the result is false only if
        // read() refuses the text before it looks anything up.
        EXPECT_FALSE(rules.read(part, device).anyOn());

        LogCapture log;
        // Emptied here, so that the comparison below sees only what the handlers write.
        app.writes.clear();
        ToggleAutoUsePayload payload;
        payload.serverSerial = c.serial;
        payload.serverName = c.name;
        payload.serverInterfaceName = c.interfaceName;
        payload.address = 9;
        payload.connectionId = 3;
        payload.state = 1;
        rules.handleToggleAutoUseDevicePort(payload);
        rules.handleToggleAutoUseDevice(payload);
        rules.handleToggleAutoUsePort(payload);
        rules.handleToggleAutoUseHub(payload);
        rules.switchOffForStop(part, device);
        // Switched on so that the failure path has a rule to turn off that does not depend on the
        // server's text. The other paths above must leave no write behind.
        app.put("/AutoShare/All", "1");
        rules.switchOffAfterFailure(part, device, false);
        // Only the rule that names no server is written.
        EXPECT_EQ(app.writes, std::vector<wxString>{"/AutoShare/All=0"});
        EXPECT_TRUE(postedUses().empty());
        EXPECT_TRUE(log.contains("No auto-use rule is written for server \"" + servertext::forLog(part) +
                                 "\": the text holds control characters"));
        records.handleConnectionStateChanged(makeConnection(3, 8));
    }
}

TEST_F(AutoUseRulesTest, ToggleFlipsOnlyExactOne)
{
    struct Case
    {
        const char* before; // nullptr: missing
        const char* after;
    };
    // Text other than "1" counts as off, so "yes", empty text and a missing entry all become "1".
    // The call returns the value it has stored.
    for (const Case& c : {Case{nullptr, "1"}, Case{"0", "1"}, Case{"yes", "1"}, Case{"1", "0"}, Case{"", "1"}})
    {
        // Removed first, so that a null in the row really means a missing entry and not the value
        // left by the row before.
        app.erase("/AutoShare/X");
        if (c.before)
            app.put("/AutoShare/X", c.before);
        EXPECT_EQ(rules.toggle("/AutoShare/X"), c.after);
        EXPECT_EQ(app.get("/AutoShare/X"), c.after);
    }
}

TEST_F(AutoUseRulesTest, AllRuleOnUsesEveryFreeDeviceOfEveryServer)
{
    rules.handleToggleAutoUseAll();
    EXPECT_EQ(app.get("/AutoShare/All"), "1");
    // Device 6 is left out because its state is 3.
    EXPECT_EQ(postedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{5, 1}, {7, 2}}));

    recorder.clear();
    app.put("/General/AutoUseDelaySec", "5");
    // The rule is on after the first part, so this flip writes "0". The next one switches it on
    // again, and with a delay of 5 seconds the devices go to the scheduler and no use is posted.
    rules.handleToggleAutoUseAll(); // off: uses nothing
    rules.handleToggleAutoUseAll(); // on again, with a delay
    EXPECT_TRUE(postedUses().empty());
    // Each entry holds the address, the connection id and the delay in seconds.
    EXPECT_EQ(scheduler.uses, (std::vector<ScheduledUse>{{5, 1, 5}, {7, 2, 5}}));
}

TEST_F(AutoUseRulesTest, DeviceLevelFlipsLeaveAtMostOneDeviceRuleOn)
{
    struct Case
    {
        EventId id;
        const char* own;
    };
    const Case cases[] = {
        {EventId::ToggleAutoUseDevicePort, "/AutoShare/SER1.24577.1027.5"},
        {EventId::ToggleAutoUseDevice, "/AutoShare/SER1.24577.1027"},
        {EventId::ToggleAutoUsePort, "/AutoShare/SER1.5"},
    };
    // These three rules can name the same device: its kind at its address, its kind anywhere on
    // the server, and whatever is at its address.
    const char* deviceKeys[] = {"/AutoShare/SER1.24577.1027.5", "/AutoShare/SER1.24577.1027", "/AutoShare/SER1.5"};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.own);
        // All three start as on, so the flip has to write "0" to the two it was not asked about as
        // well.
        for (const char* key : deviceKeys)
            app.put(key, "1");
        app.put("/AutoShare/SER1", "1");
        app.put("/AutoShare/All", "1");
        const ToggleAutoUsePayload payload = toggleFor(makeDevice(1, 5, 1));

        // Runs the handler of the current row, so that the same request can be flipped twice.
        auto flip = [&] {
            if (c.id == EventId::ToggleAutoUseDevicePort)
                rules.handleToggleAutoUseDevicePort(payload);
            else if (c.id == EventId::ToggleAutoUseDevice)
                rules.handleToggleAutoUseDevice(payload);
            else
                rules.handleToggleAutoUsePort(payload);
        };
        flip(); // "1" -> "0": the others are still written "0"
        for (const char* key : deviceKeys)
            EXPECT_EQ(app.get(key), "0") << key;
        // The rules for the server and for everything are on a wider level and keep their value
        // when a device rule is flipped.
        EXPECT_EQ(app.get("/AutoShare/SER1"), "1");
        EXPECT_EQ(app.get("/AutoShare/All"), "1");
        EXPECT_TRUE(postedUses().empty());

        flip(); // on: the free device is used
        EXPECT_EQ(app.get(c.own), "1");
        // One use is posted for the device, although the rules for the server and for everything
        // are on too.
        EXPECT_EQ(postedUses().size(), 1u);
        recorder.clear();
    }
}

TEST_F(AutoUseRulesTest, SwitchingOnForADeviceInUseStoresWithoutUsing)
{
    // Device 6 is in state 3 both in the records and in the request, so the rule is stored and
    // nothing is used now.
    rules.handleToggleAutoUseDevice(toggleFor(makeDevice(1, 6, 3)));
    EXPECT_EQ(app.get("/AutoShare/SER1.24577.1027"), "1");
    EXPECT_TRUE(postedUses().empty());
}

TEST_F(AutoUseRulesTest, ServerRuleUsesTheFreeDevicesOfMatchingConnections)
{
    // A second connection to the same server (same serial).
    records.handleConnectionStateChanged(makeConnection(3, 3, "SER1", "Lab"));
    add(makeDevice(3, 9, 1));
    // A server's rule needs only the texts that identify the server, so the device fields stay
    // unset.
    ToggleAutoUsePayload payload;
    payload.serverSerial = "SER1";
    payload.serverName = "Lab";
    rules.handleToggleAutoUseHub(payload);
    EXPECT_EQ(app.get("/AutoShare/SER1"), "1");
    // Device 9 is included because connections are matched by the serial and not by their id.
    // Device 7 belongs to SER2 and is left alone.
    EXPECT_EQ(postedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{5, 1}, {9, 3}}));
}

TEST_F(AutoUseRulesTest, QualifyingByNameChangesTheKeysAndTheMatch)
{
    records.setQualification(true, false);
    // The stored setting is kept in step with the flag given to the records.
    app.put("/General/QualifyByName", "1");
    app.put("/AutoShare/SER1", "1"); // stored under the serial: not seen
    EXPECT_FALSE(rules.read(records.serverPartOf(makeConnection(1, 3)), makeDevice(1, 5)).anyOn());
    ToggleAutoUsePayload payload;
    payload.serverSerial = "SER1";
    // The serial belongs to connection 1 and the name to connection 2. The name decides here, so
    // device 7 is used and device 5 is not.
    payload.serverName = "Bench"; // matches connection 2 by name
    rules.handleToggleAutoUseHub(payload);
    EXPECT_EQ(app.get("/AutoShare/Bench"), "1");
    EXPECT_EQ(postedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}}));
}

TEST_F(AutoUseRulesTest, DeviceRequestsPostTheFlipOfAKnownDevice)
{
    QualifiedAddressPayload request;
    request.address = 7;
    request.connectionId = 2;
    // These handlers look the device up and post a toggle that carries its data; each of them
    // posts a different event for the same device.
    rules.handleAutoUseDevicePortRequest(request);
    rules.handleAutoUseDeviceRequest(request);
    rules.handleAutoUsePortRequest(request);
    request.address = 99; // unknown device
    rules.handleAutoUseDeviceRequest(request);
    request.address = 7;
    request.connectionId = 9; // unknown connection
    rules.handleAutoUseDeviceRequest(request);

    const auto toggles = postedToggles();
    // Five requests were made, but the two for an unknown device or connection post nothing.
    ASSERT_EQ(toggles.size(), 3u);
    EXPECT_EQ(toggles[0].first, toInt(EventId::ToggleAutoUseDevicePort));
    EXPECT_EQ(toggles[1].first, toInt(EventId::ToggleAutoUseDevice));
    EXPECT_EQ(toggles[2].first, toInt(EventId::ToggleAutoUsePort));
    // The request held only an address and a connection id, so the remaining values must come from
    // the records.
    const ToggleAutoUsePayload& p = toggles[0].second;
    EXPECT_EQ(p.serverSerial, "SER2");
    EXPECT_EQ(p.serverName, "Bench");
    EXPECT_EQ(p.idVendor, 0x1234);
    EXPECT_EQ(p.idProduct, 0x5678);
    EXPECT_EQ(p.address, 7u);
    EXPECT_EQ(p.connectionId, 2);
    EXPECT_EQ(p.state, 1);
}

TEST_F(AutoUseRulesTest, DeviceRequestNamesTheServerByTheConnectionsSerial)
{
    DeviceEvent stale = makeDevice(1, 8, 1);
    stale.serverSerial = "OLD"; // the device's copy lags behind the connection's
    add(stale);
    QualifiedAddressPayload request;
    request.address = 8;
    request.connectionId = 1;
    // Rules are read under the connection's own server part, so a rule written under "OLD" would
    // not be found again.
    rules.handleAutoUseDeviceRequest(request);
    const auto toggles = postedToggles();
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].second.serverSerial, "SER1");
}

TEST_F(AutoUseRulesTest, HubRequestMatchesByNameOnly)
{
    rules.handleAutoUseHubRequest("Bench");
    rules.handleAutoUseHubRequest("SER1"); // a serial is no name
    // The comparison is case-sensitive, so this name matches no server.
    rules.handleAutoUseHubRequest("bench");
    const auto toggles = postedToggles();
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].first, toInt(EventId::ToggleAutoUseHub));
    EXPECT_EQ(toggles[0].second.serverSerial, "SER2");
    // A toggle for a hub names no device, so its device fields stay 0.
    EXPECT_EQ(toggles[0].second.address, 0u);
    EXPECT_EQ(toggles[0].second.idVendor, 0);
}

TEST_F(AutoUseRulesTest, ClearingAllRemovesTheWholeGroup)
{
    app.put("/AutoShare/All", "1");
    app.put("/AutoShare/SER1.5", "1");
    app.put("/General/AutoFind", "1");
    ClearAutoUsePayload clear;
    // Only the pattern "*" clears rules. "SER1*" would fit the stored SER1.5, yet it must remove
    // nothing.
    clear.pattern = "SER1*";
    rules.handleClearAutoUse(clear);
    EXPECT_TRUE(remover.calls.empty());
    clear.pattern = "*";
    rules.handleClearAutoUse(clear);
    // The group goes in a single removal that also flushes, and entries of other groups stay as
    // they are.
    EXPECT_EQ(remover.calls, std::vector<wxString>{"group AutoShare flush"});
    EXPECT_FALSE(app.has("/AutoShare/All"));
    EXPECT_FALSE(app.has("/AutoShare/SER1.5"));
    EXPECT_TRUE(app.has("/General/AutoFind"));
}

TEST_F(AutoUseRulesTest, AppliedRuleNameTakesTheFirstMatchingLine)
{
    const DeviceEvent device = makeDevice(1, 5);
    struct Case
    {
        std::vector<const char*> on;
        const char* expected;
    };
    // The order is all, server, device at its port, device, port. Each row with two rules switched
    // on pairs the expected one with a rule from further down that order, so a different order
    // would give another name.
    const std::vector<Case> cases = {
        {{}, "not-set"},
        {{"All", "SER1.24577.1027"}, "all"},
        {{"SER1", "SER1.5"}, "server"},
        {{"SER1.24577.1027.5", "SER1.24577.1027"}, "devicePort"},
        {{"SER1.24577.1027", "SER1.5"}, "device"},
        {{"SER1.5"}, "port"},
    };
    for (const Case& c : cases)
    {
        // Rules set by the row before are still stored, so they are switched off first and only
        // this row's rules count.
        for (const wxString& key : app.keysUnder("/AutoShare/"))
            app.put(key, "0");
        for (const char* suffix : c.on)
            app.put(wxString("/AutoShare/") + suffix, "1");
        EXPECT_EQ(rules.appliedRuleName("SER1", device), c.expected);
    }
}

} // namespace
