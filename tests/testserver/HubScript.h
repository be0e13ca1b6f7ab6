#pragma once

// A scripted server personality on top of TestServer: answers the login
// with a hub information, follows a ping policy, and answers use and
// stop-using requests with scripted bind and unbind replies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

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
};

// Installs the script's handlers on the server (for sessions made later).
void installHubScript(TestServer& server, const HubScript& script);

// Builders of the scripted replies.
Message bindAckMessage(uint32_t address, int32_t status, uint32_t payloadLength);
Message unbindAckMessage(uint32_t address, int32_t status);

} // namespace zvts
