#include "tests/testserver/HubScript.h"

namespace zvts {

Message bindAckMessage(uint32_t address, int32_t status, uint32_t payloadLength)
{
    Bytes payload;
    putU32(payload, static_cast<uint32_t>(status));
    if (payloadLength > 4)
    {
        payload.push_back(2); // high speed
        // An 18-byte device descriptor at the start of the device block.
        const uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        payload.insert(payload.end(), descriptor, descriptor + sizeof descriptor);
    }
    payload.resize(payloadLength, 0);
    return makeMessage(kBindAck, payload, address);
}

Message unbindAckMessage(uint32_t address, int32_t status)
{
    Bytes payload;
    putU32(payload, static_cast<uint32_t>(status));
    return makeMessage(kUnbindAck, payload, address);
}

void installHubScript(TestServer& server, const HubScript& script)
{
    if (script.answerLogin)
    {
        const Message info = hubInfoMessage(script.hubInfo);
        server.setHandler(kHubLogin, [info](Session& session, const Message&) { session.send(info); });
    }
    if (script.pingPolicy == PingPolicy::Answer)
        server.setHandler(kClientPing, [](Session& session, const Message&) {
            session.send(makeMessage(kClientPingAck));
        });
    if (script.answerUse)
    {
        const int32_t status = script.bindStatus;
        const uint32_t length = status == 1 ? script.bindPayloadLength : 4;
        server.setHandler(kUseDevice, [status, length](Session& session, const Message& request) {
            session.send(bindAckMessage(request.address, status, length));
        });
    }
    if (script.answerStopUsing)
    {
        const int32_t status = script.unbindStatus;
        server.setHandler(kStopUsingDevice, [status](Session& session, const Message& request) {
            session.send(unbindAckMessage(request.address, status));
        });
    }
}

} // namespace zvts
