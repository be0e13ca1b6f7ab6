/*
 * Feeds device reports to a DeviceReportHandler and checks two outcomes: the device list kept in
 * the connection records, and the requests to use a device that follow from a report. Settings
 * under /AutoShare and /General steer the second. A request that goes out at once shows up as a
 * UseDevice event on the bus, readable only after the bus has been pumped, while a delayed one
 * lands in the recording scheduler. The fixture records connection 1 first, because a report for a
 * connection without a record leads to nothing.
 */
#include <gtest/gtest.h>

#include "app/AutoUseRules.h"
#include "app/DeviceReportHandler.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

class DeviceReportHandlerTest : public ::testing::Test
{
protected:
    DeviceReportHandlerTest() : remover(app), rules(app, records, scheduler, remover), handler(records, rules, scheduler)
    {
        records.handleConnectionStateChanged(makeConnection(1, 3));
    }

    std::list<DeviceEvent> devices()
    {
        // The lock is held while the list is copied. Callers get their own copy, so they can look
        // at it after later reports have changed the record. Connection 1 must be recorded, as the
        // result of find is dereferenced unchecked.
        auto locked = records.lock();
        const DeviceList& list = locked.find(1)->devices;
        return std::list<DeviceEvent>(list.begin(), list.end());
    }

    // The use requests posted at once (after pumping the bus).
    std::vector<std::pair<uint32_t, uint16_t>> postedUses()
    {
        zvtest::pumpIdle();
        std::vector<std::pair<uint32_t, uint16_t>> out;
        // Nothing is cleared here: a second call in the same test returns the earlier requests
        // again. The pairs are address first, then connection, the reverse of makeDevice's
        // arguments.
        for (const auto& record : recorder.recordsOf(EventId::UseDevice))
        {
            QualifiedAddressPayload payload;
            EXPECT_TRUE(bus::readPayload(*record.event, payload));
            out.emplace_back(payload.address, payload.connectionId);
        }
        return out;
    }

    // Declaration order matters: members are constructed from top to bottom, and the rules and the
    // handler are built from the objects above them.
    TestApplication app;
    TestRemover remover;
    RecordingScheduler scheduler;
    ConnectionRecords records;
    AutoUseRules rules;
    DeviceReportHandler handler;
    zvtest::BusRecorder recorder{{EventId::UseDevice}};
};

TEST_F(DeviceReportHandlerTest, KeepsTheDeviceListNewestFirstAndInPlace)
{
    handler.handleDeviceInfo(makeDevice(1, 5));
    handler.handleDeviceInfo(makeDevice(1, 6));
    DeviceEvent changed = makeDevice(1, 5);
    changed.product = "Changed";
    handler.handleDeviceInfo(changed);

    // Reports for 5 and then 6 give the order 6, 5. The second report for 5 replaces the entry
    // where it stands, so 5 stays at the back with its new product text.
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().address, 6u);
    EXPECT_EQ(list.back().address, 5u);
    EXPECT_EQ(list.back().product, "Changed");

    handler.handleDeviceInfo(makeDevice(1, 7, 0)); // gone, never known: nothing
    handler.handleDeviceInfo(makeDevice(1, 5, 0)); // gone
    list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().address, 6u);
}

TEST_F(DeviceReportHandlerTest, ReportWithoutRecordIsNeitherStoredNorUsed)
{
    // The rule for all devices is on, so the missing record of connection 9 is what keeps the
    // device from being used.
    app.put("/AutoShare/All", "1");
    handler.handleDeviceInfo(makeDevice(9, 5));
    EXPECT_EQ(records.lock().find(9), nullptr);
    EXPECT_TRUE(postedUses().empty());
    EXPECT_TRUE(scheduler.uses.empty());
}

TEST_F(DeviceReportHandlerTest, SerialPortNameGoesWhenTheDeviceIsFreeOrGone)
{
    struct Case
    {
        uint8_t state;
        bool keeps;
    };
    for (const Case& c : {Case{3, true}, Case{1, false}, Case{0, false}})
    {
        // Puts the device back in use before each row, since the row with state 0 removes it. The
        // port name is then set again, because the report under test may drop it.
        handler.handleDeviceInfo(makeDevice(1, 5, 3));
        records.lock().find(1)->comPortName[5] = "/dev/ttyACM0";
        handler.handleDeviceInfo(makeDevice(1, 5, c.state));
        EXPECT_EQ(records.lock().find(1)->comPortOf(5) != nullptr, c.keeps) << int(c.state);
    }
}

