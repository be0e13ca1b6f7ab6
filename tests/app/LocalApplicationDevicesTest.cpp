/*
 * Posts events to a LocalApplication and checks what comes back: the requests it sends, the events
 * it passes on, the text it builds and what it leaves in its configuration file. The fixture gives
 * each test a fresh directory and an application whose device handlers are bound for the length of
 * the test. Posted events take effect only once the loop has run, so a test waits on a recorder or
 * pumps until idle before it checks a result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/LocalApplication.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/BindAckEvent.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/app/TempDir.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

// A file that cannot be opened reads as an empty string.
std::string fileText(const wxString& path)
{
    std::ifstream in(path.ToStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LocalApplicationDevicesTest : public ::testing::Test
{
protected:
    LocalApplicationDevicesTest() : app(wxTheApp, ConfigStore::Locations{dir.path(), dir.path() + "/user.ini"})
    {
        // Set before the load, so that the tests work on a zv.ini of their own, which some of them
        // read back from disk.
        app.configPath = dir.path() + "/zv.ini";
        app.initializeAndLoadConfig();
        // Always answers yes, so that no test depends on a driver being present on the machine.
        app.deviceServices.use.setEnsureClientDriver([] { return true; });
        app.bindDeviceHandlers();
    }
    ~LocalApplicationDevicesTest() override
    {
        // Runs while the members still exist: the handlers go first, then the events still queued
        // are drained, so none is left for a destroyed application.
        app.unbindDeviceHandlers();
        zvtest::pumpIdle();
    }

    // Must stay the first member: the application's initializer uses its path, and the directory
    // has to outlive the application.
    TempDir dir;
    // Bound first: sees what the application's handlers pass on.
    zvtest::BusRecorder passedOn{{EventId::BindAck, EventId::DeviceInfo, EventId::ConnectionStateChanged}};
    LocalApplication app;
    zvtest::BusRecorder requests{{EventId::PerformUseDevice, EventId::PerformStopUsingDevice}};
};

TEST_F(LocalApplicationDevicesTest, BusEventsDriveTheRecordsFromReportToUseRequest)
{
    // This rule has to be in place before the device is reported, as nothing else in the test asks
    // for its use.
    app.writeString("/AutoShare/All", "1");
    bus::postPayload(EventId::ConnectionStateChanged, makeConnection(1, 3, "SER1", "Lab"));
    bus::postPayload(EventId::DeviceInfo, makeDevice(1, 5, 1));
    ASSERT_TRUE(requests.waitFor(EventId::PerformUseDevice));
    EXPECT_EQ(passedOn.count(EventId::DeviceInfo), 1u);
    EXPECT_EQ(passedOn.count(EventId::ConnectionStateChanged), 1u);

    EXPECT_EQ(app.buildDeviceListText(), "Lab (pi:7575) \n  *--> Reader (pi.5) \n");
    uint16_t vendor = 0, product = 0;
    // Starts out false, so that the check below proves the lookup has set it.
    bool found = false;
    app.findDeviceString(1, 5, vendor, product, found);
    EXPECT_TRUE(found);

    BindAckEvent ack;
    ack.address = 5;
    ack.connectionId = 1;
    bus::postPayload(EventId::BindAck, ack);
    // Waiting here makes sure the acknowledgement has gone through the application's handlers
    // before everything is stopped.
    ASSERT_TRUE(passedOn.waitFor(EventId::BindAck));

    StringPayload all;
    bus::postPayload(EventId::StopUsingAll, all);
    ASSERT_TRUE(requests.waitFor(EventId::PerformStopUsingDevice));

    // The same connection again, now with 8 in place of 3: after it the client state lists
    // nothing, though no event has withdrawn the device.
    bus::postPayload(EventId::ConnectionStateChanged, makeConnection(1, 8));
    ASSERT_TRUE(passedOn.waitFor(EventId::ConnectionStateChanged, 2));
    EXPECT_EQ(app.buildClientStateXml(), "<state/>\n");
}

TEST_F(LocalApplicationDevicesTest, QualificationAndModesFollowTheApplicationsFlags)
{
    app.qualifyByName = true;
    EXPECT_EQ(app.qualifyAddress("hub", "ABC", "eth0"), "hub");
    // With both flags set the interface joins the address, hub|eth0; the second argument, ABC,
    // shows up in neither result.
    app.qualifyByInterface = true;
    EXPECT_EQ(app.qualifyAddress("hub", "ABC", "eth0"), "hub|eth0");

    app.adminMode = true;
    QualifiedAddressPayload unknown;
    // No event has reported connection 4 or address 9, yet in admin mode the stop request must
    // still go out.
    unknown.address = 9;
    unknown.connectionId = 4;
    bus::postPayload(EventId::StopUsingDevice, unknown);
    EXPECT_TRUE(requests.waitFor(EventId::PerformStopUsingDevice));
}

TEST_F(LocalApplicationDevicesTest, AnEventWithAnotherPayloadIsIgnored)
{
    zvtest::AssertCapture asserts;
    // The first event carries a payload of the wrong type and the second none at all; neither may
    // lead to a request.
    bus::postPayload(EventId::UseDevice, StringPayload());
    bus::post(EventId::StopUsingDevice);
    zvtest::pumpIdle();
    EXPECT_EQ(requests.records().size(), 0u);
}

TEST_F(LocalApplicationDevicesTest, UseWithPasswordRunsTheHooksFirst)
{
    bus::postPayload(EventId::ConnectionStateChanged, makeConnection(1, 3));
    bus::postPayload(EventId::DeviceInfo, makeDevice(1, 5, 1));
    ASSERT_TRUE(passedOn.waitFor(EventId::DeviceInfo));
    zvtest::BusRecorder withPassword({EventId::PerformUseDeviceWithPassword});
    EXPECT_EQ(app.useDeviceWithPassword(1, 5, "pw"), "");
    // Both calls return an empty string, so only the count of posted requests tells the known
    // device from the unknown one.
    EXPECT_EQ(app.useDeviceWithPassword(1, 6, "pw"), ""); // not recorded: ends unseen
    ASSERT_TRUE(withPassword.waitFor(EventId::PerformUseDeviceWithPassword));
    // Gives a wrongly sent second request the time to arrive before the count is taken.
    zvtest::pumpIdle();
    EXPECT_EQ(withPassword.records().size(), 1u);
}

TEST_F(LocalApplicationDevicesTest, EarlierPasswordsMoveBesideTheConfigurationFile)
{
    app.writeString("/General/PresavedPasswords", "SER1.5,secret");
    // An unrelated setting, which must still be in the file after the password entry has left it.
    app.writeString("/General/AutoFind", "1");
    EXPECT_EQ(app.deviceServices.passwords.savedPasswords(), (PasswordList{{"SER1.5", "secret"}}));

    const wxString store = dir.path() + "/zv.ini.passwords";
    struct stat info;
    ASSERT_EQ(stat(store.fn_str(), &info), 0);
    // Only the owner may read or write the password store.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(fileText(store).find("secret"), std::string::npos);
    const std::string config = fileText(dir.path() + "/zv.ini");
    EXPECT_EQ(config.find("PresavedPasswords"), std::string::npos) << config;
    EXPECT_EQ(config.find("secret"), std::string::npos);
    EXPECT_NE(config.find("AutoFind"), std::string::npos);
}

TEST_F(LocalApplicationDevicesTest, ClearingRulesAndRemovingHooksReachTheFile)
{
    app.writeString("/AutoShare/All", "1");
    app.writeString("/AutoShare/SER1.5", "1");
    AddressConnIdStringPayload entry;
    // The text before the equals sign becomes a key under /Events, the rest its value.
    entry.string = "onClientAfterBind.0403.6001=logger bound";
    bus::postPayload(EventId::SetConfigEntry, entry);
    zvtest::pumpIdle();
    EXPECT_EQ(app.readString("/Events/onClientAfterBind.0403.6001", ""), "logger bound");

    ClearAutoUsePayload clear;
    // The pattern has to match both the All rule and the one for SER1.5.
    clear.pattern = "*";
    bus::postPayload(EventId::ClearAutoUse, clear);
    // The value REMOVE deletes the entry instead of being stored.
    entry.string = "onClientAfterBind.0403.6001=REMOVE";
    bus::postPayload(EventId::SetConfigEntry, entry);
    zvtest::pumpIdle();

    const std::string config = fileText(dir.path() + "/zv.ini");
    // Searching for the bare group name also shows that no empty AutoShare group stays behind.
    EXPECT_EQ(config.find("AutoShare"), std::string::npos) << config;
    EXPECT_EQ(config.find("onClientAfterBind"), std::string::npos) << config;
}

} // namespace
