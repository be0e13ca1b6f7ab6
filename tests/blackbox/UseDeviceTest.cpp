// Using a server's device end to end: `zvclient -t USE` and STOP USING
// against a scripted server, the device reaching the (fake) kernel, refused
// binds, device passwords, auto-use rules and the before-bind hook.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "tests/blackbox/ApiHubClient.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/fakekernel/KernelPort.h"

namespace {

using zvtest::ApiHubClient;
using zvtest::ControlReply;

std::string text(const zvts::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(UseDevice, UseAnswersOkOnceInUseAndStopUsingOnceFree)
{
    ApiHubClient hub;
    ASSERT_TRUE(hub.start());

    const ControlReply used = hub.run("USE,testhub.7");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK");
    EXPECT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
    // The bound device reaches the kernel through vhci_hcd.
    std::shared_ptr<fakekernel::KernelPort> port = hub.client().vhci()->waitForAttach();
    ASSERT_TRUE(port) << hub.client().log();
    ControlReply list = hub.run("LIST");
    EXPECT_NE(list.text.find("   --> Widget (testhub.7) (In-use by you)\n"), std::string::npos) << list.text;

    const ControlReply stopped = hub.run("STOP USING,testhub.7");
    EXPECT_EQ(stopped.code, 0) << stopped;
    EXPECT_EQ(stopped.text, "OK");
    EXPECT_TRUE(hub.waitForMessage(zvts::kStopUsingDevice, 7));
    EXPECT_TRUE(hub.client().vhci()->waitForDetach(port->port())) << hub.client().log();
    list = hub.run("LIST");
    EXPECT_NE(list.text.find("   --> Widget (testhub.7) \n"), std::string::npos) << list.text;
    EXPECT_TRUE(hub.client().vhci()->errors().empty());
}

TEST(UseDevice, RefusedBindAnswersTheMatchingFailure)
{
    struct Case
    {
        uint32_t address;
        int32_t status; // the server's bind status
        const char* reply;
        const char* logged; // what the application tells the user, if anything
    };
    const Case cases[] = {
        {1, -1, "FAILED: Error", "There was a error using this device."},
        {2, -4, "FAILED: Unauthorized", "You are not authorized to access this device."},
        {3, -9, "FAILED: Already in use", nullptr},
        // A password is needed: no failure text, and no report that the
        // device is in use either, so the caller's wait runs out.
        {4, -7, "FAILED: API Timeout 3 sec", nullptr},
    };
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.devices.clear();
    for (const Case& c : cases)
    {
        setup.script.devices.push_back(zvts::freeDevice(c.address));
        setup.script.bindStatusByAddress[c.address] = c.status;
    }
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        const ControlReply reply = hub.run("USE,testhub." + std::to_string(c.address));
        EXPECT_EQ(reply.code, 1) << reply;
        EXPECT_EQ(reply.text, c.reply);
        EXPECT_EQ(hub.countMessages(zvts::kUseDevice, c.address), 1u);
        if (c.logged)
        {
            EXPECT_TRUE(hub.client().waitForLog(c.logged)) << hub.client().log();
        }
    }
    EXPECT_EQ(hub.client().vhci()->attachedCount(), 0u);
    const ControlReply list = hub.run("LIST");
    EXPECT_EQ(list.text.find("In-use"), std::string::npos) << list.text;
}

TEST(UseDevice, UseWithPasswordSendsItsDigestAndNeverLogsIt)
{
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.answerPassword = true;
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());

