/*
 * Checks how a device event is turned into settings keys, which of the commands stored under them
 * are chosen, and how a HookRunner executes them. EventHooks builds three keys from the event, the
 * device and the server's text, and commandsFor picks those that exist. The runner takes such a
 * list plus an optional continuation, runs the commands away from the main thread and brings the
 * continuation back to it. That is why the runner tests pump events until it is idle.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "tests/app/RecordsFixture.h"
#include "tests/support/BusHarness.h"

using namespace recordstest;

namespace {

class EventHooksTest : public ::testing::Test
{
protected:
    EventHooksTest() : remover(app), hooks(app, remover) {}

    TestApplication app;
    TestRemover remover;
    EventHooks hooks;
};

TEST_F(EventHooksTest, KeyFormsPerEvent)
{
    DeviceEvent device = makeDevice(1, 21, 1, 0x0403, 0xa0b1);
    // Index 0 is the full form, 1 the kind of device on any server, and 2 the server with any
    // device. The kind is four lowercase hex digits per number, while the address stays decimal,
    // here 21.
    const auto keys = EventHooks::keys(HookEvent::AfterBind, device, "SER1|eth0");
    EXPECT_EQ(keys[0], "/Events/onClientAfterBind.0403.a0b1.21.SER1|eth0");
    EXPECT_EQ(keys[1], "/Events/onClientAfterBind.0403.a0b1");
    EXPECT_EQ(keys[2], "/Events/onClientAfterBind.SER1|eth0");
    EXPECT_EQ(EventHooks::keys(HookEvent::BeforeBind, device, "S")[1], "/Events/onClientBeforeBind.0403.a0b1");
    EXPECT_EQ(EventHooks::keys(HookEvent::BeforeUnbind, device, "S")[2], "/Events/onClientBeforeUnbind.S");
    EXPECT_EQ(EventHooks::keys(HookEvent::AfterUnbind, device, "S")[0], "/Events/onClientAfterUnbind.0403.a0b1.21.S");
}

// A server's text with a "/" would make its keys name another setting, whose
// value would then run as a command; one with a line break would break the
// settings file's lines.
TEST_F(EventHooksTest, ServerPartWithASlashOrAControlCharacterNamesNoKey)
{
    const DeviceEvent device = makeDevice(1, 5, 1, 0x0403, 0xa0b1);
    for (const wxString part : {"x/../../Settings/ManualHubs", "../General/ClientId", "a/b", "/",
                                "x\n[Events]\nonClientAfterBind.0=id", "a\rb", "a\tb", "a\x1b[2Jb"})
    {
        SCOPED_TRACE(part.ToStdString());
        const auto keys = EventHooks::keys(HookEvent::BeforeBind, device, part);
        // An empty key stands for a form that cannot be used. The kind form holds no server text,
        // so it survives.
        EXPECT_EQ(keys[0], "");
        EXPECT_EQ(keys[1], "/Events/onClientBeforeBind.0403.a0b1");
        EXPECT_EQ(keys[2], "");
        // The commands are stored under the very names that plain joining would give. The empty
        // result therefore comes from the keys being rejected, not from missing settings.
        app.put("/Events/onClientBeforeBind.0403.a0b1.5." + part, "touch /tmp/owned");
        app.put("/Events/onClientBeforeBind." + part, "touch /tmp/owned");
        EXPECT_TRUE(hooks.commandsFor(HookEvent::BeforeBind, device, part).empty());
    }
}

TEST_F(EventHooksTest, BeforeBindRunsEveryExistingKeyOthersOnlyTheFirst)
{
    const DeviceEvent device = makeDevice(1, 5);
    for (HookEvent event : {HookEvent::BeforeBind, HookEvent::AfterBind, HookEvent::BeforeUnbind, HookEvent::AfterUnbind})
    {
        const auto keys = EventHooks::keys(event, device, "SER1");
        // The kind key in the middle is left out and is simply skipped. The full key counts as
        // found even though its command is empty, so for the other three events it hides the
        // server's command.
        app.put(keys[2], "server");
        app.put(keys[0], ""); // exists with an empty command
        const auto commands = hooks.commandsFor(event, device, "SER1");
        if (event == HookEvent::BeforeBind)
        {
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_EQ(commands[0].key, keys[0]);
            EXPECT_EQ(commands[0].command, "");
            EXPECT_EQ(commands[1].command, "server");
        }
        else
        {
            ASSERT_EQ(commands.size(), 1u) << EventHooks::eventName(event);
            EXPECT_EQ(commands[0].key, keys[0]);
        }
    }
    EXPECT_TRUE(hooks.commandsFor(HookEvent::AfterBind, makeDevice(1, 6, 1, 1, 1), "OTHER").empty());
}

TEST_F(EventHooksTest, SetConfigEntry)
{
    struct Case
    {
        const char* text;
        const char* key;
        const char* value; // nullptr: removed
    };
    app.put("/Events/onClientAfterUnbind.0403.6001", "old");
    // The text is split at the first "=", so "k=a=b" stores "a=b". A key starting with onClient,
    // in any case, is placed under /Events/, and others are kept as given. Only REMOVE in capitals
    // deletes; "remove" is stored as a command. The rows build on each other: the second deletes
    // what the first wrote.
    const Case cases[] = {
        {"onClientAfterUnbind.0403.6001=logger released", "/Events/onClientAfterUnbind.0403.6001", "logger released"},
        {"onClientAfterUnbind.0403.6001=REMOVE", "/Events/onClientAfterUnbind.0403.6001", nullptr},
        {"onClientAfterUnbind.0403.6001=remove", "/Events/onClientAfterUnbind.0403.6001", "remove"},
        {"oNcLiEnTx=y", "/Events/oNcLiEnTx", "y"},
        {"k=a=b", "k", "a=b"},
        {"/General/Something=1", "/General/Something", "1"},
    };
    for (const Case& c : cases)
    {
        hooks.handleSetConfigEntry(c.text);
        if (c.value)
        {
            EXPECT_EQ(app.get(c.key), c.value) << c.text;
        }
        else
        {
            EXPECT_FALSE(app.has(c.key)) << c.text;
        }
    }
    // One call for the whole table: deletion goes through the remover, and plain values do not.
    EXPECT_EQ(remover.calls, std::vector<wxString>{"entry /Events/onClientAfterUnbind.0403.6001"});

    const size_t writes = app.writes.size();
    hooks.handleSetConfigEntry("no equals sign");
    EXPECT_EQ(app.writes.size(), writes);
}

TEST(HookRunner, LogsTheRawWaitStatusOfTheShell)
{
    LogCapture log;
    HookRunner runner; // the real shell
    // The exit code sits in the second byte of a wait status, so "exit 3" is logged as 3 * 256 =
    // 768. The command after it still runs.
    runner.run({{"/Events/onClientAfterBind.S", "exit 3"}, {"/Events/onClientAfterBind.T", "true"}});
    ASSERT_TRUE(zvtest::pumpUntil([&] { return runner.idle(); }));
    EXPECT_TRUE(log.contains("Executed /Events/onClientAfterBind.S \"exit 3\" returned 768"));
    EXPECT_TRUE(log.contains("Executed /Events/onClientAfterBind.T \"true\" returned 0"));
}

TEST(HookRunner, ContinuationsRunInOrderOnTheMainThread)
{
    RecordingShell shell;
    HookRunner runner([&](const std::string& c) { return shell(c); });
    std::vector<int> order;
    const auto mainThread = std::this_thread::get_id();
    bool onMain = true;
    auto step = [&](int n) {
        return [&, n] {
            onMain = onMain && std::this_thread::get_id() == mainThread;
            order.push_back(n);
        };
    };
    runner.run({}, step(0)); // idle and nothing to run: at once
    EXPECT_EQ(order, std::vector<int>{0});
    runner.run({{"k", "first"}}, step(1));
    // This job has no command, yet it may not run at once like step 0, since it would overtake the
    // job in front of it.
    runner.run({}, step(2)); // behind the first job
    runner.run({{"k", "second"}}, step(3));
    // Only step 0 has run so far: the later steps need the main thread, which has not pumped
    // events since.
    EXPECT_EQ(order.size(), 1u);
    ASSERT_TRUE(zvtest::pumpUntil([&] { return runner.idle(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(shell.commands(), (std::vector<std::string>{"first", "second"}));
}

TEST(HookRunner, DestroyedRunnerDropsItsContinuations)
{
    bool ran = false;
    {
        HookRunner runner([](const std::string&) { return 0; });
        runner.run({{"k", "c"}}, [&] { ran = true; });
    }
    // Pumped after the runner is gone, so that a continuation still waiting in the event queue
    // would get its chance to run and be noticed.
    zvtest::pumpIdle();
    EXPECT_FALSE(ran);
}

TEST(HookRunner, CommandTextReachesTheShellAsBytes)
{
    EXPECT_EQ(HookRunner::commandBytes("logger ok"), "logger ok");
    // The two bytes c3 a9 are one accented letter in UTF-8. They must come out unchanged, or a
    // command naming such a file would miss it.
    EXPECT_EQ(HookRunner::commandBytes(wxString::FromUTF8("echo \xc3\xa9t\xc3\xa9")), "echo \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(HookRunner::commandBytes(""), "");
}

} // namespace
