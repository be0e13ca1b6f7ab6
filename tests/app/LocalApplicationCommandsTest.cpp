/*
 * Drives a LocalApplication through the event bus and checks what it posts, logs, stores and
 * switches in reply. A typical test puts a connection and a device into the records, posts a
 * request, pumps the event loop until it is idle, and compares the recorded events with a table of
 * cases. The fixture places one recorder on each side of the application's handlers, so both the
 * requests and the events passed on can be seen. Settings are kept under a temporary directory,
 * and the client driver is replaced by a callback that counts its calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/LocalApplication.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/PortPowerControlPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/app/TempDir.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

// What the application posted, in one comparable form.
struct Posted
{
    Posted() = default;
    // The defaults let a case name just the leading fields, as in {power, 7, 1}. Since one int is
    // enough and the constructor is not explicit, a braced list holding a single id makes a vector
    // with one Posted.
    Posted(int id_, uint32_t address_ = 0, uint16_t connectionId_ = 0, const wxString& text_ = wxString(),
           int on_ = -1)
        : id(id_), address(address_), connectionId(connectionId_), text(text_), on(on_)
    {
    }

    int id = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString text;
    // -1 marks an event that carries no on/off value, which keeps it distinct from a request to
    // switch off, where this is 0.
    int on = -1;
    bool operator==(const Posted& o) const
    {
        return id == o.id && address == o.address && connectionId == o.connectionId && text == o.text && on == o.on;
    }
};

// gtest uses this to print mismatches. Unset parts are left out: a power-off for device 7 on
// connection 1 prints as its id followed by "7@1 on 0" in braces.
std::ostream& operator<<(std::ostream& os, const Posted& p)
{
    os << "{" << p.id << " " << p.address << "@" << p.connectionId;
    if (!p.text.empty())
        os << " \"" << p.text.ToStdString() << "\"";
    if (p.on >= 0)
        os << " on " << p.on;
    return os << "}";
}

// Tries the payload types one after the other and reads the one the event holds. With none of the
// three, only the id and the recorder's text are filled in, so address and connection stay 0; the
// driver command and trace cases expect exactly that.
Posted describe(const zvtest::BusRecorder::Record& record)
{
    Posted p;
    p.id = record.id;
    const wxThreadEvent& event = *record.event;
    if (bus::hasPayload<QualifiedAddressPayload>(event))
    {
        QualifiedAddressPayload q;
        bus::readPayload(event, q);
        p.address = q.address;
        p.connectionId = q.connectionId;
    }
    else if (bus::hasPayload<AddressConnIdStringPayload>(event))
    {
        AddressConnIdStringPayload s;
        bus::readPayload(event, s);
        p.address = s.address;
        p.connectionId = s.connectionId;
        p.text = s.string;
    }
    else if (bus::hasPayload<PortPowerControlPayload>(event))
    {
        PortPowerControlPayload power;
        bus::readPayload(event, power);
        p.address = power.address;
        p.connectionId = power.connectionId;
        p.on = power.on;
    }
    else
    {
        p.text = record.text;
    }
    return p;
}

// The order of the data members is part of the setup: they are constructed from top to bottom, and
// the application's initializer already needs the path of the temporary directory. All handlers
// are bound by the time the constructor body loads the configuration.
class LocalApplicationCommandsTest : public ::testing::Test
{
protected:
    LocalApplicationCommandsTest() : app(wxTheApp, ConfigStore::Locations{dir.path(), dir.path() + "/user.ini"})
    {
        app.configPath = dir.path() + "/zv.ini";
        app.initializeAndLoadConfig();
        // The callback reads driverAvailable at each call, so a case can change the answer without
        // installing a new callback.
        app.commandServices.setEnsureClientDriver([this] {
            ++driverEnsured;
            return driverAvailable;
        });
    }
    // The loop is drained after unbinding, while the members still exist, so events left over from
    // one test do not reach the application of the next.
    ~LocalApplicationCommandsTest() override
    {
        app.unbindCommandHandlers();
        app.unbindDeviceHandlers();
        zvtest::pumpIdle();
    }

    // Waits until the records hold the connection, because posting only queues the event. A failed
    // ASSERT leaves just this helper, and the calling test goes on.
    void addConnection(uint16_t connectionId)
    {
        bus::postPayload(EventId::ConnectionStateChanged, makeConnection(connectionId, 3));
        ASSERT_TRUE(zvtest::pumpUntil([&] { return app.deviceServices.records.lock().find(connectionId); }));
    }
    void addDevice(const DeviceEvent& device)
    {
        // The recorder keeps counting across calls, so the wait is for one more event than before.
        // It is bound ahead of the application's handlers and wxWidgets calls the latest binding
        // first, so once the event is counted, the application has already handled it.
        const size_t before = reports.count(EventId::DeviceInfo);
        bus::postPayload(EventId::DeviceInfo, device);
        ASSERT_TRUE(reports.waitFor(EventId::DeviceInfo, before + 1));
    }
    // Returns what was recorded since the previous call and then forgets it. Requests posted by
    // the test itself are included when their id is on the recorder's list, as with
    // PortPowerCycle.
    std::vector<Posted> takePosted()
    {
        zvtest::pumpIdle();
        std::vector<Posted> out;
        for (const auto& record : posted.records())
            out.push_back(describe(record));
        posted.clear();
        return out;
    }
    void resetKey(const wxString& key) { app.configRemover.deleteEntry(key, true); }

    TempDir dir;
    int driverEnsured = 0;
    bool driverAvailable = true;
    // Bound first: sees what the application's handlers pass on.
    zvtest::BusRecorder reports{{EventId::DeviceInfo, EventId::CustomCommand, EventId::CustomDeviceEvent}};
    LocalApplication app;
    // Binding from a member's constructor puts it between the two recorders. Done in the fixture's
    // constructor body, it would come after the second recorder, and the application's handlers
    // would then run ahead of it and could keep requests from it.
    struct Binder
    {
        explicit Binder(LocalApplication& a)
        {
            a.bindDeviceHandlers();
            a.bindCommandHandlers();
        }
    } binder{app};
    // Bound last: sees every request before its handler.
    zvtest::BusRecorder posted{{EventId::PerformPortPowerControl, EventId::PerformCustomDeviceEvent,
                                EventId::SetConfigEntry, EventId::PortPowerCycle, EventId::PerformClaimPort,
                                EventId::PerformReleasePort, EventId::PerformAutoprobeOff,
                                EventId::PerformAutoprobeOn, EventId::PerformStopUsingDevice,
                                EventId::DriverCommand, EventId::TraceMessages}};
};

// A toggle inverts the stored setting, and each switch of auto-find controls two lookups, plain
// and SSL. "REVERSE twice" starts without a key: the first event stores true and starts the
// lookup, the second stores false and stops it. AutoFindOff is no toggle, and sends its stops even
// when the setting is off already.
TEST_F(LocalApplicationCommandsTest, LookupSwitchesFlipTheirSettingAndStartOrStopTheLookups)
{
    using Control = std::pair<std::string, int>;
    const int Start = LookupControlAction::Start, Stop = LookupControlAction::Stop;
    struct Case
    {
        const char* what;
        EventId event;
        int times;
        const char* key;
        int stored; // -1: missing
        // Stands in for the auto-find setting while its key is missing. A stored value wins: with
        // 0 stored and true here, the toggle still ends at true.
        bool startedWithAutoFind;
        bool expected;
        std::vector<Control> controls;
    };
    const Case cases[] = {
        {"AUTOFIND, missing, normal start", EventId::ToggleAutoFind, 1, "/General/AutoFind", -1, true, false,
         {{"Bonjour", Stop}, {"Bonjour SSL", Stop}}},
        {"AUTOFIND, missing, started with auto-find off", EventId::ToggleAutoFind, 1, "/General/AutoFind", -1, false,
         true, {{"Bonjour", Start}, {"Bonjour SSL", Start}}},
        {"AUTOFIND, stored off", EventId::ToggleAutoFind, 1, "/General/AutoFind", 0, true, true,
         {{"Bonjour", Start}, {"Bonjour SSL", Start}}},
        {"REVERSE twice", EventId::ToggleReverseLookup, 2, "/General/ReverseLookup", -1, true, false,
         {{"Reverse", Start}, {"Reverse", Stop}}},
        {"REVERSE, stored on", EventId::ToggleReverseLookup, 1, "/General/ReverseLookup", 1, true, false,
         {{"Reverse", Stop}}},
        {"SSLREVERSE, missing", EventId::ToggleSSLReverseLookup, 1, "/General/SSLReverseLookup", -1, true, true,
         {{"SSLReverse", Start}}},
        {"auto-find off, missing", EventId::AutoFindOff, 1, "/General/AutoFind", -1, true, false,
         {{"Bonjour", Stop}, {"Bonjour SSL", Stop}}},
        {"auto-find off, already off", EventId::AutoFindOff, 1, "/General/AutoFind", 0, true, false,
         {{"Bonjour", Stop}, {"Bonjour SSL", Stop}}},
    };
    for (const Case& c : cases)
    {
        // Removes what the previous case left, so that -1 really means a missing key.
        resetKey(c.key);
        if (c.stored >= 0)
            app.writeBool(c.key, c.stored == 1);
        app.autoFind = c.startedWithAutoFind;
        zvtest::BusRecorder lookups({EventId::LookupStateControl});
        for (int i = 0; i < c.times; ++i)
            bus::post(c.event);
        zvtest::pumpIdle();

        std::vector<Control> controls;
        for (const auto& record : lookups.records())
        {
            LookupStateControlEvent control;
            ASSERT_TRUE(bus::readPayload(*record.event, control));
            controls.emplace_back(control.lookupName.ToStdString(), control.action);
        }
        EXPECT_EQ(controls, c.controls) << c.what;
        wxString stored;
        EXPECT_TRUE(app.readString(c.key, &stored)) << c.what;
        // The fallback is the opposite of the expected value, so a setting that cannot be read
        // fails here. The check before it shows that the key was written at all, even where the
        // result equals a default.
        EXPECT_EQ(app.readBool(c.key, !c.expected), c.expected) << c.what;
    }
}

// The text is split at the first comma. The word before it is compared without regard to case but
// with its blanks, and the rest is taken whole: "Driver,a,b" gives the driver command "a,b". An
// empty rest posts nothing and does not ask for the driver either.
TEST_F(LocalApplicationCommandsTest, CustomCommandsReachTheDriverOrTheApplicationsSwitches)
{
    struct Case
    {
        const char* text;
        bool driverAvailable;
        std::vector<Posted> expected;
        int driverEnsured;
    };
    const int driverCommand = toInt(EventId::DriverCommand), trace = toInt(EventId::TraceMessages);
    const Case cases[] = {
        {"DRIVER,reset", true, {{driverCommand, 0, 0, "reset"}}, 1},
        {"driver,reset", true, {{driverCommand, 0, 0, "reset"}}, 1},
        {"Driver,a,b", true, {{driverCommand, 0, 0, "a,b"}}, 1},
        {"DRIVER,reset", false, {{driverCommand, 0, 0, "reset"}}, 1}, // posted even without a driver
        {"DRIVER,", true, {}, 0},
        {"DRIVER", true, {}, 0},
        {"USER,traceMsgs=on", true, {{trace, 0, 0, "traceMsgs=on"}}, 0},
        {"user,x", true, {{trace, 0, 0, "x"}}, 0},
        {"USER,", true, {}, 0},
        {"OTHER,x", true, {}, 0},
        {" DRIVER,x", true, {}, 0},
        {"", true, {}, 0},
    };
    for (const Case& c : cases)
    {
        // Counter and recorder start afresh, so the expected numbers hold for one case alone.
        driverEnsured = 0;
        driverAvailable = c.driverAvailable;
        reports.clear();
        StringPayload command;
        command.string = c.text;
        bus::postPayload(EventId::CustomCommand, command);
        EXPECT_EQ(takePosted(), c.expected) << c.text;
        EXPECT_EQ(driverEnsured, c.driverEnsured) << c.text;
        EXPECT_EQ(reports.count(EventId::CustomCommand), 1u) << c.text; // always passed on
    }
}

TEST_F(LocalApplicationCommandsTest, TraceSwitchTakesOnlyTheExactTexts)
{
    struct Case
    {
        bool before;
        const char* command;
        bool after;
    };
    // Each starting value is the one that accepting the text would change, so a refused text shows
    // as an unchanged switch. Case is ignored for the word before the comma but counts after it,
    // and so do a trailing blank or a further ",x".
    const Case cases[] = {
        {false, "USER,traceMsgs=on", true},   {false, "USER,TRACEMSGS=ON", false},
        {true, "user,traceMsgs=off", false},  {true, "USER,traceMsgs=OFF", true},
        {true, "USER,traceMsgs=off ", true},  {false, "USER,traceMsgs=on,x", false},
    };
    for (const Case& c : cases)
    {
        app.traceMessages = c.before;
        StringPayload command;
        command.string = c.command;
        bus::postPayload(EventId::CustomCommand, command);
        zvtest::pumpIdle();
        EXPECT_EQ(app.isTraceMessages(), c.after) << c.command;
    }
    // The switch event on its own.
    bus::postString(EventId::TraceMessages, "traceMsgs=on");
    zvtest::pumpIdle();
    // The last case left the switch off, so only the event just posted can have turned it on.
    EXPECT_TRUE(app.isTraceMessages());
}

TEST_F(LocalApplicationCommandsTest, CustomDeviceEventTextsBecomeRequests)
{
    addConnection(1);
    addDevice(makeDevice(1, 7, 1, 0x1A2B, 0x0005));
    struct Case
    {
        const char* text;
        std::vector<Posted> expected;
    };
    // Texts that are no fixed word end up in one of these two. Free text gets just the vendor and
    // product ids filled in, as four lower-case hex digits: 0x0005 becomes "0005". Entries
    // beginning with "onclient", in any case, also get the address and the server serial.
    const int free = toInt(EventId::PerformCustomDeviceEvent), hook = toInt(EventId::SetConfigEntry);
    const int power = toInt(EventId::PerformPortPowerControl);
    // The fixed words must match exactly. In capitals or with a trailing blank, "power_cycle_port"
    // is treated as free text and sent on unchanged.
    const Case cases[] = {
        // The power cycle's own handler then switches the port off at once.
        {"power_cycle_port", {{toInt(EventId::PortPowerCycle), 7, 1}, {power, 7, 1, "", 0}}},
        {"claim_port", {{toInt(EventId::PerformClaimPort), 7, 1}}},
        {"release_port", {{toInt(EventId::PerformReleasePort), 7, 1}}},
        {"autoprobe_off", {{toInt(EventId::PerformAutoprobeOff), 7, 1}}},
        {"autoprobe_on", {{toInt(EventId::PerformAutoprobeOn), 7, 1}}},
        {"port=on", {{power, 7, 1, "", 1}}},
        {"port=off", {{power, 7, 1, "", 0}}},
        {"POWER_CYCLE_PORT", {{free, 7, 1, "POWER_CYCLE_PORT"}}},
        {"power_cycle_port ", {{free, 7, 1, "power_cycle_port "}}},
        {"hello $VENDOR_ID$:$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$ $VENDOR_ID$",
         {{free, 7, 1, "hello 1a2b:0005 $ADDRESS$ $SERVER_SERIAL$ 1a2b"}}},
        {"onclientbeforebind.$VENDOR_ID$.$PRODUCT_ID$=logger $ADDRESS$ $SERVER_SERIAL$",
         {{hook, 7, 1, "onclientbeforebind.1a2b.0005=logger 7 'SER1'"}}},
        {"ONCLIENTx=REMOVE", {{hook, 7, 1, "ONCLIENTx=REMOVE"}}},
    };
    for (const Case& c : cases)
    {
        reports.clear();
        AddressConnIdStringPayload event;
        event.address = 7;
        event.connectionId = 1;
        event.string = c.text;
        bus::postPayload(EventId::CustomDeviceEvent, event);
        EXPECT_EQ(takePosted(), c.expected) << c.text;
        EXPECT_EQ(reports.count(EventId::CustomDeviceEvent), 1u) << c.text; // always passed on
    }

    // A device or connection the records do not hold gets nothing.
    for (const auto& [address, connectionId] : {std::pair<uint32_t, uint16_t>{8, 1}, {7, 2}})
    {
        AddressConnIdStringPayload event;
        event.address = address;
        event.connectionId = connectionId;
        // For a device in the records this text yields a claim request, so an empty result comes
        // from the lookup. The first pair has an unknown address on a known connection, the second
        // a known address on an unknown one: both parts must match.
        event.string = "claim_port";
        bus::postPayload(EventId::CustomDeviceEvent, event);
        EXPECT_TRUE(takePosted().empty()) << address << "@" << connectionId;
    }
}

// The serial is treated differently on each side of the "=": unchanged in the key, as one
// single-quoted word in the command. A quote inside the serial closes the word, adds an escaped
// quote and opens the word again, so x'y would become 'x'\''y'. A serial that cannot be placed in
// the part where it is used makes the whole entry fail, with a log line and no SetConfigEntry.
TEST_F(LocalApplicationCommandsTest, HookEntriesTakeTheServerSerialSafely)
{
    addConnection(1);
    struct Case
    {
        wxString serial;
        const char* text;
        const char* key;  // the configuration key written, null when refused
        wxString command; // the command stored under it
    };
    const Case cases[] = {
        {"AB-12_c.d", "onClientAfterBind.$SERVER_SERIAL$=logger $SERVER_SERIAL$", "/Events/onClientAfterBind.AB-12_c.d",
         "logger 'AB-12_c.d'"},
        {"", "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$.$SERVER_SERIAL$=logger x",
         "/Events/onClientAfterBind.0403.6001.22.", "logger x"},
        // In the command the serial is one word the shell takes literally.
        {"Lab Hub 1", "onClientAfterBind.0403.6001=logger bound on $SERVER_SERIAL$",
         "/Events/onClientAfterBind.0403.6001", "logger bound on 'Lab Hub 1'"},
        {"x'; reboot; '", "onClientBeforeBind.0403.6001=logger $SERVER_SERIAL$", "/Events/onClientBeforeBind.0403.6001",
         "logger 'x'\\''; reboot; '\\'''"},
        {"$(id) `id` \\ \"", "onClientBeforeUnbind.0403.6001=logger $SERVER_SERIAL$",
         "/Events/onClientBeforeUnbind.0403.6001", "logger '$(id) `id` \\ \"'"},
        {wxString::FromUTF8("s\xC3\xA9rie"), "onClientAfterUnbind.0403.6001=logger $SERVER_SERIAL$",
         "/Events/onClientAfterUnbind.0403.6001", wxString::FromUTF8("logger 's\xC3\xA9rie'")},
        // A "=" in the serial does not move the border between key and
        // command.
        {"a=b", "onClientAfterBind.1.0403.6001=logger $SERVER_SERIAL$", "/Events/onClientAfterBind.1.0403.6001",
         "logger 'a=b'"},
        // In the key the serial goes in as it is, blanks included.
        {"Lab Hub 2", "onClientAfterBind.$SERVER_SERIAL$=logger x", "/Events/onClientAfterBind.Lab Hub 2", "logger x"},
        // What would break the key, or the entry, is refused.
        {"../General/AutoFind", "onClientAfterBind.$SERVER_SERIAL$=x", nullptr, ""},
        {"a=b", "onClientAfterBind.$SERVER_SERIAL$=x", nullptr, ""},
        {"a]b", "onClientAfterBind.$SERVER_SERIAL$=x", nullptr, ""},
        {"a\tb", "onClientAfterBind.$SERVER_SERIAL$=x", nullptr, ""},
        {"line\nbreak", "onClientAfterBind.0403.6001=logger $SERVER_SERIAL$", nullptr, ""},
        // The serial does not reach the entry: nothing to refuse.
        {"x\ny", "onClientAfterBind.2.0403.6001=logger $VENDOR_ID$", "/Events/onClientAfterBind.2.0403.6001",
         "logger 0403"},
    };
    // Raised before use, so the first case gets 21 and the second 22. The second case's key
    // contains that 22, and the removal at the end relies on 21, so moving or inserting cases near
    // the top means adjusting both.
    uint32_t address = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        DeviceEvent device = makeDevice(1, ++address, 1, 0x0403, 0x6001);
        device.serverSerial = c.serial;
        addDevice(device);
        // A new capture for each case, so a refusal logged by an earlier one does not count here.
        LogCapture log;
        AddressConnIdStringPayload event;
        event.address = address;
        event.connectionId = 1;
        event.string = c.text;
        bus::postPayload(EventId::CustomDeviceEvent, event);
        const std::vector<Posted> got = takePosted();
        EXPECT_EQ(got.size(), c.key ? 1u : 0u);
        // The message must appear exactly when the entry is refused, so a stray warning on an
        // accepted entry fails as well.
        EXPECT_EQ(log.contains("Event hook not set for device"), !c.key);
        if (c.key)
        {
            // takePosted has pumped the loop, so the handler of SetConfigEntry has already written
            // the value. The fallback text tells a missing key from an empty command.
            EXPECT_EQ(app.readString(c.key, "<missing>"), c.command);
        }
    }

    // The same key with REMOVE takes the hook away again.
    AddressConnIdStringPayload remove;
    // The device of the first case, whose serial AB-12_c.d expands to the key stored there.
    remove.address = 21;
    remove.connectionId = 1;
    remove.string = "onClientAfterBind.$SERVER_SERIAL$=REMOVE";
    bus::postPayload(EventId::CustomDeviceEvent, remove);
    zvtest::pumpIdle();
    EXPECT_EQ(app.readString("/Events/onClientAfterBind.AB-12_c.d", "<missing>"), "<missing>");
}

// Covers empty records first, then one device for each reason to be left alone: used by another
// client, not in use, or in state 2 although used by this client. Address 5 exists on both
// connections and must be stopped once on each.
TEST_F(LocalApplicationCommandsTest, StopUsingAllLocalStopsOnlyWhatThisClientUses)
{
    bus::post(EventId::StopUsingAllLocal);
    EXPECT_TRUE(takePosted().empty());

    addConnection(1);
    addConnection(2);
    DeviceEvent notPresent = usedByUs(makeDevice(1, 8));
    notPresent.state = 2;
    for (const DeviceEvent& device : {usedByUs(makeDevice(1, 5)), usedByOther(makeDevice(1, 6)), notPresent,
                                      makeDevice(1, 9), usedByUs(makeDevice(2, 5))})
        addDevice(device);
    bus::post(EventId::StopUsingAllLocal);
    std::vector<Posted> got = takePosted();
    // Sorted by connection, then address, so the comparison does not depend on the order in which
    // the requests were posted.
    std::sort(got.begin(), got.end(), [](const Posted& a, const Posted& b) {
        return std::make_pair(a.connectionId, a.address) < std::make_pair(b.connectionId, b.address);
    });
    const int stop = toInt(EventId::PerformStopUsingDevice);
    EXPECT_EQ(got, (std::vector<Posted>{{stop, 5, 1}, {stop, 5, 2}}));
}

TEST_F(LocalApplicationCommandsTest, NicknameIsQualifiedAsConfigured)
{
    zvtest::BusRecorder nicknames({EventId::PerformSetDeviceNickname});
    addConnection(1);
    DeviceEvent device = makeDevice(1, 7, 1, 0x1A2B, 0x0005);
    device.deviceSerial = "DS9";
    addDevice(device);
    struct Case
    {
        const char* what;
        int byAddress; // -1: missing
        int bySerial;
        uint16_t idVendor;
        uint16_t idProduct;
        const char* serial;
    };
    // A missing address setting counts as off, a missing serial setting as on. Qualifying by
    // address takes precedence: both ids become 0xFFFF and the serial is empty, even though the
    // serial setting is missing and so counts as on. Otherwise the ids come from the device
    // record, and its serial goes along unless that is switched off.
    const Case cases[] = {
        {"both missing", -1, -1, 0x1A2B, 0x0005, "DS9"},
        {"not by serial", -1, 0, 0x1A2B, 0x0005, ""},
        {"by address", 1, -1, 0xFFFF, 0xFFFF, ""},
        {"by address off, by serial", 0, 1, 0x1A2B, 0x0005, "DS9"},
    };
    for (const Case& c : cases)
    {
        resetKey("/General/QualifyNicknameByAddress");
        resetKey("/General/QualifyNicknameBySerial");
        if (c.byAddress >= 0)
            app.writeBool("/General/QualifyNicknameByAddress", c.byAddress == 1);
        if (c.bySerial >= 0)
            app.writeBool("/General/QualifyNicknameBySerial", c.bySerial == 1);
        // Cleared before posting, because the checks below read record 0 and would otherwise see
        // the previous case's request.
        nicknames.clear();
        AddressConnIdStringPayload rename;
        rename.address = 7;
        rename.connectionId = 1;
        rename.string = "Scanner";
        bus::postPayload(EventId::SetDeviceNickname, rename);
        ASSERT_TRUE(nicknames.waitFor(EventId::PerformSetDeviceNickname)) << c.what;
        SetDeviceNicknamePayload sent;
        ASSERT_TRUE(bus::readPayload(*nicknames.records()[0].event, sent));
        EXPECT_EQ(sent.address, 7u) << c.what;
        EXPECT_EQ(sent.connectionId, 1) << c.what;
        EXPECT_EQ(sent.idVendor, c.idVendor) << c.what;
        EXPECT_EQ(sent.idProduct, c.idProduct) << c.what;
        EXPECT_EQ(sent.deviceSerial, c.serial) << c.what;
        EXPECT_EQ(sent.nickname, "Scanner") << c.what;
    }

    nicknames.clear();
    AddressConnIdStringPayload unknown;
    // Address 8 was not added to the records, so there are no ids to send and no request follows.
    unknown.address = 8;
    unknown.connectionId = 1;
    bus::postPayload(EventId::SetDeviceNickname, unknown);
    zvtest::pumpIdle();
    EXPECT_EQ(nicknames.records().size(), 0u);
}

TEST_F(LocalApplicationCommandsTest, IgnoreRequestAndPortPowerAnswers)
{
    zvtest::BusRecorder ignores({EventId::PerformIgnoreDevice});
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x0403;
    ignore.idProduct = 0x6001;
    ignore.connectionId = 0; // passed on untested
    ignore.deviceSerial = "A1";
    ignore.qualifyBySerial = true;
    bus::postPayload(EventId::IgnoreDevice, ignore);
    ASSERT_TRUE(ignores.waitFor(EventId::PerformIgnoreDevice));
    IgnoreDevicePayload sent;
    ASSERT_TRUE(bus::readPayload(*ignores.records()[0].event, sent));
    EXPECT_EQ(sent.idVendor, 0x0403);
    EXPECT_EQ(sent.idProduct, 0x6001);
    EXPECT_EQ(sent.connectionId, 0);
    EXPECT_EQ(sent.deviceSerial, "A1");
    EXPECT_TRUE(sent.qualifyBySerial);

    // Result 0 must leave the log empty. Just one line may follow for -2, with the number in its
    // text.
    LogCapture log;
    PortPowerControlAckPayload ack;
    ack.address = 7;
    ack.connectionId = 1;
    ack.result = 0;
    bus::postPayload(EventId::PortPowerControlAck, ack);
    zvtest::pumpIdle();
    EXPECT_TRUE(log.lines().empty());
    ack.result = -2;
    bus::postPayload(EventId::PortPowerControlAck, ack);
    zvtest::pumpIdle();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("Error -2 switching port power, please see server log for more details"));
}

// No connection or device is added here, so the cycle works from the address in the event alone.
// The test's own event is recorded first, then the power-off that its handler posts.
TEST_F(LocalApplicationCommandsTest, PortPowerCycleSwitchesOffAtOnce)
{
    QualifiedAddressPayload device;
    device.address = 7;
    device.connectionId = 3;
    bus::postPayload(EventId::PortPowerCycle, device);
    const int power = toInt(EventId::PerformPortPowerControl);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{{toInt(EventId::PortPowerCycle), 7, 3}, {power, 7, 3, "", 0}}));
    // The power-on waits on the application's own timer; unbinding (the
    // shutdown) drops it, so nothing fires into a closed program.
    app.unbindCommandHandlers();
    // The fixture's destructor unbinds the handlers once more, so they are put back first.
    app.bindCommandHandlers();
}

// With no connection in the records, the request ends in a message box. The driver is not asked
// for, no debug level is sent, and the mode stays off.
TEST_F(LocalApplicationCommandsTest, DebugModeWithoutAServerIsRefused)
{
    zvtest::BusRecorder boxes({EventId::DisplaySingleMessageBox, EventId::SetDriverDebugLevel});
    bus::post(EventId::ToggleDebugMode);
    ASSERT_TRUE(boxes.waitFor(EventId::DisplaySingleMessageBox));
    MessageBoxEvent box;
    ASSERT_TRUE(bus::readPayload(*boxes.records()[0].event, box));
    EXPECT_EQ(box.message, "Please connect to a server before using Debug Mode");
    EXPECT_EQ(box.style, 516);
    EXPECT_EQ(boxes.count(EventId::SetDriverDebugLevel), 0u);
    EXPECT_FALSE(app.debugMode);
    EXPECT_EQ(driverEnsured, 0);
}

// Takes replies as an event handler of its own and notes which object each names as its sender.
class EchoRequester : public wxEvtHandler
{
public:
    EchoRequester() { Bind(wxEVT_THREAD, &EchoRequester::handleEchoReply, this, toInt(EventId::EchoReply)); }
    void handleEchoReply(wxThreadEvent& event) { replies.push_back(event.GetEventObject()); }
    std::vector<wxObject*> replies;
};

TEST_F(LocalApplicationCommandsTest, EchoIsAnsweredOnTheRequester)
{
    zvtest::BusRecorder onApplication({EventId::EchoReply});
    // The requests carry plain pointers to local objects, so the loop has to be drained before the
    // test returns; the last pumpIdle does that.
    EchoRequester requester;
    auto* request = new wxThreadEvent(wxEVT_THREAD, toInt(EventId::EchoRequest));
    request->SetEventObject(&requester);
    bus::queue(request);
    ASSERT_TRUE(zvtest::pumpUntil([&] { return !requester.replies.empty(); }));
    EXPECT_EQ(requester.replies, (std::vector<wxObject*>{wxTheApp}));

    // No requester, or one that cannot take events: no answer.
    bus::post(EventId::EchoRequest);
    MessageBoxEvent notAHandler;
    request = new wxThreadEvent(wxEVT_THREAD, toInt(EventId::EchoRequest));
    request->SetEventObject(&notAHandler);
    bus::queue(request);
    zvtest::pumpIdle();
    EXPECT_EQ(requester.replies.size(), 1u);
    // Replies must not land on the application instead, neither for the answered request nor for
    // the two without a usable requester.
    EXPECT_EQ(onApplication.count(EventId::EchoReply), 0u);
}

TEST_F(LocalApplicationCommandsTest, EventsWithAnotherPayloadAreIgnored)
{
    // Set up ahead of the posts, since the last check expects at least four asserts, as many as
    // there are mismatched events.
    zvtest::AssertCapture asserts;
    addConnection(1);
    addDevice(makeDevice(1, 7));
    bus::postPayload(EventId::CustomDeviceEvent, StringPayload());
    bus::postPayload(EventId::CustomCommand, AddressConnIdStringPayload());
    // With an address payload this event would bring a power-off request after it, as in the power
    // cycle test.
    bus::postPayload(EventId::PortPowerCycle, StringPayload());
    bus::post(EventId::SetDeviceNickname);
    // Only the test's own power cycle event: no request follows.
    EXPECT_EQ(takePosted(), (std::vector<Posted>{toInt(EventId::PortPowerCycle)}));
    // An unreadable payload stops the application from acting, but the event is still passed on to
    // the recorder behind it.
    EXPECT_EQ(reports.count(EventId::CustomDeviceEvent), 1u);
    EXPECT_EQ(reports.count(EventId::CustomCommand), 1u);
    EXPECT_GE(asserts.count(), 4u);
}

} // namespace