    const ControlReply used = hub.run("USE,testhub.7,secret");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK");
    zvts::Message message;
    ASSERT_TRUE(hub.waitForMessage(zvtest::kDevicePasswordMsg, 7, &message));
    // The MD5 digest of "secret" in lower-case hexadecimal, nothing after it.
    EXPECT_EQ(text(message.payload), "5ebe2294ecd0e0f08eab7690d2a6ee69");
    // The password message is the use request: no plain one is sent.
    EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 7), 0u);
    EXPECT_TRUE(hub.client().vhci()->waitForAttach()) << hub.client().log();
    EXPECT_EQ(hub.run("STOP USING,testhub.7").text, "OK");

    // The same through standard input, which keeps the password out of the
    // process list; the text before a backslash follows the digest.
    std::string out;
    EXPECT_EQ(zvtest::runProgram({zvtest::clientBinary(), "-t", "-"}, &out, nullptr, "USE,testhub.7,top\\secret\n"),
              0)
        << out;
    EXPECT_EQ(out, "OK\n");
    ASSERT_TRUE(hub.server().log().waitFor([](const std::vector<zvts::MessageLog::Entry>& entries) {
        size_t count = 0;
        for (const auto& entry : entries)
            count += entry.message.type == zvtest::kDevicePasswordMsg;
        return count == 2;
    }));
    for (const auto& entry : hub.server().log().messages())
        if (entry.message.type == zvtest::kDevicePasswordMsg)
            message = entry.message;
    EXPECT_EQ(text(message.payload), "5ebe2294ecd0e0f08eab7690d2a6ee69top");

    EXPECT_EQ(hub.client().log().find("secret"), std::string::npos) << hub.client().log();
    EXPECT_EQ(hub.client().configText().find("secret"), std::string::npos);
}

