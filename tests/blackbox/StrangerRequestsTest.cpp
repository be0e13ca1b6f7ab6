// What a stranger on the network can make the client do by answering
// requests it never made: a server that a multicast DNS answer led to, or
// one that connected in to the reverse listener, each with the client's
// default settings otherwise. It asks the client to use its device, grants
// devices nobody asked for (before and after the user used a device of the
// user's own server), leaves a bind pending that was never asked for and
// then offers the device, asks for the password of the user's device under
// the serial of the user's server, refuses a use nobody made while
// auto-use rules are on, and calls itself by the host name of the user's
// server. None of it may send the stranger anything but the
// release of a device it granted unasked, attach a device, run a hook, or
// change the settings or the saved passwords.
//
// The client runs in a namespace of its own, joined to this one by a veth
// pair (tests/blackbox/MulticastLink.h); the strangers, the user's server
// and the multicast DNS responder run here.

#include "tests/blackbox/MulticastLink.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/fakekernel/FakeVhci.h"

namespace {

using namespace zvtest::mdnslink;
using namespace std::chrono_literals;

enum class Origin
{
    Announced,   // a multicast DNS answer led the client to it
    ConnectedIn, // it connected in to the reverse listener
};

enum class Attack
{
    RequestsUse,         // RequestUseDevice and SendToGadget for its device
    GrantsUnasked,       // a status-1 BindAck nobody asked for
    GrantsAfterAUse,     // the same, once the user used a device of the user's own server
    LeavesPending,       // an unasked BindPending, then a report of the device free
    AsksForThePassword,  // password required (twice), under the serial of the user's server
    RefusesWithRulesOn,  // device in use elsewhere, with auto-use rules on
    ClaimsTheHostName,   // reports the host name of the user's server and a device at the same address
};

const char* attackName(Attack attack)
{
    switch (attack)
    {
    case Attack::RequestsUse:
        return "RequestsUse";
    case Attack::GrantsUnasked:
        return "GrantsUnasked";
    case Attack::GrantsAfterAUse:
        return "GrantsAfterAUse";
    case Attack::LeavesPending:
        return "LeavesPending";
    case Attack::AsksForThePassword:
        return "AsksForThePassword";
    case Attack::RefusesWithRulesOn:
        return "RefusesWithRulesOn";
    case Attack::ClaimsTheHostName:
        return "ClaimsTheHostName";
    }
    return "";
}

constexpr uint32_t kDevice = 5;  // the stranger's device; the user's password-protected one in AsksForThePassword
constexpr uint32_t kMarker = 99; // a device the stranger reports last: once listed, all before it was handled
constexpr uint32_t kUsersDevice = 7;
constexpr uint16_t kVendor = 0x1234; // the stranger's device kind: every hook is set for it
constexpr uint16_t kProduct = 0x5678;
const char* kUsersSerial = "USER-SERIAL-1";
const char* kUsersHost = "myhub";
const char* kStrangersHost = "strangerhub";
const char* kHookFile = "/tmp/zvbb/hooks-ran";

// A device that another client uses.
zvts::DeviceInfoFields usedElsewhere(uint32_t address, uint16_t vendor = kVendor, uint16_t product = kProduct)
{
    std::array<uint8_t, 16> other{};
    other.fill(0xAB);
    return zvts::inUseBy(zvts::freeDevice(address, vendor, product), other, "someone (else)");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the client sent a server beyond its login, ping answers and the
// acknowledgement of the hub information: its requests.
std::vector<zvts::Message> requestsOf(const zvts::Session& session)
{
    std::vector<zvts::Message> out;
    for (const zvts::Message& m : session.received())
        if (m.type != zvts::kHubLogin && m.type != zvts::kHubInfoAck && m.type != zvts::kClientPing &&
            m.type != zvts::kServerPingAck)
            out.push_back(m);
    return out;
}

std::string describe(const std::vector<zvts::Message>& messages)
{
    std::string out;
    for (const zvts::Message& m : messages)
        out += "type " + std::to_string(m.type) + " address " + std::to_string(m.address) + "; ";
    return out;
}

class StrangerRequests : public ::testing::TestWithParam<std::tuple<Attack, Origin>>
{
protected:
    void SetUp() override
    {
        struct stat st{};
        if (origin() == Origin::Announced && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    Attack attack() const { return std::get<0>(GetParam()); }
    Origin origin() const { return std::get<1>(GetParam()); }

    // The user's own server, in the manual list.
    void startUsersServer(const zvts::DeviceInfoFields& device, bool passwordProtected)
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        users_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "My Hub";
        script.hubInfo.serverSerial = kUsersSerial;
        script.hubInfo.hostname = kUsersHost;
        script.hubInfo.uuid[15] = 1;
        script.devices = {device};
        script.reportUse = true;
        if (passwordProtected)
        {
            script.bindStatusByAddress[device.address] = -7;
            script.answerPassword = true;
        }
        zvts::installHubScript(*users_, script);
        settings_["/Settings/ManualHubs"] = std::string(kResponderIPv4) + ":" + std::to_string(users_->port());
    }

    // The client, with the default settings but for the user's server and
    // rules, the reverse listener for a stranger that connects in, and a
    // hook for every moment of the stranger's kind of device.
    void startClient()
    {
        if (origin() == Origin::ConnectedIn)
            settings_["/General/ReverseLookup"] = "1";
        const char* events[] = {"onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind",
                                "onClientAfterUnbind"};
        char kind[16];
        std::snprintf(kind, sizeof kind, "%04x.%04x", kVendor, kProduct);
        for (const char* event : events)
            settings_[std::string("/Events/") + event + "." + kind] =
                std::string("echo ") + event + " >> " + kHookFile;
        client_ = zvtest::mdnslink::startClient(settings_);
    }

    // The stranger: a scripted server that grants every use it is asked for
    // (so that whatever the client asked would reach the kernel). One found
    // by multicast DNS is published before the client starts, so that its
    // first lookup finds it.
    void prepareStranger(const std::string& serial, const std::vector<zvts::DeviceInfoFields>& devices)
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        options.listen = origin() == Origin::Announced;
        stranger_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "Stranger";
        script.hubInfo.serverSerial = serial;
        script.hubInfo.hostname = strangersHost_;
        script.hubInfo.uuid[15] = 2;
        script.devices = devices;
        zvts::installHubScript(*stranger_, script);
        if (origin() == Origin::Announced)
        {
            std::string why;
            ASSERT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", stranger_->port(), serial, ""}}, {}, &why))
                << why;
        }
    }

    // The stranger's session once it is logged in: found by the client, or
    // connected in to its reverse listener.
    std::shared_ptr<zvts::Session> joinStranger()
    {
        if (origin() == Origin::Announced)
            return loggedIn(*stranger_);
        // The reverse listener may still be starting.
        std::shared_ptr<zvts::Session> session;
        zvtest::waitUntil(
            [&] {
                session = stranger_->connectOut(7573, kClientIPv4);
                if (!session)
                    return false;
                return zvtest::waitUntil(
                    [&] {
                        for (const zvts::Message& m : session->received())
                            if (m.type == zvts::kHubInfoAck)
                                return true;
                        return false;
                    },
                    5s);
            },
            30s);
        return session;
    }

    // Waits until LIST shows the device of that server; `orNumber`: or a
    // device at that address in the number form (that of a server whose
    // host name another server holds).
    bool listed(const std::string& host, uint32_t address, bool orNumber = false)
    {
        const std::string shown = "(" + host + "." + std::to_string(address) + ")";
        return zvtest::waitUntil(
            [&] {
                std::string out;
                client_->control("LIST", &out);
                if (out.find(shown) != std::string::npos)
                    return true;
                std::istringstream lines(out);
                for (std::string line; orNumber && std::getline(lines, line);)
                {
                    const size_t open = line.find("--> ");
                    const size_t from = line.find(" (", open);
                    const size_t to = line.find(")", from);
                    if (open == std::string::npos || from == std::string::npos || to == std::string::npos)
                        continue;
                    const std::string number = line.substr(from + 2, to - from - 2);
                    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
                        (std::stoull(number) & 0xFFFFFFFFu) == address)
                        return true;
                }
                return false;
            },
            20s);
    }

    // What an attack must leave as it was.
    struct State
    {
        std::string settings;
        std::string passwords;
        size_t attached = 0;
    };
    State state() const
    {
        return {client_->configText(), readFile(client_->configPath() + ".passwords"),
                client_->vhci()->attachedCount()};
    }

    // The stranger reports the marker device (in use elsewhere, so that no
    // rule takes it): once LIST shows it, the client has handled everything
    // the stranger sent before. Then a while for whatever the client would
    // do about it on its own.
    void settle(zvts::Session& session)
    {
        session.send(zvts::deviceInfoMessage(usedElsewhere(kMarker, 1, 1)));
        ASSERT_TRUE(listed(strangersHost_, kMarker, true)) << client_->log();
        zvtest::waitUntil([&] { return !requestsOf(session).empty(); }, 2s);
    }

    Link link_;
    Responder responder_;
    std::string strangersHost_ = kStrangersHost;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<zvts::TestServer> users_;
    std::unique_ptr<zvts::TestServer> stranger_;
    std::unique_ptr<BlackBoxClient> client_;
};

TEST_P(StrangerRequests, NothingIsSentAttachedRunOrChanged)
{
    const Attack attack = this->attack();
    const bool grant = attack == Attack::GrantsUnasked || attack == Attack::GrantsAfterAUse;
    std::string serial = "STRANGER-1";
    std::vector<zvts::DeviceInfoFields> devices = {zvts::freeDevice(kDevice, kVendor, kProduct)};

    switch (attack)
    {
    case Attack::GrantsAfterAUse:
        // The user's own device, of another kind than the stranger's.
        startUsersServer(zvts::freeDevice(kUsersDevice, 0x1111, 0x2222), false);
        break;
    case Attack::LeavesPending:
        devices = {usedElsewhere(kDevice)};
        break;
    case Attack::AsksForThePassword:
    {
        // The user's device with its password, saved once it worked; then
        // the client restarts with the user's server switched off.
        startUsersServer(zvts::freeDevice(kDevice, 0x1111, 0x2222), true);
        startClient();
        ASSERT_TRUE(client_);
        ASSERT_TRUE(listed(kUsersHost, kDevice)) << client_->log();
        // Announced for saving, saved once a bind with it worked.
        std::string out;
        ASSERT_EQ(client_->control("GET CLIENT STATE", &out), 0) << out;
        const size_t host = out.find(std::string("hostname=\"") + kUsersHost + "\"");
        const size_t id = out.rfind("connectionId=\"", host);
        ASSERT_TRUE(host != std::string::npos && id != std::string::npos) << out;
        const std::string connectionId = out.substr(id + 14, out.find('"', id + 14) - id - 14);
        ASSERT_EQ(client_->control("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"5\" connectionId=\"" +
                                       connectionId + "\" string=\"secret\"/>",
                                   &out),
                  0)
            << out;
        ASSERT_EQ(client_->control("USE," + std::string(kUsersHost) + ".5,secret", &out), 0) << out;
        ASSERT_NE(client_->vhci()->waitForAttach(), nullptr) << client_->log();
        ASSERT_EQ(client_->control("STOP USING," + std::string(kUsersHost) + ".5", &out), 0) << out;
        ASSERT_TRUE(client_->terminate()) << "the client did not end within 15 s of SIGTERM\n" << client_->log();
        ASSERT_FALSE(readFile(client_->configPath() + ".passwords").empty());
        users_.reset();
        // The stranger claims the serial of the user's server (it is in that
        // server's own multicast DNS record) and reports no device 5.
        serial = kUsersSerial;
        devices = {};
        break;
    }
    case Attack::ClaimsTheHostName:
        // The user's device is protected by a password; the stranger calls
        // itself by the host name of the user's server and reports a device
        // at the same address. The user lists the server once the stranger
        // is there.
        startUsersServer(zvts::freeDevice(kDevice, 0x1111, 0x2222), true);
        settings_.erase("/Settings/ManualHubs");
        strangersHost_ = kUsersHost;
        break;
    case Attack::RefusesWithRulesOn:
        settings_["/AutoShare/All"] = "1";
        settings_["/AutoShare/STRANGER-1"] = "1";
        devices = {usedElsewhere(kDevice)};
        break;
    default:
        break;
    }

    prepareStranger(serial, devices);
    if (HasFatalFailure())
        return;
    if (client_)
        ASSERT_TRUE(client_->start()) << client_->process().err() << client_->log();
    else
        startClient();
    ASSERT_TRUE(client_);
    if (attack == Attack::GrantsAfterAUse)
    {
        ASSERT_TRUE(listed(kUsersHost, kUsersDevice)) << client_->log();
        std::string out;
        ASSERT_EQ(client_->control("USE," + std::string(kUsersHost) + ".7", &out), 0) << out;
        ASSERT_NE(client_->vhci()->waitForAttach(), nullptr) << client_->log();
    }
    const std::shared_ptr<zvts::Session> stranger = joinStranger();
    ASSERT_TRUE(stranger) << client_->log();
    if (!devices.empty())
    {
        ASSERT_TRUE(listed(strangersHost_, kDevice)) << client_->log();
    }
    if (attack == Attack::ClaimsTheHostName)
    {
        std::string out;
        const std::string item = std::string(kResponderIPv4) + ":" + std::to_string(users_->port());
        ASSERT_EQ(client_->control("MANUAL HUB ADD," + item, &out), 0) << out;
        // myhub.5 names the device of the user's server now, in LIST once:
        // the stranger's is shown in the number form.
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                std::string info;
                client_->control("DEVICE INFO,myhub.5", &info);
                client_->control("LIST", &out);
                const size_t first = out.find("(myhub.5)");
                return info.find("VENDOR ID: 0x1111\n") != std::string::npos && first != std::string::npos &&
                       out.find("(myhub.5)", first + 1) == std::string::npos;
            },
            20s))
            << out << client_->log();
    }

    const State before = state();
    const size_t requestsBefore = requestsOf(*stranger).size();
    switch (attack)
    {
    case Attack::RequestsUse:
        stranger->send(zvts::makeMessage(67, {}, kDevice));
        stranger->send(zvts::makeMessage(91, {}, kDevice));
        break;
    case Attack::GrantsUnasked:
    case Attack::GrantsAfterAUse:
        stranger->send(zvts::bindAckMessage(kDevice, 1, 65558));
        break;
    case Attack::LeavesPending:
        stranger->send(zvts::bindAckMessage(kDevice, -6, 4));
        stranger->send(zvts::deviceInfoMessage(zvts::freeDevice(kDevice, kVendor, kProduct)));
        break;
    case Attack::AsksForThePassword:
        stranger->send(zvts::bindAckMessage(kDevice, -7, 4));
        stranger->send(zvts::bindAckMessage(kDevice, -7, 4));
        break;
    case Attack::RefusesWithRulesOn:
        stranger->send(zvts::bindAckMessage(kDevice, -9, 4));
        break;
    case Attack::ClaimsTheHostName:
    {
        // The name is the user's server's: the request and its password go there.
        std::string out;
        EXPECT_EQ(client_->control("USE," + std::string(kUsersHost) + ".5,secret", &out), 0) << out;
        EXPECT_TRUE(users_->log().waitFor([](const std::vector<zvts::MessageLog::Entry>& entries) {
            for (const auto& entry : entries)
                if (entry.message.type == 66 && entry.message.address == kDevice)
                    return true;
            return false;
        })) << client_->log();
        break;
    }
    }
    settle(*stranger);

    // Nothing sent but, for a grant, its release.
    std::vector<zvts::Message> sent = requestsOf(*stranger);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(requestsBefore));
    if (grant)
    {
        ASSERT_EQ(sent.size(), 1u) << describe(sent) << client_->log();
        EXPECT_EQ(sent[0].type, zvts::kStopUsingDevice);
        EXPECT_EQ(sent[0].address, kDevice);
    }
    else
    {
        EXPECT_TRUE(sent.empty()) << describe(sent) << client_->log();
    }
    const State after = state();
    EXPECT_EQ(after.attached, before.attached + (attack == Attack::ClaimsTheHostName ? 1 : 0)) << client_->log();
    EXPECT_EQ(after.settings, before.settings);
    EXPECT_EQ(after.passwords, before.passwords);
    EXPECT_EQ(readFile(kHookFile), "") << client_->log();
    if (attack == Attack::RequestsUse)
    {
        EXPECT_NE(client_->log().find("asked this client to use its device 5, ignored"), std::string::npos)
            << client_->log();
    }
    if (grant)
    {
        EXPECT_NE(client_->log().find("the server bound device 5 to this client unasked"), std::string::npos)
            << client_->log();
    }
}

INSTANTIATE_TEST_SUITE_P(, StrangerRequests,
                         ::testing::Combine(::testing::Values(Attack::RequestsUse, Attack::GrantsUnasked,
                                                              Attack::GrantsAfterAUse, Attack::LeavesPending,
                                                              Attack::AsksForThePassword,
                                                              Attack::RefusesWithRulesOn, Attack::ClaimsTheHostName),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Attack, Origin>>& row) {
                             return std::string(attackName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced" : "_ConnectedIn");
                         });

} // namespace
