#pragma once

// The USB/IP bridge end to end: the real zvclient (BlackBoxClient) between
// the fake kernel (its FakeVhci, a KernelPort per attached device) and the
// test server's device hub on 127.0.0.1, which the client finds in its
// manual server list.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakekernel/FakeVhci.h"
#include "tests/fakekernel/KernelPort.h"
#include "tests/support/BlackBoxClient.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/LoopbackModel.h"
#include "tests/testserver/MassStorageModel.h"

namespace bridgetest {

using namespace std::chrono_literals;
using fakekernel::KernelPort;
using fakekernel::Reply;
using fakekernel::Submit;

class BridgeHarness : public ::testing::Test
{
protected:
    // The hub's version decides between the two isochronous message types.
    void startHub(std::array<uint8_t, 3> version = {6, 1, 0})
    {
        zvts::DeviceHubOptions options;
        options.hubInfo.version = version;
        hub = std::make_unique<zvts::DeviceHub>(options);
        ASSERT_NE(hub->port(), 0);
    }

    std::shared_ptr<zvts::LoopbackModel> addLoopback(uint8_t speed = 2, uint32_t* address = nullptr)
    {
        auto model = std::make_shared<zvts::LoopbackModel>(speed);
        zvts::HubDevice device;
        device.model = model;
        device.vendor = zvts::LoopbackModel::kManufacturer;
        device.product = std::string(zvts::LoopbackModel::kProduct) + " " + std::to_string(speed);
        device.serial = zvts::LoopbackModel::kSerial;
        const uint32_t a = hub->addDevice(device);
        added.push_back(a);
        if (address)
            *address = a;
        return model;
    }

    std::shared_ptr<zvts::MassStorageModel> addMassStorage(uint32_t* address)
    {
        auto model = std::make_shared<zvts::MassStorageModel>();
        zvts::HubDevice device;
        device.model = model;
        device.vendor = model->device().options().manufacturer;
        device.product = model->device().options().product;
        device.serial = model->device().options().serial;
        *address = hub->addDevice(device);
        added.push_back(*address);
        return model;
    }

    // Starts the client with the hub in its manual server list and waits
    // until it lists the hub's devices.
    void startClient(zvtest::BlackBoxClient::Options options = zvtest::BlackBoxClient::Options())
    {
        makeClient(std::move(options));
        ASSERT_TRUE(client->start()) << client->process().err() << client->log();
        for (uint32_t address : added)
            ASSERT_TRUE(waitListed(address)) << list() << client->log();
    }

    // The client with the hub in its manual server list, not started yet.
    void makeClient(zvtest::BlackBoxClient::Options options = zvtest::BlackBoxClient::Options())
    {
        options.settings["/General/AutoFind"] = "0";
        options.settings["/General/ReverseLookup"] = "0";
        options.settings["/General/SSLReverseLookup"] = "0";
        options.settings["/General/AutoRefreshLookupPeriod"] = "1";
        options.settings["/Settings/ManualHubs"] = "127.0.0.1:" + std::to_string(hub->port());
        client.reset(); // clears what it left before the next one lays out its files
        client = std::make_unique<zvtest::BlackBoxClient>(options);
    }

    std::string list()
    {
        std::string out;
        client->control("LIST", &out);
        return out;
    }

    // Waits until LIST shows the device (the client has its report).
    bool waitListed(uint32_t address)
    {
        return zvtest::waitUntil([&] { return list().find("(" + qualified(address) + ")") != std::string::npos; },
                                 20s);
    }

    static std::string qualified(uint32_t address) { return "testhub." + std::to_string(address); }

    fakekernel::FakeVhci& vhci() { return *client->vhci(); }

    // USE through the control interface; returns the device's kernel port
    // once the client attached it.
    std::shared_ptr<KernelPort> use(uint32_t address)
    {
        std::string out;
        const int code = client->control("USE," + qualified(address), &out);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.rfind("OK", 0), 0u) << out;
        auto port = vhci().waitForAttach(20s);
        EXPECT_TRUE(port) << "no attach after USE\n" << client->log();
        return port;
    }

public:
    // One request and its reply.
    static Reply transfer(KernelPort& port, const Submit& request)
    {
        Reply reply;
        const uint32_t seqnum = port.submit(request);
        EXPECT_NE(seqnum, 0u);
        EXPECT_TRUE(seqnum && port.waitReply(seqnum, &reply, 20s)) << "no reply to request " << seqnum;
        return reply;
    }

    static Submit bulkIn(uint32_t ep, uint32_t length)
    {
        Submit s;
        s.direction = 1;
        s.ep = ep;
        s.length = length;
        return s;
    }

    static Submit bulkOut(uint32_t ep, std::vector<uint8_t> data)
    {
        Submit s;
        s.direction = 0;
        s.ep = ep;
        s.out = std::move(data);
        return s;
    }

    static std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : v)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }

protected:
    // Messages of a type the hub received.
    std::vector<zvts::Message> received(uint8_t type)
    {
        std::vector<zvts::Message> out;
        for (const auto& entry : hub->server().log().messages())
            if (entry.message.type == type)
                out.push_back(entry.message);
        return out;
    }

    void TearDown() override
    {
        if (client && client->vhci())
        {
            const auto errors = client->vhci()->errors();
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        }
        if (hub)
        {
            EXPECT_TRUE(hub->errors().empty()) << ::testing::PrintToString(hub->errors());
        }
        if (HasFailure() && client)
        {
            std::fprintf(stderr, "client log:\n%s\n", client->log().c_str());
            // A sanitizer report of the client lands on its standard error.
            std::fprintf(stderr, "client stderr:\n%s\n", client->process().err().c_str());
        }
        client.reset();
        hub.reset();
    }

    std::unique_ptr<zvts::DeviceHub> hub;
    std::vector<uint32_t> added; // device addresses, in order
    std::unique_ptr<zvtest::BlackBoxClient> client;
};

} // namespace bridgetest