TEST(UseDevice, SavedPasswordIsSentWhenTheServerAsksForOne)
{
    const std::string password = "Hunter2!x";
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    // The device needs its password: a plain use request is refused with
    // "password required", the password message binds it.
    setup.script.bindStatusByAddress[7] = -7;
    setup.script.answerPassword = true;
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());

    // Announce the password for saving; it is saved once a bind with it
    // succeeded.
    EXPECT_EQ(hub.run("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"7\" connectionId=\"1\" string=\"" +
                      password + "\"/>")
                  .text,
              "OK");
    EXPECT_EQ(hub.run("USE,testhub.7," + password).text, "OK");
    EXPECT_EQ(hub.run("STOP USING,testhub.7").text, "OK");

    // A plain use now: the refusal brings the saved password along.
    const ControlReply used = hub.run("USE,testhub.7");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK");
    EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 7), 1u);
    EXPECT_EQ(hub.countMessages(zvtest::kDevicePasswordMsg, 7), 2u);
    EXPECT_TRUE(hub.client().waitForLog("Sending presaved password for device 7 on connection 1"));

    // Kept in a file only its owner can read, never in the configuration
    // or the log.
    struct stat info{};
    ASSERT_EQ(stat((hub.client().configPath() + ".passwords").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(hub.client().configText().find(password), std::string::npos) << hub.client().configText();
    EXPECT_EQ(hub.client().log().find(password), std::string::npos) << hub.client().log();
}

TEST(UseDevice, AutoUseRuleUsesTheDeviceOnceTheServerReportsItFree)
{
    struct Rule
    {
        const char* key;
        const char* autoUse; // as the client state document names it
    };
    // Ids in decimal, the product id (0x5678) before the vendor id (0x1234).
    const Rule rules[] = {
        {"/AutoShare/All", "all"},
        {"/AutoShare/TS-0001", "server"},
        {"/AutoShare/TS-0001.22136.4660.7", "devicePort"},
        {"/AutoShare/TS-0001.22136.4660", "device"},
        {"/AutoShare/TS-0001.7", "port"},
    };
    const std::array<uint8_t, 16> otherClient{{0xEE, 0xEE, 0xEE, 0xEE}};
    for (const Rule& rule : rules)
    {
        SCOPED_TRACE(rule.key);
        ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
        // At first someone else has the device.
        setup.script.devices = {zvts::inUseBy(zvts::freeDevice(7), otherClient, "bob (bob)")};
        setup.script.bindStatusByAddress[99] = -1;
        setup.settings[rule.key] = "1";
        ApiHubClient hub(setup);
        ASSERT_TRUE(hub.start());
        // The client's name as its server reports it, its parentheses
        // written out.
        EXPECT_NE(hub.run("LIST").text.find("  *--> Widget (testhub.7) (In-use by:bob \\x28bob\\x29 at 127.0.0.1)\n"),
                  std::string::npos)
            << hub.run("LIST");

        // A request posted now reaches the server after any use request the
        // report of the device in use might (wrongly) have started.
        EXPECT_EQ(hub.run("EVT,<QualifiedAddressPayload eventId=\"16\" address=\"99\" connectionId=\"1\"/>").text,
                  "OK");
        ASSERT_TRUE(hub.waitForMessage(zvts::kUseDevice, 99));
        EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 7), 0u);

        hub.report(zvts::freeDevice(7));
        EXPECT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
        EXPECT_TRUE(hub.client().vhci()->waitForAttach()) << hub.client().log();
        EXPECT_TRUE(hub.waitForReply("LIST", [](const ControlReply& r) {
            return r.text.find("  *--> Widget (testhub.7) (In-use by you)\n") != std::string::npos;
        })) << hub.run("LIST");
        const std::string state = hub.run("GET CLIENT STATE").text;
        EXPECT_NE(state.find(std::string("autoUse=\"") + rule.autoUse + "\""), std::string::npos) << state;
        EXPECT_EQ(hub.countMessages(zvts::kUseDevice, 7), 1u);
    }
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UseDevice, HooksRunAroundUseAndOneThatCallsTheProgramDoesNotHangIt)
{
    const std::string trail = "/tmp/zvbb/hooks.txt";
    const std::string listed = "/tmp/zvbb/hook-list.txt";
    const std::string listHook = zvtest::clientBinary() + " -t LIST > " + listed + "; echo before-device >> " + trail;
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.settings["/Events/onClientBeforeBind.1234.5678"] = listHook;
    setup.settings["/Events/onClientBeforeBind.TS-0001"] = "echo before-server >> " + trail;
    // Only the most specific existing key of the other three events runs.
    setup.settings["/Events/onClientAfterBind.1234.5678.7.TS-0001"] = "echo after-bind >> " + trail;
    setup.settings["/Events/onClientAfterBind.TS-0001"] = "echo after-bind-server >> " + trail;
    setup.settings["/Events/onClientBeforeUnbind.TS-0001"] = "echo before-unbind >> " + trail;
    setup.settings["/Events/onClientAfterUnbind.1234.5678"] = "echo after-unbind; exit 3";
    ApiHubClient hub(setup);
    ASSERT_TRUE(hub.start());

    // The hook asks the program for LIST while the use waits for it; the
    // answer still comes within the 3 seconds of the request.
    const ControlReply used = hub.run("USE,testhub.7");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK") << hub.client().log();
    EXPECT_TRUE(zvtest::waitUntil([&] { return readText(trail) == "before-device\nbefore-server\nafter-bind\n"; }))
        << readText(trail);
    // It ran before the use request: the device was still free.
    EXPECT_NE(readText(listed).find("   --> Widget (testhub.7) \n"), std::string::npos) << readText(listed);
    EXPECT_TRUE(hub.client().waitForLog("Executed /Events/onClientBeforeBind.1234.5678 \"" + listHook +
                                        "\" returned 0"))
        << hub.client().log();

    EXPECT_EQ(hub.run("STOP USING,testhub.7").text, "OK");
    EXPECT_TRUE(zvtest::waitUntil(
        [&] { return readText(trail) == "before-device\nbefore-server\nafter-bind\nbefore-unbind\n"; }))
        << readText(trail);
    // The wait status of the shell: exit code 3 shows as 768.
    EXPECT_TRUE(hub.client().waitForLog(
        "Executed /Events/onClientAfterUnbind.1234.5678 \"echo after-unbind; exit 3\" returned 768"))
        << hub.client().log();
    EXPECT_EQ(hub.run("VERSION").text, "6.0.2");
}

