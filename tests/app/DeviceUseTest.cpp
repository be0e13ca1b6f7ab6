/*
 * Checks what happens between a request to use or stop using a device and the event that carries
 * it out. The fixture records two connections with four devices and calls DeviceUse directly. Hook
 * commands go through a HookRunner to a recording shell, and the perform event is posted once they
 * have ended. Use and stop requests share that runner's queue, so a test waits for the runner to
 * be idle before it looks at commands or events. Stopping also changes auto-use rules in the
 * settings and pending binds in the records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app/AutoUseRules.h"
#include "app/DeviceUse.h"
#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

using Requests = std::vector<std::pair<uint32_t, uint16_t>>;

class DeviceUseTest : public ::testing::Test
{
protected:
    // The driver check is a callback that reads driverAvailable when it is called, so a test can
    // switch the driver off halfway. The runner likewise reaches the shell through this fixture,
    // which is why the shell is declared before it and destroyed after it.
    DeviceUseTest()
        : remover(app), rules(app, records, scheduler, remover), hooks(app, remover),
          runner([this](const std::string& command) { return shell(command); }),
          use(records, rules, hooks, runner, [this] { return driverAvailable; })
    {
        records.handleConnectionStateChanged(makeConnection(1, 3, "SER1", "Lab"));
        ConnectionEvent second = makeConnection(2, 3, "SER2", "Bench");
        second.host = "10.0.0.6";
        second.port = 7574;
        records.handleConnectionStateChanged(second);
        add(makeDevice(1, 5, 1));
        add(usedByUs(makeDevice(1, 6)));
        add(usedByOther(makeDevice(1, 7)));
        add(makeDevice(2, 8, 1));
    }

    // Writes straight into the record, past the report handling, so no auto-use rule is applied.
    // The connection must already be recorded.
    void add(const DeviceEvent& device) { records.lock().find(device.connectionId)->devices.push_back(device); }

    Requests requests(EventId id)
    {
        zvtest::pumpIdle();
        Requests out;
        for (const auto& record : recorder.recordsOf(id))
        {
            QualifiedAddressPayload payload;
            EXPECT_TRUE(bus::readPayload(*record.event, payload));
            out.emplace_back(payload.address, payload.connectionId);
        }
        return out;
    }

    // Pumps events instead of blocking, because the work that follows a hook runs on the main
    // thread. A failed assertion here leaves only this helper, and the calling test goes on.
    void waitIdle() { ASSERT_TRUE(zvtest::pumpUntil([this] { return runner.idle(); })); }

    TestApplication app;
    TestRemover remover;
    RecordingScheduler scheduler;
    ConnectionRecords records;
    AutoUseRules rules;
    EventHooks hooks;
    RecordingShell shell;
    HookRunner runner;
    bool driverAvailable = true;
    DeviceUse use;
    zvtest::BusRecorder recorder{{EventId::PerformUseDevice, EventId::PerformStopUsingDevice}};
};

// The three keys that fit device 5 on SER1, from most to least specific. The first names kind,
// address and server together, so it matches that one device only.
const char* kBindAll = "/Events/onClientBeforeBind.0403.6001.5.SER1";
const char* kBindKind = "/Events/onClientBeforeBind.0403.6001";
const char* kBindServer = "/Events/onClientBeforeBind.SER1";

TEST_F(DeviceUseTest, UseRunsEveryBeforeBindHookMostSpecificFirstThenPosts)
{
    LogCapture log;
    // The settings are written in the reverse of the expected order, so the order of the commands
    // must come from the key forms.
    app.put(kBindServer, "echo server");
    app.put(kBindKind, "echo kind");
    app.put(kBindAll, "echo device");
    // 768 is 3 * 256, the raw wait status of a shell that exits with code 3. A failing hook stops
    // neither the hooks after it nor the request.
    shell.status = 768;
    use.handleUseDevice(5, 1);
    waitIdle();
    EXPECT_EQ(shell.commands(), (std::vector<std::string>{"echo device", "echo kind", "echo server"}));
    EXPECT_EQ(requests(EventId::PerformUseDevice), (Requests{{5, 1}}));
    EXPECT_TRUE(log.contains(wxString("Executed ") + kBindAll + " \"echo device\" returned 768"));
    EXPECT_TRUE(log.contains(wxString("Executed ") + kBindServer + " \"echo server\" returned 768"));
}

TEST_F(DeviceUseTest, UseOfAnUnknownDeviceOrWithoutDriverDoesNothing)
{
    app.put(kBindKind, "echo kind");
    // Address 99 is missing from a known connection, and connection 9 has no record at all. Both
    // end before a hook is looked up, or "echo kind" would show among the commands.
    use.handleUseDevice(99, 1);
    use.handleUseDevice(5, 9);
    driverAvailable = false;
    use.handleUseDevice(5, 1);
    waitIdle();
    EXPECT_TRUE(shell.commands().empty());
    EXPECT_TRUE(requests(EventId::PerformUseDevice).empty());
}

TEST_F(DeviceUseTest, UseWithPasswordTakesTheSameRoad)
{
    app.put(kBindKind, "echo kind");
    int continued = 0;
    // Takes the connection first and the address second, unlike handleUseDevice. The empty result
    // only says that the request was accepted; the callback follows later, when the hook has
    // ended.
    EXPECT_EQ(use.prepareUseWithPassword(1, 5, [&] {
        EXPECT_EQ(shell.commands().size(), 1u); // the hook ran first
        ++continued;
    }), "");
    // A device not recorded: nothing runs and no failure text, as without a
    // password.
    EXPECT_EQ(use.prepareUseWithPassword(1, 99, [&] { ++continued; }), "");
    // The first request may still be waiting for its hook here. It continues all the same, which
    // shows that the driver is checked when the call is made.
    driverAvailable = false;
    EXPECT_NE(use.prepareUseWithPassword(1, 5, [&] { ++continued; }), "");
    waitIdle();
    EXPECT_EQ(continued, 1);
}

// The main thread goes on handling events while a hook runs: a hook that
// itself sends a control request (and waits for its answer) completes.
TEST_F(DeviceUseTest, HookThatWaitsForTheMainThreadDoesNotDeadlock)
{
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool requestBeforeAnswer = false;
    // Runs on the main thread while the hook is blocked on its own thread. It notes whether the
    // use request has already gone out, then wakes the hook under the mutex that guards done.
    auto answer = [&](wxThreadEvent&) {
        requestBeforeAnswer = recorder.count(EventId::PerformUseDevice) > 0;
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        answered.notify_all();
    };
    // The handler is a named variable because Unbind has to be given the same object as Bind.
    wxTheApp->Bind(wxEVT_THREAD, answer, toInt(EventId::NoOperation));
    HookRunner waitingRunner([&](const std::string&) {
        bus::post(EventId::NoOperation); // stands for the control request
        std::unique_lock<std::mutex> lock(mutex);
        // The time limit turns a deadlock into a result of -1 with done still false, rather than a
        // test that never ends.
        return answered.wait_for(lock, std::chrono::seconds(10), [&] { return done; }) ? 0 : -1;
    });
    DeviceUse waitingUse(records, rules, hooks, waitingRunner, [] { return true; });
    app.put(kBindKind, "zvclient -t LIST");
    waitingUse.handleUseDevice(5, 1);
    ASSERT_TRUE(zvtest::pumpUntil([&] { return waitingRunner.idle(); }));
    EXPECT_TRUE(done);
    EXPECT_FALSE(requestBeforeAnswer); // the request waits for the hook's end
    EXPECT_EQ(requests(EventId::PerformUseDevice), (Requests{{5, 1}}));
    wxTheApp->Unbind(wxEVT_THREAD, answer, toInt(EventId::NoOperation));
}

TEST_F(DeviceUseTest, RequestsKeepTheirOrderBehindRunningHooks)
{
    app.put(kBindKind, "echo kind");
    use.handleUseDevice(5, 1);      // waits for its hook
    use.handleStopUsingDevice(6, 1); // no hook, but queued behind
    use.handleStopUsingAll("10.0.0.6");
    waitIdle();
    zvtest::pumpIdle();
    std::vector<int> order;
    for (const auto& record : recorder.records())
        order.push_back(record.id);
    // 16 is the use of 5, and the two 17s are the stops of 6 and of 8, the only device at
    // 10.0.0.6. Without the shared queue, the stops, which have no hook, would overtake the use.
    EXPECT_EQ(order, (std::vector<int>{16, 17, 17}));
}

TEST_F(DeviceUseTest, StopUsingDecision)
{
    struct Case
    {
        const char* name;
        uint32_t address;
        uint16_t connectionId;
        bool admin;
        bool daemon;
        bool posted;
        bool hookRuns;
        bool rulesOff;
    };
    // Only stopping our own device switches its rules off. An admin or daemon may stop someone
    // else's device: the hook runs, but the rule stays on. Without a record these two modes still
    // post the request, with no hook, and a free device is left alone in the normal mode.
    const Case cases[] = {
        {"ours", 6, 1, false, false, true, true, true},
        {"someone else's", 7, 1, false, false, false, false, false},
        {"someone else's, admin", 7, 1, true, false, true, true, false},
        {"someone else's, daemon", 7, 1, false, true, true, true, false},
        {"free device", 5, 1, false, false, false, false, false},
        {"unknown device", 99, 1, false, false, false, false, false},
        {"no record, admin", 5, 9, true, false, true, false, false},
        {"no record, daemon", 5, 9, false, true, true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        recorder.clear();
        const size_t commandsBefore = shell.commands().size();
        // Set again for each row, because the first row turns the rule to "0". The shell's list is
        // never cleared, hence the count taken beforehand.
        app.put("/Events/onClientBeforeUnbind.SER1", "echo unbind");
        app.put("/AutoShare/All", "1");
        use.setModes(c.admin, c.daemon);
        use.handleStopUsingDevice(c.address, c.connectionId);
        waitIdle();
        EXPECT_EQ(requests(EventId::PerformStopUsingDevice).size(), c.posted ? 1u : 0u);
        EXPECT_EQ(shell.commands().size() - commandsBefore, c.hookRuns ? 1u : 0u);
        EXPECT_EQ(app.get("/AutoShare/All"), c.rulesOff ? "0" : "1");
    }
}

TEST_F(DeviceUseTest, StopEndsABindLeftPending)
{
    // The server left binds of 7 (someone else's) and 5 pending; 8 is
    // another server's. Stopping ends the device's pending bind whether or
    // not the stop request goes on, so that a report showing it free later
    // does not ask for it again.
    records.pendingBinds = {{7, 1}, {5, 1}, {7, 1}, {8, 2}};
    // Both entries for 7 go, although the stop itself is refused, which leaves 5 and 8. The empty
    // selector below then covers both connections and clears the rest.
    use.handleStopUsingDevice(7, 1);
    waitIdle();
    EXPECT_TRUE(requests(EventId::PerformStopUsingDevice).empty());
    ASSERT_EQ(records.pendingBinds.size(), 2u);
    EXPECT_EQ(records.pendingBinds.front().address, 5u);

    use.handleStopUsingAll("");
    waitIdle();
    EXPECT_TRUE(records.pendingBinds.empty());
}

TEST_F(DeviceUseTest, StoppingOurDeviceSwitchesOffOnlyRulesThatAreOn)
{
    app.put("/AutoShare/All", "1");
    app.put("/AutoShare/SER1.24577.1027", "1");
    // "yes" does not count as on, so this value must come through unchanged instead of becoming
    // "0".
    app.put("/AutoShare/SER1.6", "yes");
    use.handleStopUsingDevice(6, 1);
    waitIdle();
    EXPECT_EQ(app.get("/AutoShare/All"), "0");
    EXPECT_EQ(app.get("/AutoShare/SER1.24577.1027"), "0");
    EXPECT_EQ(app.get("/AutoShare/SER1.6"), "yes");
    EXPECT_FALSE(app.has("/AutoShare/SER1")); // a missing rule is not created
}

TEST_F(DeviceUseTest, StopRunsOnlyTheMostSpecificBeforeUnbindHook)
{
    app.put("/Events/onClientBeforeUnbind.0403.6001.6.SER1", "echo device");
    app.put("/Events/onClientBeforeUnbind.SER1", "echo server");
    // Both keys fit device 6, but a stop takes the first match only, whereas a use runs each hook
    // that exists.
    use.handleStopUsingDevice(6, 1);
    waitIdle();
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"echo device"});
}

TEST_F(DeviceUseTest, StopUsingAllSelectors)
{
    // A rendezvous identity for connection 2.
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(0x30 + i);
    const std::array<uint8_t, 4> pin{0x00, 0x12, 0x34, 0x56};
    {
        // The block ends the lock before handleStopUsingAll, which has to get at the same records.
        auto locked = records.lock();
        locked.find(2)->connection->rendaloId = id;
        locked.find(2)->connection->rendaloPin = pin;
    }
    const std::string idText = base58Encode(id.data(), id.size());
    const std::string pinText = base58Encode(pin.data(), pin.size());
    const wxString rendalo = idText + "-" + pinText;
    // Base58 turns 16 bytes into 16 to 22 characters and 4 bytes into 4 to 6. With the hyphen that
    // makes 16 + 1 + 4 = 21 at least and 22 + 1 + 6 = 29 at most.
    ASSERT_GE(rendalo.length(), 21u);
    ASSERT_LE(rendalo.length(), 29u);

    struct Case
    {
        wxString selector;
        Requests expected;
    };
    // Free devices are included, as 5 and 8 show. A host alone matches whatever its port, but a
    // port that is given must be the right number. Server names and serials select nothing.
    const std::vector<Case> cases = {
        {"", {{5, 1}, {6, 1}, {7, 1}, {8, 2}}},
        {"10.0.0.6:7574", {{8, 2}}},
        {"10.0.0.6:7575", {}},
        {"10.0.0.6:x", {}},
        {"10.0.0.5", {{5, 1}, {6, 1}, {7, 1}}},
        {"Lab", {}},
        {"SER1", {}},
        {rendalo, {{8, 2}}},
        {"1" + rendalo.Mid(1), {}},              // another id
        {idText + "-" + pinText + "0", {}},       // '0' is not a Base58 digit
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.selector.ToStdString());
        recorder.clear();
        use.handleStopUsingAll(c.selector);
        EXPECT_EQ(requests(EventId::PerformStopUsingDevice), c.expected);
    }
    EXPECT_TRUE(shell.commands().empty()); // no hooks
}

TEST_F(DeviceUseTest, StopUsingAllSkipsDevicesThatAreNotPresent)
{
    // Bit 1 means present and bit 2 in use, so the usual in-use state is 3. A state of 2 lacks the
    // present bit and is passed over.
    DeviceEvent odd = makeDevice(2, 9, 2); // in use bit without present bit
    add(odd);
    use.handleStopUsingAll("10.0.0.6");
    EXPECT_EQ(requests(EventId::PerformStopUsingDevice), (Requests{{8, 2}}));
}

} // namespace
