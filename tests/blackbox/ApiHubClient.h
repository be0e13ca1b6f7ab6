#pragma once

// The real program connected to one scripted test server: the server runs
// on 127.0.0.1 at a free port, the client finds it through its manual
// server list, and tests talk to the client with `zvclient -t` and watch
// what reaches the server and the fake vhci_hcd.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/BlackBoxClient.h"
#include "tests/support/WrittenOut.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

namespace zvtest {

// Message types the tests look for at the server.
constexpr uint8_t kSetDeviceNicknameMsg = 42;
constexpr uint8_t kCustomDeviceEventMsg = 47;
constexpr uint8_t kDevicePasswordMsg = 66;

// What one `zvclient -t` run gave: its exit code and its reply without the
// line feed the control client prints after it.
struct ControlReply
{
    int code = -1;
    std::string text;
};

inline std::ostream& operator<<(std::ostream& out, const ControlReply& reply)
{
    return out << "exit " << reply.code << ": \"" << reply.text << "\"";
}

class ApiHubClient
{
public:
    struct Setup
    {
        zvts::HubScript script;
        // Extra settings of the client's configuration file.
        std::map<std::string, std::string> settings;
    };

    // The devices every test offers unless it says otherwise: one free
    // device at address 7.
    static Setup defaultSetup()
    {
        Setup setup;
        setup.script.devices = {zvts::freeDevice(7)};
        setup.script.reportUse = true;
        return setup;
    }

    explicit ApiHubClient(Setup setup = defaultSetup())
        : script_(setup.script), server_(std::make_unique<zvts::TestServer>())
    {
        zvts::installHubScript(*server_, script_);
        BlackBoxClient::Options options;
        options.settings = setup.settings;
        options.settings["/Settings/ManualHubs"] = "127.0.0.1:" + std::to_string(server_->port());
        options.settings.emplace("/General/AutoFind", "0");
        client_ = std::make_unique<BlackBoxClient>(options);
    }

    // Starts the client and waits until its connection to the server is
    // up (the hub information acknowledged) and LIST shows every scripted
    // device.
    ::testing::AssertionResult start()
    {
        if (!client_->start())
            return ::testing::AssertionFailure() << "client did not start: " << client_->process().err();
        if (script_.answerLogin && !waitForMessage(zvts::kHubInfoAck, 0, nullptr, std::chrono::seconds(20)))
            return ::testing::AssertionFailure() << "the client never acknowledged the hub information\n"
                                                 << client_->log();
        for (const zvts::DeviceInfoFields& device : script_.devices)
        {
            const std::string shown = "(" + displayAddress(device.address) + ")";
            if (!waitForReply("LIST", [&](const ControlReply& r) { return r.text.find(shown) != std::string::npos; }))
                return ::testing::AssertionFailure()
                       << "LIST never showed " << shown << "\n" << run("LIST").text << "\n" << client_->log();
        }
        return ::testing::AssertionSuccess();
    }

    // "testhub.7": the server's host name and the device address; for a
    // server without host name, or with one holding a control character or
    // a backslash, connection id * 2^32 + address (the client's first
    // connection has id 1).
    std::string displayAddress(uint32_t address) const
    {
        const std::string& host = script_.hubInfo.hostname;
        const bool plain = zvtest::onlyLineFeeds(host) && host.find_first_of("\n\\") == std::string::npos;
        if (host.empty() || !plain)
            return std::to_string((uint64_t(1) << 32) + address);
        return script_.hubInfo.hostname + "." + std::to_string(address);
    }

    ControlReply run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(40))
    {
        ControlReply reply;
        reply.code = client_->control(command, &reply.text, timeout);
        if (!reply.text.empty() && reply.text.back() == '\n')
            reply.text.pop_back();
        return reply;
    }

    // Repeats the command until its reply satisfies the condition.
    template <class Condition>
    bool waitForReply(const std::string& command, Condition condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return waitUntil([&] { return condition(run(command)); }, timeout);
    }

    // Waits for a message of the type (and address) from the client.
    bool waitForMessage(uint8_t type, uint32_t address, zvts::Message* found = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return server_->log().waitFor(
            [&](const std::vector<zvts::MessageLog::Entry>& entries) {
                for (const auto& entry : entries)
                    if (entry.message.type == type && entry.message.address == address)
                    {
                        if (found)
                            *found = entry.message;
                        return true;
                    }
                return false;
            },
            timeout);
    }

    size_t countMessages(uint8_t type, uint32_t address) const
    {
        size_t count = 0;
        for (const auto& entry : server_->log().messages())
            if (entry.message.type == type && entry.message.address == address)
                ++count;
        return count;
    }

    // Sends a device report on the first session.
    void report(const zvts::DeviceInfoFields& device)
    {
        auto session = server_->session(0);
        ASSERT_TRUE(session);
        session->send(zvts::deviceInfoMessage(device));
    }

    const zvts::HubScript& script() const { return script_; }
    zvts::TestServer& server() { return *server_; }
    BlackBoxClient& client() { return *client_; }

private:
    zvts::HubScript script_;
    std::unique_ptr<zvts::TestServer> server_;
    std::unique_ptr<BlackBoxClient> client_;
};

} // namespace zvtest
