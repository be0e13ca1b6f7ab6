/*
 * Feeds hand-made connection, device and serial port reports to a fresh ConnectionRecords and
 * checks the outcome through its locked view, its public lists and its finders. A report of a live
 * state creates a record or refreshes the one there is, and a closed report removes it together
 * with the list entries that carry its connection id. Records are reached through the object
 * lock() returns, so the tests keep that object in a scope or a single statement and let it go
 * before they call the next handler.
 */
#include <gtest/gtest.h>

#include "app/ConnectionRecords.h"
#include "payloads/ConnectionStatus.h"
#include "payloads/OsDeviceBoundEventPayload.h"
#include "tests/app/RecordsFixture.h"

using namespace recordstest;

namespace {

// The lock object is a temporary that lives until the end of the return statement, so the size is
// read under it. Callers use this after their own lock object has gone out of scope.
size_t recordCount(ConnectionRecords& records)
{
    return records.lock().states().size();
}

TEST(ConnectionRecords, RecordLivesFromConnectingToClosed)
{
    ConnectionRecords records;
    // The steps share one ConnectionRecords, so each starts from what the one before left: 4, 1
    // and 3 must keep the record that -2 made, and 8 must remove it.
    struct Step
    {
        int state;
        bool recorded;
    };
    // New (-2) passes the mask too: its two's complement has the bit of 4.
    const Step steps[] = {{-2, true}, {4, true}, {1, true}, {3, true}, {8, false}};
    for (const Step& step : steps)
    {
        records.handleConnectionStateChanged(makeConnection(7, step.state));
        auto locked = records.lock();
        ConnectionState* state = locked.find(7);
        // The ASSERT ends the test on a mismatch, so the if below only skips the closed step,
        // where find() is meant to give null.
        ASSERT_EQ(state != nullptr, step.recorded) << "state " << step.state;
        if (state)
        {
            EXPECT_EQ(state->connection->state, step.state);
            EXPECT_EQ(state->connection->connectionId, 7);
        }
    }
    EXPECT_EQ(recordCount(records), 0u);
}

TEST(ConnectionRecords, LaterReportsReplaceOnlyTheConnectionCopy)
{
    ConnectionRecords records;
    records.handleConnectionStateChanged(makeConnection(1, 4, "ABC", ""));
    {
        // The inner scope ends the lock before the next report is handled. The device and the port
        // name written here are what that report must leave alone.
        auto locked = records.lock();
        ConnectionState* state = locked.find(1);
        state->devices.push_front(makeDevice(1, 5));
        state->comPortName[5] = "/dev/ttyACM0";
    }
    records.handleConnectionStateChanged(makeConnection(1, 3, "ABC", "hub"));
    auto locked = records.lock();
    ConnectionState* state = locked.find(1);
    ASSERT_NE(state, nullptr);
    // serverName went from empty to "hub", which shows that the connection copy is the new one,
    // while the device and port name put in by hand are still there.
    EXPECT_EQ(state->connection->serverName, "hub");
    EXPECT_EQ(state->devices.size(), 1u);
    EXPECT_EQ(*state->comPortOf(5), "/dev/ttyACM0");
}

TEST(ConnectionRecords, ClosedReportDropsTheConnectionsListEntries)
{
    // The second pass closes a connection that never had a record. Its list entries must go all
    // the same, because the lists are kept apart from the records.
    for (bool hadRecord : {true, false})
    {
        ConnectionRecords records;
        if (hadRecord)
            records.handleConnectionStateChanged(makeConnection(1, 1));
        // Entries start with the address, then the connection id. {5, 1} stands twice among the
        // binds, so removal must take every match and not stop at the first, and {5, 2} further
        // down must stay although its address is 5 too.
        records.pendingBinds = {{5, 1}, {6, 2}, {5, 1}, {7, 2}};
        records.kickedOffDevices = {{5, 1}, {8, 3}};
        records.presavedPasswordSends = {{5, 1}, {5, 2}};
        records.pendingPasswords = {{5, 1, "a"}, {9, 2, "b"}};

        records.handleConnectionStateChanged(makeConnection(1, ConnectionStatus::Closed));

        EXPECT_EQ(recordCount(records), 0u);
        ASSERT_EQ(records.pendingBinds.size(), 2u);
        EXPECT_EQ(records.pendingBinds.front().address, 6u); // others keep their order
        EXPECT_EQ(records.pendingBinds.back().address, 7u);
        ASSERT_EQ(records.kickedOffDevices.size(), 1u);
        EXPECT_EQ(records.kickedOffDevices.front().connectionId, 3);
        ASSERT_EQ(records.presavedPasswordSends.size(), 1u);
        EXPECT_EQ(records.presavedPasswordSends.front().connectionId, 2);
        ASSERT_EQ(records.pendingPasswords.size(), 1u);
        EXPECT_EQ(records.pendingPasswords.front().password, "b");
    }
}

TEST(ConnectionRecords, ReusedIdStartsWithAnEmptyRecord)
{
    ConnectionRecords records;
    records.handleConnectionStateChanged(makeConnection(2, 1));
    // This device marks the old record. If the closed report left the record or its contents
    // behind, the new record for id 2 would show it.
    records.lock().find(2)->devices.push_front(makeDevice(2, 1));
    records.handleConnectionStateChanged(makeConnection(2, 8));
    records.handleConnectionStateChanged(makeConnection(2, 4));
    EXPECT_TRUE(records.lock().find(2)->devices.empty());
}

TEST(ConnectionRecords, SerialPortNamesAreJoinedAndDroppedWithoutRecord)
{
    ConnectionRecords records;
    records.handleConnectionStateChanged(makeConnection(1, 3));
    OsDeviceBoundEventPayload bound;
    bound.connectionId = 1;
    bound.address = 5;
    bound.osDeviceName = "/dev/ttyACM0";
    records.handleSerialDeviceBound(bound);
    bound.osDeviceName = "/dev/ttyACM1";
    // Same address and connection as before with another name, so the name is added after a comma
    // instead of replacing the first.
    records.handleSerialDeviceBound(bound);
    bound.connectionId = 9; // no record
    records.handleSerialDeviceBound(bound);

    auto locked = records.lock();
    EXPECT_EQ(*locked.find(1)->comPortOf(5), "/dev/ttyACM0,/dev/ttyACM1");
    // A port name for an unknown connection is dropped and must not start a record.
    EXPECT_EQ(locked.find(9), nullptr);
}

TEST(ConnectionRecords, QualifiedServerPart)
{
    // One flag takes "hub" in place of "ABC", the other appends a bar and the interface name. An
    // empty interface name adds no bar either, so the last case gives plain "ABC".
    struct Case
    {
        bool byName, byInterface;
        const char* interfaceName;
        const char* expected;
    };
    const Case cases[] = {
        {false, false, "eth0", "ABC"},
        {true, false, "eth0", "hub"},
        {false, true, "eth0", "ABC|eth0"},
        {true, true, "eth0", "hub|eth0"},
        {false, true, "", "ABC"},
    };
    for (const Case& c : cases)
    {
        ConnectionRecords records;
        records.setQualification(c.byName, c.byInterface);
        EXPECT_EQ(records.qualifyAddress("hub", "ABC", c.interfaceName), c.expected);
    }
}

TEST(ConnectionRecords, FindersAnswerFromTheDeviceOrSayNotFound)
{
    ConnectionRecords records;
    records.handleConnectionStateChanged(makeConnection(1, 3));
    DeviceEvent device = makeDevice(1, 5);
    device.deviceSerial = "XYZ";
    device.parentHubAddress = 77;
    device.parentHubPort = 3;
    device.parentHubContainerIDPrefix = 2;
    device.parentHubContainerID = uuidOf(4);
    records.lock().find(1)->devices.push_front(device);

    uint16_t vendor = 1, product = 1;
    bool found = false;
    EXPECT_EQ(records.findDeviceString(1, 5, vendor, product, found), "XYZ");
    EXPECT_TRUE(found);
    // The test sets neither id itself; both come with the device that makeDevice returns.
    EXPECT_EQ(vendor, 0x0403);
    EXPECT_EQ(product, 0x6001);

    uint32_t hub = 0;
    std::array<uint8_t, 16> container{};
    uint8_t prefix = 0, port = 0;
    records.findDeviceInfo(1, 5, hub, container, prefix, port, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(hub, 77u);
    EXPECT_EQ(port, 3);
    EXPECT_EQ(prefix, 2);
    EXPECT_EQ(container, uuidOf(4));

    // A miss must show in the flag and leave the outputs as they were: connection 1 has no address
    // 6 and connection 2 has no record, so 42 and 9 come back unchanged. found is still true from
    // the lookup above, so the first miss has to clear it.
    vendor = product = 42;
    EXPECT_EQ(records.findDeviceString(1, 6, vendor, product, found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(vendor, 42);
    hub = 9;
    records.findDeviceInfo(2, 5, hub, container, prefix, port, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(hub, 9u);
}

} // namespace

// A host name is what a server reports: when several servers report the
// same one, a server the user chose is named before a stranger, whatever
// the order in which they connected; among equals the first record wins.
TEST(ConnectionRecords, AHostNameSeveralServersReportNamesTheUsersServerFirst)
{
    struct Server
    {
        uint16_t id;
        const char* hostname;
        bool chosen;
    };
    struct Case
    {
        const char* what;
        std::vector<Server> servers;
        uint16_t named; // 0: none
    };
    // The first record is the one with the lowest id, not the first to connect: strangers 3 and 2
    // report in that order and 2 is named. In the fourth case id 1 has another host name, so 4
    // wins over 5.
    const Case cases[] = {
        {"stranger first, listed later", {{1, "myhub", false}, {2, "myhub", true}}, 2},
        {"listed first", {{1, "myhub", true}, {2, "myhub", false}}, 1},
        {"two strangers", {{3, "myhub", false}, {2, "myhub", false}}, 2},
        {"two listed", {{4, "myhub", true}, {1, "other", true}, {5, "myhub", true}}, 4},
        {"only another name", {{1, "other", true}}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ConnectionRecords records;
        for (const Server& s : c.servers)
        {
            ConnectionEvent report = makeConnection(s.id, 3);
            report.hostname = s.hostname;
            report.chosenByUser = s.chosen;
            records.handleConnectionStateChanged(report);
        }
        // Starts at 0 and must stay there when no server matches, so the one expected value covers
        // both the result and the output.
        uint16_t id = 0;
        EXPECT_EQ(records.findConnectionIdByHostname("myhub", &id), c.named != 0);
        EXPECT_EQ(id, c.named);
    }
}
