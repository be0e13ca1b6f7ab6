#pragma once

// A scripted server personality on top of TestServer: answers the login
// with a hub information, follows a ping policy, and answers use and
// stop-using requests with scripted bind and unbind replies. Optionally it
// reports a list of devices once the client acknowledged the hub
// information, and reports a device in use by the client after a bind it
// granted and free again after an unbind, as a server does.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/testserver/HubMessages.h"
#include "tests/testserver/TestServer.h"

namespace zvts {

enum class PingPolicy
{
    Answer, // every ClientPing gets a ClientPingAck
    Ignore, // pings are read and logged but never answered
};

struct HubScript
{
    bool answerLogin = true;
    HubInfoFields hubInfo;
    PingPolicy pingPolicy = PingPolicy::Answer;

    // Reply to UseDevice: BindAck with this status; a successful bind
    // carries `bindPayloadLength` payload bytes (status, speed, device
    // block). No reply when `answerUse` is false.
    bool answerUse = true;
    int32_t bindStatus = 1;
    uint32_t bindPayloadLength = 65558;
    // Reply to StopUsingDevice: UnbindAck with this status.
    bool answerStopUsing = true;
    int32_t unbindStatus = 0;

    // Devices reported (one DeviceInfo each, in this order) when the client
    // acknowledges the hub information (HubInfoAck).
    std::vector<DeviceInfoFields> devices;
    // Bind status for single device addresses (UseDevice and
    // DevicePassword); other addresses get `bindStatus`.
    std::map<uint32_t, int32_t> bindStatusByAddress;
    // After a bind with status 1, report the device in use by this
    // connection (state 3, bound to hubInfo.uuid, client id
    // `boundClientId`); after an unbind whose status is not negative,
    // report it present and free. Devices not in `devices` are reported
    // from a default record with the request's address.
    bool reportUse = false;
    std::string boundClientId = "tester (tester)";
    // Answer DevicePassword like UseDevice (a bind reply with
    // `passwordBindStatus`, and the in-use report with `reportUse`).
    bool answerPassword = false;
    int32_t passwordBindStatus = 1;
};

// Installs the script's handlers on the server (for sessions made later).
void installHubScript(TestServer& server, const HubScript& script);

// A server (not started yet) with the default script and this serial.
std::unique_ptr<TestServer> hubServer(const std::string& serial);

// Builders of the scripted replies.
Message bindAckMessage(uint32_t address, int32_t status, uint32_t payloadLength);
Message unbindAckMessage(uint32_t address, int32_t status);

// A device record that is present and free: no client, no bound
// connection, no bound addresses.
DeviceInfoFields freeDevice(uint32_t address, uint16_t idVendor = 0x1234, uint16_t idProduct = 0x5678,
                            const std::string& product = "Widget");
// The same device shown in use by the connection with that uuid (state 3).
DeviceInfoFields inUseBy(DeviceInfoFields device, const std::array<uint8_t, 16>& connectionUuid,
                         const std::string& clientId);

} // namespace zvts
