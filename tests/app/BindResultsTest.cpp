#include <gtest/gtest.h>

#include <wx/filename.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "app/AutoUseRules.h"
#include "app/BindResults.h"
#include "app/DeviceCommands.h"
#include "app/DevicePasswords.h"
#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/RequestDevicePasswordPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/app/TempDir.h"
#include "tests/support/BusHarness.h"
#include "tests/support/LogFlood.h"
#include "tests/support/MessageBoxLog.h"

using namespace recordstest;

namespace {

// The closing line feed is part of the box text and counts in the exact comparison of the table;
// the flood test looks for the same sentence without it.
wxString errorUsingDevice()
{
    return "There was a error using this device.\n";
}

// Expected in the log and not in a box: it is what a refusal gives when a server-wide or
// all-devices rule made the attempt.
wxString unauthorizedNote()
{
    return "Note, you are auto-using server '10.0.0.5' but you are not authorized to use attached device 'Reader'";
}

class BindResultsTest : public ::testing::Test
{
protected:
    // Members are built in the order of their declarations below, whatever order is written here.
    // The shell is declared before the runner whose lambda calls it, so it is built earlier and
    // destroyed later than the runner.
    BindResultsTest()
        : remover(app), rules(app, records, scheduler, remover), hooks(app, remover),
          runner([this](const std::string& command) { return shell(command); }),
          passwords(app, records, remover, [this] { return dir.path() + "/zvui.passwords"; }),
          results(app, records, rules, hooks, runner, passwords, scheduler)
    {
        openConnection();
    }

    // Connection 1 with devices 5 (free), 6 (ours) and 7 (someone else's).
    void openConnection()
    {
        // The state change comes first because it makes the record that find(1) is dereferenced
        // for below.
        records.handleConnectionStateChanged(makeConnection(1, 3, "SER1", "Lab"));
        auto locked = records.lock();
        locked.find(1)->devices.push_back(makeDevice(1, 5, 1));
        locked.find(1)->devices.push_back(usedByUs(makeDevice(1, 6)));
        locked.find(1)->devices.push_back(usedByOther(makeDevice(1, 7)));
    }

    // Lines are limited per connection: a new one starts afresh.
    void reopenConnection()
    {
        // State 0 takes the connection down, so opening id 1 again counts as a new connection with
        // its own limits.
        records.handleConnectionStateChanged(makeConnection(1, 0));
        openConnection();
    }

    // Order is kept within each list but not between lists, so a test cannot tell from an Outcome
    // whether a box came before a password request.
    struct Outcome
    {
        std::vector<wxString> messages;
        std::vector<RequestDevicePasswordPayload> passwordRequests;
        std::vector<AddressConnIdStringPayload> passwordSends;
        std::vector<AddressConnIdStringPayload> forgets;
    };

    // Waits for the hook runner first and then empties the event queue, so that whatever the
    // finished hooks posted is delivered too. The recorder is cleared at the end: a second call
    // returns just what happened since the first.
    Outcome outcome()
    {
        zvtest::pumpUntil([this] { return runner.idle(); });
        zvtest::pumpIdle();
        Outcome out;
        for (const auto& record : recorder.records())
        {
            if (record.id == toInt(EventId::DisplayCoalescableMessageBox))
            {
                MessageBoxEvent box;
                EXPECT_TRUE(bus::readPayload(*record.event, box));
                // Checked here once for every box, so the tests compare only the texts.
                EXPECT_EQ(box.style, 516);
                out.messages.push_back(box.message);
            }
            else if (record.id == toInt(EventId::RequestDevicePassword))
            {
                RequestDevicePasswordPayload request;
                EXPECT_TRUE(bus::readPayload(*record.event, request));
                out.passwordRequests.push_back(request);
            }
            else
            {
                // The two ids left over share one payload type, so it is read first and the id
                // then picks the list. A SetPresavedPassword event lands in forgets, whose text a
                // test can check to be empty.
                AddressConnIdStringPayload payload;
                EXPECT_TRUE(bus::readPayload(*record.event, payload));
                (record.id == toInt(EventId::PerformUseDeviceWithPassword) ? out.passwordSends : out.forgets)
                    .push_back(payload);
            }
        }
        recorder.clear();
        return out;
    }