TEST(UseDevice, HookSetByCustomEventGetsAServerSerialWithBlanksAsOneArgument)
{
    const std::string script = "/tmp/zvbb/args.sh";
    const std::string seen = "/tmp/zvbb/args.txt";
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.hubInfo.serverSerial = "Lab Hub 1";
    ApiHubClient hub(setup);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$#:$1\" > " << seen << "\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_TRUE(hub.start());

    const ControlReply set =
        hub.run("CUSTOM EVENT,testhub.7,onClientAfterBind.$SERVER_SERIAL$=" + script + " $SERVER_SERIAL$");
    EXPECT_EQ(set.code, 0) << set;
    EXPECT_TRUE(hub.waitForReply("CONFIG_READ_STRING,/Events/onClientAfterBind.Lab Hub 1", [&](const ControlReply& r) {
        return r.text == script + " 'Lab Hub 1'";
    })) << hub.client().configText();
    EXPECT_EQ(hub.run("USE,testhub.7").text, "OK");
    EXPECT_TRUE(zvtest::waitUntil([&] { return readText(seen) == "1:Lab Hub 1\n"; })) << readText(seen)
                                                                                      << hub.client().log();
}

} // namespace

namespace {

// A device that another client uses.
zvts::DeviceInfoFields usedElsewhere(uint32_t address)
{
    std::array<uint8_t, 16> other{};
    other.fill(0xAB);
    return zvts::inUseBy(zvts::freeDevice(address), other, "someone (else)");
}

} // namespace