// Report-time auto-use: {state} x {rule} x {delay} x {kicked off / pending}.
TEST_F(DeviceReportHandlerTest, AutoUseAtReportTime)
{
    struct Case
    {
        const char* name;
        uint8_t state;
        const char* rule;  // key suffix under /AutoShare set to "1", or nullptr
        const char* delay; // /General/AutoUseDelaySec, or nullptr
        bool kickedOff;
        bool pending;
        int postedNow;
        std::vector<ScheduledUse> scheduled;
        bool kickedOffLeft;
        bool pendingLeft;
    };
    // A kind rule is written in decimal: 24577 is 0x6001 and 1027 is 0x0403. A delay of 0 or one
    // that is no number posts at once, while 5 and -1 go to the scheduler as they are. A
    // kicked-off device without a delay setting is scheduled after 3 seconds instead of being
    // posted, and its mark is used up; with a delay set the mark stays. A pending bind is asked
    // for again only where no rule already does so.
    const std::vector<Case> cases = {
        {"free, all rule, no delay", 1, "All", nullptr, false, false, 1, {}, false, false},
        {"free, server rule, delay 0", 1, "SER1", "0", false, false, 1, {}, false, false},
        {"free, kind rule, delay 5", 1, "SER1.24577.1027", "5", false, false, 0, {{5, 1, 5}}, false, false},
        {"free, address rule, delay text", 1, "SER1.5", "abc", false, false, 1, {}, false, false},
        {"free, kind at address, negative", 1, "SER1.24577.1027.5", "-1", false, false, 0, {{5, 1, -1}}, false, false},
        {"in use, all rule", 3, "All", nullptr, false, false, 0, {}, false, false},
        {"free, no rule", 1, nullptr, nullptr, false, false, 0, {}, false, false},
        {"free, other server's rule", 1, "OTHER", nullptr, false, false, 0, {}, false, false},
        {"kicked off, rule, no delay", 1, "All", nullptr, true, false, 0, {{5, 1, 3}}, false, false},
        {"kicked off, rule, delay 5", 1, "All", "5", true, false, 0, {{5, 1, 5}}, true, false},
        {"kicked off, no rule", 1, nullptr, nullptr, true, false, 0, {}, true, false},
        {"pending, no rule", 1, nullptr, nullptr, false, true, 1, {}, false, false},
        {"pending, in use", 3, nullptr, nullptr, false, true, 0, {}, false, false},
        {"pending, rule on", 1, "All", nullptr, false, true, 1, {}, false, true},
        {"gone, pending", 0, "All", nullptr, false, true, 0, {}, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so settings, requests, marks and the recorded device are
        // wiped first. With the device list empty, each row's report is the first one for its
        // device.
        for (const wxString& key : app.keysUnder("/"))
            app.erase(key);
        scheduler.uses.clear();
        recorder.clear();
        records.kickedOffDevices.clear();
        records.pendingBinds.clear();
        records.lock().find(1)->devices.clear();
        if (c.rule)
            app.put(wxString("/AutoShare/") + c.rule, "1");
        if (c.delay)
            app.put("/General/AutoUseDelaySec", c.delay);
        if (c.kickedOff)
            records.kickedOffDevices.push_back({5, 1});
        if (c.pending)
            records.pendingBinds.push_back({5, 1});

        handler.handleDeviceInfo(makeDevice(1, 5, c.state));

        EXPECT_EQ(postedUses().size(), size_t(c.postedNow));
        EXPECT_EQ(scheduler.uses, c.scheduled);
        EXPECT_EQ(records.kickedOffDevices.size(), c.kickedOffLeft ? 1u : 0u);
        EXPECT_EQ(records.pendingBinds.size(), c.pendingLeft ? 1u : 0u);
    }
}

TEST_F(DeviceReportHandlerTest, RuleValuesOtherThanOneCountAsOff)
{
    // The value is compared as text, not as a number: "01" and "1 " do not switch the rule on.
    for (const char* value : {"yes", "true", "01", "1 ", "0", ""})
    {
        app.put("/AutoShare/All", value);
        handler.handleDeviceInfo(makeDevice(1, 5, 1));
        EXPECT_TRUE(postedUses().empty()) << value;
    }
}

TEST_F(DeviceReportHandlerTest, APendingBindIsAskedForAgainOnce)
{
    records.pendingBinds = {{5, 1}};
    // The first report uses up the pending entry, so the second and third find nothing to ask for
    // and a single request remains.
    for (int i = 0; i < 3; ++i)
        handler.handleDeviceInfo(makeDevice(1, 5, 1));
    EXPECT_TRUE(records.pendingBinds.empty());
    EXPECT_EQ(postedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{5, 1}}));
}

TEST_F(DeviceReportHandlerTest, HubsAreStoredAndUsedLikeAnyDevice)
{
    app.put("/AutoShare/All", "1");
    DeviceEvent hub = makeDevice(1, 2);
    hub.firstInterfaceClass = 9;
    handler.handleDeviceInfo(hub);
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_EQ(postedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{2, 1}}));
}

TEST_F(DeviceReportHandlerTest, QualifiedRuleKeysFollowTheConnection)
{
    records.setQualification(true, true);
    records.handleConnectionStateChanged([] {
        ConnectionEvent c = makeConnection(1, 3, "SER1", "Lab");
        c.interfaceName = "eth0";
        return c;
    }());
    app.put("/AutoShare/SER1", "1"); // not seen: the server part is the name now
    handler.handleDeviceInfo(makeDevice(1, 5, 1));
    EXPECT_TRUE(postedUses().empty());
    app.put("/AutoShare/Lab|eth0", "1");
    handler.handleDeviceInfo(makeDevice(1, 5, 1));
    // The recorder has kept everything since the start of the test, so a count of 1 also confirms
    // that the report under the SER1 rule posted nothing.
    EXPECT_EQ(postedUses().size(), 1u);
}

} // namespace