    TempDir dir;
    TestApplication app;
    TestRemover remover;
    RecordingScheduler scheduler;
    ConnectionRecords records;
    AutoUseRules rules;
    EventHooks hooks;
    RecordingShell shell;
    HookRunner runner;
    DevicePasswords passwords;
    BindResults results;
    // outcome() knows just these four ids. A further one added here would fall into its last
    // branch and be read as an AddressConnIdStringPayload, so it needs a branch of its own there.
    zvtest::BusRecorder recorder{{EventId::DisplayCoalescableMessageBox, EventId::RequestDevicePassword,
                                  EventId::PerformUseDeviceWithPassword, EventId::SetPresavedPassword}};
};

// Auto-use rules are settings that hold "1" when on. The keys for a device are built from its
// server's serial, its product and vendor ids in decimal (24577 and 1027) and its address, so
// device 5 on SER1 falls under all five.
const char* kAll = "/AutoShare/All";
const char* kServer = "/AutoShare/SER1";
const char* kKindAtAddress = "/AutoShare/SER1.24577.1027.5";
const char* kKind = "/AutoShare/SER1.24577.1027";
const char* kAddress = "/AutoShare/SER1.5";

// {result} x {rule that is on} -> message, log, rule writes, retry.
TEST_F(BindResultsTest, FailedBindTable)
{
    // A null ruleOn leaves every rule off, and an empty logged makes no claim about the log. The
    // writes are compared as a whole, order included.
    struct Case
    {
        const char* name;
        int result;
        const char* ruleOn;
        uint32_t address;
        std::vector<wxString> messages;
        wxString logged;
        std::vector<wxString> writes;
        std::vector<ScheduledUse> retries;
    };
    // When a result ends auto-use, all five keys are written as off, not just the one that was on.
    // With no rule on, nothing is written.
    const std::vector<wxString> allOff = {wxString(kAll) + "=0", wxString(kServer) + "=0",
                                          wxString(kKindAtAddress) + "=0", wxString(kKind) + "=0",
                                          wxString(kAddress) + "=0"};
    // A refusal concerns one device, so the rules for everything and for the server stay on and
    // the other devices keep being auto-used.
    const std::vector<wxString> deviceOff = {wxString(kKindAtAddress) + "=0", wxString(kKind) + "=0",
                                             wxString(kAddress) + "=0"};
    // Result 1 is retried only if a rule covers a known device: {5, 1, 2} is address 5, connection
    // 1 and the default delay of 2 seconds. Address 99 was never reported and 0 names no device,
    // so both get the box even with the rule for everything on. Result 4 gives the log note under
    // a broad rule and a box under a rule for the device itself. Other failures, such as 5, 8 or
    // -3, show nothing and at most switch rules off.
    const std::vector<Case> cases = {
        {"error, rule on: retry", 1, kKind, 5, {}, "Retrying to use device at address 5 on server Lab (10.0.0.5:7575)",
         {}, {{5, 1, 2}}},
        {"error, no rule", 1, nullptr, 5, {errorUsingDevice()}, "", {}, {}},
        {"error, unknown device", 1, kAll, 99, {errorUsingDevice()}, "", {}, {}},
        {"error, no address", 1, kAll, 0, {errorUsingDevice()}, "", {}, {}},
        {"in use elsewhere, all rule", 8, kAll, 5, {}, "", allOff, {}},
        {"in use elsewhere, no rule", 8, nullptr, 5, {}, "", {}, {}},
        {"unauthorized, server rule", 4, kServer, 5, {}, unauthorizedNote(), deviceOff, {}},
        {"unauthorized, all rule", 4, kAll, 5, {}, unauthorizedNote(), deviceOff, {}},
        {"unauthorized, device rule", 4, kAddress, 5, {wxString("You are not authorized to access this device.")}, "", deviceOff, {}},
        {"unauthorized, unknown device", 4, kServer, 99, {wxString("You are not authorized to access this device.")}, "", {}, {}},
        {"other result", 5, kAll, 5, {}, "", allOff, {}},
        {"negative result", -3, nullptr, 5, {}, "", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without a new connection the limit on repeated texts would hold back the box or line of
        // a later case with the same text.
        reopenConnection();
        for (const wxString& key : app.keysUnder("/AutoShare/"))
            app.erase(key);
        if (c.ruleOn)
            app.put(c.ruleOn, "1");
        // Cleared only after the rule is set up, so that the list holds nothing but what the
        // answer itself writes.
        app.writes.clear();
        scheduler.uses.clear();
        LogCapture log;

        results.handleBindAck(c.address, 1, c.result);

        const Outcome out = outcome();
        EXPECT_EQ(out.messages, c.messages);
        // No case uses result 6 or 7, the two that ask for a password.
        EXPECT_TRUE(out.passwordRequests.empty());
        EXPECT_EQ(app.writes, c.writes);
        EXPECT_EQ(scheduler.uses, c.retries);
        if (!c.logged.empty())
        {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
}

// Only a positive number is taken as the delay: "7" gives 7, while a missing value, "0", "abc" and
// "-4" all give 2. The five answers come on one connection and each is still scheduled, since the
// limit holds back lines and not actions.
TEST_F(BindResultsTest, RetryDelayComesFromTheSettingWithTwoAsFallback)
{
    struct Case
    {
        const char* value;
        int delay;
    };
    for (const Case& c : {Case{nullptr, 2}, Case{"0", 2}, Case{"abc", 2}, Case{"7", 7}, Case{"-4", 2}})
    {
        app.erase("/General/RetryAutoUseDelaySec");
        if (c.value)
            app.put("/General/RetryAutoUseDelaySec", c.value);
        // An error is retried only under a rule; without one, this answer would end in a box and
        // schedule nothing.
        app.put(kAll, "1");
        scheduler.uses.clear();
        results.handleBindAck(5, 1, 1);
        EXPECT_EQ(scheduler.uses, (std::vector<ScheduledUse>{{5, 1, c.delay}})) << (c.value ? c.value : "missing");
    }
    EXPECT_TRUE(outcome().messages.empty());
}

// Result 6 asks for a password and 7 refuses one. With nothing saved, both end in a request to the
// user, told apart by wrongPassword.
TEST_F(BindResultsTest, PasswordResultsWithoutSavedPasswordAskForOne)
{
    app.put(kAll, "1");
    results.handleBindAck(5, 1, 6);
    results.handleBindAck(5, 1, 7);
    const Outcome out = outcome();
    ASSERT_EQ(out.passwordRequests.size(), 2u);
    EXPECT_FALSE(out.passwordRequests[0].wrongPassword);
    EXPECT_TRUE(out.passwordRequests[1].wrongPassword);
    EXPECT_EQ(out.passwordRequests[1].address, 5u);
    EXPECT_TRUE(out.passwordSends.empty());
    EXPECT_EQ(app.get(kAll), "0"); // no saved password: the rules go off
}

TEST_F(BindResultsTest, SavedPasswordIsSentOnceAndForgottenWhenRefused)
{
    LogCapture log;
    app.put(kAll, "1");
    // Saved passwords are keyed by server serial and device address, so "SER1.5" matches address 5
    // on connection 1 through that connection's serial.
    passwords.savePresavedPassword("SER1.5", "s3cret");

    results.handleBindAck(5, 1, 6);
    Outcome out = outcome();
    ASSERT_EQ(out.passwordSends.size(), 1u);
    EXPECT_EQ(out.passwordSends[0].string, "s3cret");
    EXPECT_EQ(out.passwordSends[0].address, 5u);
    EXPECT_TRUE(out.passwordRequests.empty());
    EXPECT_EQ(app.get(kAll), "1"); // a saved password keeps the rules
    EXPECT_TRUE(log.contains("Sending presaved password for device 5 on connection 1"));

    // The answer to the password we sent on our own is a refusal, however
    // late it comes: forget it, tell the user, ask.
    results.handleBindAck(5, 1, 7);
    out = outcome();
    EXPECT_TRUE(out.passwordSends.empty());
    ASSERT_EQ(out.forgets.size(), 1u);
    EXPECT_EQ(out.forgets[0].address, 5u);
    EXPECT_EQ(out.forgets[0].connectionId, 1);
    // Forgetting goes out as a SetPresavedPassword event with an empty text.
    EXPECT_EQ(out.forgets[0].string, "");
    EXPECT_EQ(out.messages, std::vector<wxString>{wxString("The saved password of this device was cleared.")});
    ASSERT_EQ(out.passwordRequests.size(), 1u);
    EXPECT_TRUE(out.passwordRequests[0].wrongPassword);

    // The send is logged by device and connection, and no line may carry the password itself.
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(BindResultsTest, NoSavedPasswordGoesForADeviceTheServerNeverReported)
{
    // A password is saved under the server's serial and address 8, which
    // the server of connection 1 never reported: a bind answer naming it
    // gets no password, however often, and the password stays saved.
    passwords.savePresavedPassword("SER1.8", "s3cret");
    // The 7 in the middle would make the client forget a password it had sent by itself. That
    // forgets stays empty shows no send was noted for the 6 before it.
    for (int result : {6, 7, 6})
        results.handleBindAck(8, 1, result);
    const Outcome out = outcome();
    EXPECT_TRUE(out.passwordSends.empty());
    EXPECT_TRUE(out.forgets.empty());
    EXPECT_EQ(out.passwordRequests.size(), 3u);
    EXPECT_EQ(passwords.savedPasswords(), (PasswordList{{"SER1.8", "s3cret"}}));
}

TEST_F(BindResultsTest, AnyAnswerEndsTheWaitForASentPassword)
{
    passwords.savePresavedPassword("SER1.5", "s3cret");
    results.handleBindAck(5, 1, 6); // sent
    results.handleBindAck(5, 1, 0); // it worked
    // The note has to go on success: if it stayed, a later refusal would be taken for one of the
    // saved password, which would then be forgotten.
    EXPECT_TRUE(records.presavedPasswordSends.empty());
    results.handleBindAck(5, 1, 6); // a later use asks again: send again
    const Outcome out = outcome();
    EXPECT_EQ(out.passwordSends.size(), 2u);
    EXPECT_TRUE(out.forgets.empty());
}

TEST_F(BindResultsTest, SuccessRunsTheAfterBindHookAndSavesThePendingPassword)
{
    // Hook keys name the kind in hexadecimal, vendor first: 0403.6001 is vendor 1027 and product
    // 24577, the numbers that rule keys write in decimal and the other way round.
    app.put("/Events/onClientAfterBind.0403.6001", "echo kind");
    app.put("/Events/onClientAfterBind.SER1", "echo server");
    // The entry for device 6 stands first to show that the match is by address and connection and
    // not by position: only the one for device 5 is saved and removed.
    records.pendingPasswords = {{6, 1, "other"}, {5, 1, "pw1"}};
    results.handleBindAck(5, 1, 0);
    // Called just for its wait, as the shell has no command to show before the runner is idle.
    outcome();
    // Both hooks fit the device, yet one runs: the key for the kind wins over the key for the
    // server.
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"echo kind"});
    EXPECT_EQ(passwords.savedPasswords(), (PasswordList{{"SER1.5", "pw1"}}));
    ASSERT_EQ(records.pendingPasswords.size(), 1u);
    EXPECT_EQ(records.pendingPasswords.front().address, 6u);

    // The same pair is not saved twice.
    records.pendingPasswords.push_back({5, 1, "pw1"});
    results.handleBindAck(5, 1, 0);
    EXPECT_EQ(passwords.savedPasswords().size(), 1u);
}

TEST_F(BindResultsTest, SuccessForAConnectionWithoutRecordDropsThePendingPassword)
{
    // Connection 9 has no record and so no serial to save the password under; the entry is dropped
    // instead of waiting for a later answer.
    records.pendingPasswords = {{5, 9, "pw"}};
    results.handleBindAck(5, 9, 0);
    results.handleBindAck(0, 1, 0); // address 0: nothing at all
    EXPECT_TRUE(records.pendingPasswords.empty());
    EXPECT_TRUE(passwords.savedPasswords().empty());
}

// A server may say "pending" any number of times: the device is noted once,
// and the request's final answer, whatever it is, ends the note.
TEST_F(BindResultsTest, APendingBindIsNotedOnceUntilItsFinalAnswer)
{
    // Success, error and in use elsewhere stand for the different kinds of final answer.
    for (int result : {0, 1, 8})
    {
        for (int i = 0; i < 3; ++i)
        {
            results.handleBindPending(5, 1);
            results.handleBindPending(7, 1);
        }
        results.handleBindPending(5, 2);
        // The seven calls leave three notes, (5, 1), (7, 1) and (5, 2): the same address on
        // another connection is a device of its own, noted even though connection 2 has no record.
        ASSERT_EQ(records.pendingBinds.size(), 3u) << result;
        results.handleBindAck(5, 1, result);
        // Only (5, 1) is gone and the others keep their order, so device 7 is now in front and
        // connection 2 at the back.
        ASSERT_EQ(records.pendingBinds.size(), 2u) << result;
        EXPECT_EQ(records.pendingBinds.front().address, 7u) << result;
        EXPECT_EQ(records.pendingBinds.back().connectionId, 2u) << result;
        records.pendingBinds.clear();
    }
}

// Result 2 means the device was taken away, which counts as a kick only if this client was using
// it. The hook runs for any device in the records, whoever used it and whatever the result;
// address 99 is in none, so nothing happens.
TEST_F(BindResultsTest, UnbindAcknowledgement)
{
    struct Case
    {
        const char* name;
        uint32_t address;
        int result;
        bool kickedOff;
        bool hook;
    };
    const Case cases[] = {
        {"kicked off ours", 6, 2, true, true},
        {"kicked off someone else's", 7, 2, false, true},
        {"released", 6, 0, false, true},
        {"unknown", 99, 2, false, false},
    };
    app.put("/Events/onClientAfterUnbind.SER1", "echo released");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        records.kickedOffDevices.clear();
        // The shell keeps its commands over all cases, so each case counts only what it adds.
        const size_t before = shell.commands().size();
        results.handleUnbindAck(c.address, 1, c.result);
        outcome();
        EXPECT_EQ(records.kickedOffDevices.size(), c.kickedOff ? 1u : 0u);
        EXPECT_EQ(log.contains("You were just kicked off 'Reader'"), c.kickedOff);
        EXPECT_EQ(shell.commands().size() - before, c.hook ? 1u : 0u);
    }
}

// A server answering every request of one connection wrongly, 5,000 times
// each: the lines and boxes come at most once a second of each kind, while
// every answer still gets its action.
TEST_F(BindResultsTest, FloodsOfAnswersGiveALineASecondOfEachKind)
{
    // This rule lasts through the flood: a refusal switches off the device's own keys and leaves
    // the server's on, so the row that needs retries keeps getting them.
    app.put(kServer, "1");
    app.put("/Events/onClientAfterUnbind.SER1", "echo released");
    passwords.savePresavedPassword("SER1.5", "s5");
    passwords.savePresavedPassword("SER1.6", "s6");
    DeviceCommands devices(app, records);
    LogCapture log;
    zvtest::MessageBoxLog boxes;
    // Each row holds a name, a call that delivers one answer and the text whose lines are counted.
    // The names also serve as keys into sent below, so a changed name must be changed there too.
    std::vector<zvtest::FloodRow> rows = {
        {"a failed bind without a device", [&] { results.handleBindAck(0, 1, 1); },
         "There was a error using this device."},
        {"a failed bind that a rule retries", [&] { results.handleBindAck(7, 1, 1); },
         "Retrying to use device at address 7 on server Lab (10.0.0.5:7575)"},
        {"a refusal under a server rule", [&] { results.handleBindAck(5, 1, 4); }, unauthorizedNote().ToStdString()},
        {"a refusal of an unknown device", [&] { results.handleBindAck(99, 1, 4); },
         "You are not authorized to access this device."},
        {"a password request, then success",
         [&] {
             // The success after each request ends the wait for the password, so every round
             // starts from the same state as the first.
             results.handleBindAck(5, 1, 6);
             results.handleBindAck(5, 1, 0);
         },
         "Sending presaved password for device 5 on connection 1"},
        {"a refusal of the password sent",
         [&] {
             // The note is put in by hand so that the refusal counts as one of a saved password. A
             // real send through result 6 would add to passwordSends and upset the count of the
             // row above.
             records.presavedPasswordSends.push_back(DeviceRef{6, 1});
             results.handleBindAck(6, 1, 7);
         },
         "The saved password of this device was cleared."},
        {"an unbind that kicks this client off", [&] { results.handleUnbindAck(6, 1, 2); },
         "You were just kicked off 'Reader'"},
        {"a failed port power switch", [&] { devices.handlePortPowerControlAck(1, -2); },
         "Error -2 switching port power, please see server log for more details"},
    };
    std::map<std::string, size_t> sent;
    // The old function is copied into the new one before it is replaced. Calling row.send from
    // inside through a reference would make the wrapper call itself without end.
    for (zvtest::FloodRow& row : rows)
        row.send = [&sent, what = row.what, send = row.send] {
            ++sent[what];
            send();
        };
    // Each unbind answer queues a hook command, so emptying the runner may take long, hence the
    // 120 seconds. The return value tells whether it became idle in time.
    auto handled = [&] {
        const bool idle = zvtest::pumpUntil([&] { return runner.idle(); }, std::chrono::seconds(120));
        zvtest::pumpIdle();
        return idle;
    };
    zvtest::floodAndAccount(rows, handled, log);

    // Every answer still did what it does.
    EXPECT_EQ(scheduler.uses.size(), sent["a failed bind that a rule retries"]);
    const Outcome out = outcome();
    EXPECT_EQ(out.passwordSends.size(), sent["a password request, then success"]);
    EXPECT_EQ(out.forgets.size(), sent["a refusal of the password sent"]);
    EXPECT_EQ(out.passwordRequests.size(), sent["a refusal of the password sent"]);
    EXPECT_EQ(shell.commands().size(), sent["an unbind that kicks this client off"]);
    EXPECT_EQ(log.count("Executed /Events/onClientAfterUnbind.SER1"), sent["an unbind that kicks this client off"]);
    // The list takes an entry per answer, even though every one names device 6.
    EXPECT_EQ(records.kickedOffDevices.size(), sent["an unbind that kicks this client off"]);

    // Another server's lines are its own.
    const size_t refusals = log.count("You are not authorized to access this device.");
    devices.handlePortPowerControlAck(2, -5);
    results.handleBindAck(99, 2, 4);
    zvtest::pumpIdle();
    EXPECT_TRUE(log.contains("Error -5 switching port power, please see server log for more details"));
    EXPECT_EQ(log.count("You are not authorized to access this device."), refusals + 1);
}

} // namespace
