/*
 * Turns a script of settings into message handlers on a test server, so that replies follow from
 * the request's address and the script alone. Installing copies what the handlers need, partly
 * into one shared table that they only read afterwards; no bind or unbind is remembered. A login
 * gets the hub information, its acknowledgement brings the device reports, and use and stop
 * requests get a status reply, followed by a matching device report when the script wants one and
 * the status allows it.
 */
#include "tests/testserver/HubScript.h"

#include <memory>

namespace zvts {

namespace {

constexpr uint8_t kDevicePasswordType = 66;

// The device present and nobody's.
DeviceInfoFields released(DeviceInfoFields fields)
{
    fields.flags = 1;
    fields.boundConnectionUUID = {};
    fields.boundConnectionIp = {};
    fields.boundConnectionIp6 = {};
    fields.clientId.clear();
    fields.boundClientHostname.clear();
    fields.hideClientInfo = 0;
    fields.boundTime.clear();
    return fields;
}

// What the scripted server knows of its devices, shared by the handlers.
struct DeviceTable
{
    std::vector<DeviceInfoFields> devices;
    std::map<uint32_t, int32_t> statusByAddress;
    int32_t defaultStatus = 1;
    bool reportUse = false;
    std::array<uint8_t, 16> uuid{};
    std::string clientId;

    DeviceInfoFields device(uint32_t address) const
    {
        // The first record with the address wins if the list holds duplicates. An unlisted address
        // still gets a report, built from the default ids and product.
        for (const DeviceInfoFields& fields : devices)
            if (fields.address == address)
                return fields;
        return freeDevice(address);
    }

    int32_t status(uint32_t address) const
    {
        auto it = statusByAddress.find(address);
        return it != statusByAddress.end() ? it->second : defaultStatus;
    }
};

} // namespace

DeviceInfoFields freeDevice(uint32_t address, uint16_t idVendor, uint16_t idProduct, const std::string& product)
{
    DeviceInfoFields fields;
    fields.address = address;
    fields.idVendor = idVendor;
    fields.idProduct = idProduct;
    fields.product = product;
    fields.nickname.clear();
    return released(fields);
}

DeviceInfoFields inUseBy(DeviceInfoFields device, const std::array<uint8_t, 16>& connectionUuid,
                         const std::string& clientId)
{
    // The IPv6 address and hideClientInfo keep the values passed in; after freeDevice both are
    // zero.
    device.flags = 3;
    device.boundConnectionUUID = connectionUuid;
    device.boundConnectionIp = {{127, 0, 0, 1}};
    device.clientId = clientId;
    device.boundClientHostname = "client";
    device.boundTime = "2024-01-02 03:04:05";
    return device;
}

Message bindAckMessage(uint32_t address, int32_t status, uint32_t payloadLength)
{
    Bytes payload;
    // A negative status travels as its two's complement, so -9 is written as 0xFFFFFFF7.
    putU32(payload, static_cast<uint32_t>(status));
    if (payloadLength > 4)
    {
        // Status, speed and descriptor take 4 + 1 + 18 = 23 bytes. The resize below pads longer
        // payloads with zeros and cuts the descriptor for lengths from 5 to 22.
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
        // Built once and captured by value: every session receives the same uuid, and the script
        // need not outlive this call.
        const Message info = hubInfoMessage(script.hubInfo);
        server.setHandler(kHubLogin, [info](Session& session, const Message&) { session.send(info); });
    }
    if (script.pingPolicy == PingPolicy::Answer)
        server.setHandler(kClientPing, [](Session& session, const Message&) {
            session.send(makeMessage(kClientPingAck));
        });
    auto table = std::make_shared<DeviceTable>();
    table->devices = script.devices;
    table->statusByAddress = script.bindStatusByAddress;
    table->defaultStatus = script.bindStatus;
    table->reportUse = script.reportUse;
    // In-use reports carry the uuid sent in the login answer, which is how a client can tell that
    // the device is bound to its own connection.
    table->uuid = script.hubInfo.uuid;
    table->clientId = script.boundClientId;
    // The list is sent again for each acknowledgement, always as the script gave it, whatever was
    // bound in between.
    if (!script.devices.empty())
        server.setHandler(kHubInfoAck, [table](Session& session, const Message&) {
            for (const DeviceInfoFields& fields : table->devices)
                session.send(deviceInfoMessage(fields));
        });
    const uint32_t bindLength = script.bindPayloadLength;
    // Shared by the use and password handlers. Only status 1 gets the long payload; another status
    // gets 4 bytes and no report. The acknowledgement goes out before the report, and both go to
    // the requesting session alone.
    auto bind = [table, bindLength](Session& session, uint32_t address, int32_t status) {
        session.send(bindAckMessage(address, status, status == 1 ? bindLength : 4));
        if (status == 1 && table->reportUse)
            session.send(deviceInfoMessage(inUseBy(table->device(address), table->uuid, table->clientId)));
    };
    if (script.answerUse)
        server.setHandler(kUseDevice, [table, bind](Session& session, const Message& request) {
            bind(session, request.address, table->status(request.address));
        });
    if (script.answerPassword)
    {
        const int32_t status = script.passwordBindStatus;
        server.setHandler(kDevicePasswordType, [status, bind](Session& session, const Message& request) {
            bind(session, request.address, status);
        });
    }
    if (script.answerStopUsing)
    {
        const int32_t status = script.unbindStatus;
        server.setHandler(kStopUsingDevice, [status, table](Session& session, const Message& request) {
            session.send(unbindAckMessage(request.address, status));
            // A refused unbind, such as -1, sends the acknowledgement only, so the client's last
            // report of the device still stands.
            if (status >= 0 && table->reportUse)
            {
                session.send(deviceInfoMessage(released(table->device(request.address))));
            }
        });
    }
}

std::unique_ptr<TestServer> hubServer(const std::string& serial)
{
    auto server = std::make_unique<TestServer>();
    // The script may be a local because installing copies from it. It lists no devices, so the
    // acknowledgement handler is not installed.
    HubScript script;
    script.hubInfo.serverSerial = serial;
    installHubScript(*server, script);
    return server;
}

} // namespace zvts