// The ways a device of the user's own server comes to be used, each ending
// attached: the client acts on every answer to a request it made, however
// the server's answers come.
TEST(UseDevice, EveryRoadToAUseOfTheUsersOwnServerStillAttaches)
{
    struct Row
    {
        const char* what;
        // Script changes, then the handler of UseDevice (none: the script's grant).
        std::function<void(ApiHubClient::Setup&)> setup;
        std::function<void(zvts::Session&, const zvts::Message&, int count)> onUse;
        // What the user does once the client is up.
        std::function<void(ApiHubClient&)> act;
    };
    auto grant = [](zvts::Session& s, uint32_t address) { s.send(zvts::bindAckMessage(address, 1, 65558)); };
    const Row rows[] = {
        {"use, grant", nullptr, nullptr, [](ApiHubClient& hub) { EXPECT_EQ(hub.run("USE,testhub.7").text, "OK"); }},
        {"use, pending, the later grant",
         [](ApiHubClient::Setup& s) { s.script.devices = {usedElsewhere(7)}; },
         [grant](zvts::Session& s, const zvts::Message& m, int) {
             s.send(zvts::bindAckMessage(m.address, -6, 4));
             grant(s, m.address);
         },
         [](ApiHubClient& hub) { hub.run("USE,testhub.7"); }},
        {"use, pending, asked again once the device is free, grant",
         [](ApiHubClient::Setup& s) { s.script.devices = {usedElsewhere(7)}; },
         [grant](zvts::Session& s, const zvts::Message& m, int count) {
             if (count == 1)
             {
                 s.send(zvts::bindAckMessage(m.address, -6, 4));
                 s.send(zvts::deviceInfoMessage(zvts::freeDevice(m.address)));
             }
             else
             {
                 grant(s, m.address);
             }
         },
         [](ApiHubClient& hub) { hub.run("USE,testhub.7"); }},
        {"use with a password",
         [](ApiHubClient::Setup& s) {
             s.script.bindStatusByAddress[7] = -7;
             s.script.answerPassword = true;
         },
         nullptr, [](ApiHubClient& hub) { EXPECT_EQ(hub.run("USE,testhub.7,pw").text, "OK"); }},
        {"use, password required, the saved password, grant",
         [](ApiHubClient::Setup& s) {
             s.script.bindStatusByAddress[7] = -7;
             s.script.answerPassword = true;
         },
         nullptr,
         [](ApiHubClient& hub) {
             EXPECT_EQ(hub.run("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"7\" connectionId=\"1\" "
                               "string=\"pw\"/>")
                           .text,
                       "OK");
             EXPECT_EQ(hub.run("USE,testhub.7,pw").text, "OK");
             const std::shared_ptr<fakekernel::KernelPort> first = hub.client().vhci()->waitForAttach();
             ASSERT_TRUE(first);
             EXPECT_EQ(hub.run("STOP USING,testhub.7").text, "OK");
             ASSERT_TRUE(hub.client().vhci()->waitForDetach(first->port()));
             EXPECT_EQ(hub.run("USE,testhub.7").text, "OK");
             EXPECT_EQ(hub.countMessages(zvtest::kDevicePasswordMsg, 7), 2u);
         }},
        {"an auto-use rule and its retry",
         [](ApiHubClient::Setup& s) {
             s.settings["/AutoShare/All"] = "1";
             s.settings["/General/RetryAutoUseDelaySec"] = "1";
         },
         [grant](zvts::Session& s, const zvts::Message& m, int count) {
             if (count == 1)
                 s.send(zvts::bindAckMessage(m.address, -1, 4));
             else
                 grant(s, m.address);
         },
         nullptr},
        {"the server asks the client to use its device", nullptr, nullptr,
         [](ApiHubClient& hub) {
             auto session = hub.server().session(0);
             ASSERT_TRUE(session);
             session->send(zvts::makeMessage(67, {}, 7));
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
        if (row.setup)
            row.setup(setup);
        ApiHubClient hub(setup);
        if (row.onUse)
        {
            auto count = std::make_shared<std::atomic<int>>(0);
            auto onUse = row.onUse;
            hub.server().setHandler(zvts::kUseDevice, [count, onUse](zvts::Session& s, const zvts::Message& m) {
                onUse(s, m, ++*count);
            });
        }
        ASSERT_TRUE(hub.start());
        if (row.act)
            row.act(hub);
        EXPECT_TRUE(hub.client().vhci()->waitForAttach()) << hub.client().log();
        EXPECT_EQ(hub.client().vhci()->attachedCount(), 1u);
        EXPECT_EQ(hub.client().log().find("unasked"), std::string::npos) << hub.client().log();
    }
}

// Stopping a use the server left pending: the stop reaches the server, and
// a grant that comes after it answers nothing the client still wants, so
// the device goes back instead of reaching the kernel.
TEST(UseDevice, StopUsingWhileABindIsPendingKeepsTheLaterGrantOut)
{
    ApiHubClient::Setup setup = ApiHubClient::defaultSetup();
    setup.script.devices = {usedElsewhere(7)};
    ApiHubClient hub(setup);
    hub.server().setHandler(zvts::kUseDevice, [](zvts::Session& s, const zvts::Message& m) {
        s.send(zvts::bindAckMessage(m.address, -6, 4));
    });
    hub.server().setHandler(zvts::kStopUsingDevice, [](zvts::Session&, const zvts::Message&) {});
    ASSERT_TRUE(hub.start());
    hub.run("USE,testhub.7"); // pending: the caller's wait runs out
    ASSERT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
    hub.run("STOP USING,testhub.7");
    ASSERT_TRUE(hub.waitForMessage(zvts::kStopUsingDevice, 7));
    hub.server().session(0)->send(zvts::bindAckMessage(7, 1, 65558));
    EXPECT_TRUE(hub.client().waitForLog("the server bound device 7 to this client unasked; not attached, given back"));
    EXPECT_TRUE(zvtest::waitUntil([&] { return hub.countMessages(zvts::kStopUsingDevice, 7) == 2; }));
    EXPECT_EQ(hub.client().vhci()->attachedCount(), 0u);
}
