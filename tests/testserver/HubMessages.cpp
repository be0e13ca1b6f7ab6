/*
 * Turns plain structs of server and device properties into fixed-layout payloads and wraps them as
 * messages. Each builder appends its fields in wire order to an empty buffer, so a field's offset
 * is the sum of the widths before it, and adding, dropping or reordering one moves everything
 * behind it. Texts go through a padding writer and byte arrays through a raw one. The two large
 * records are resized last, to the length the caller chose.
 */
#include "tests/testserver/HubMessages.h"

namespace zvts {

void putField(Bytes& out, const std::string& text, size_t width)
{
    // A text that fills the width gets no zero after it, so a reader must stop at the width.
    // "eth0" in 256 gives 4 bytes and 252 zeros.
    const size_t count = text.size() < width ? text.size() : width;
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count));
    out.insert(out.end(), width - count, 0);
}

namespace {

// The width comes from the array's type, with no padding or cutting.
template <size_t N>
void putArray(Bytes& out, const std::array<uint8_t, N>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

Bytes hubInfoPayload(const HubInfoFields& f)
{
    Bytes p;
    p.push_back(f.protocolVersion);      // 0
    putField(p, f.serverName, 128);      // 1
    putField(p, f.serverSerial, 37);     // 129
    p.insert(p.end(), 2, 0);             // 166
    putArray(p, f.uuid);                 // 168
    putArray(p, f.version);              // 184
    p.push_back(f.remoteAdmin);          // 187
    putField(p, f.hostname, 256);        // 188
    putField(p, f.interfaceName, 256);   // 444
    p.push_back(f.rendaloAvailable);     // 700
    p.push_back(f.rendaloEnabled);       // 701
    putArray(p, f.rendaloId);            // 702
    putArray(p, f.rendaloPin);           // 718
    p.push_back(f.rendaloAuthorized);    // 722
    p.push_back(f.uaspSupported);        // 723
    // The fields add up to 724 bytes. A length of 700 ends right after the interface name; 730
    // appends six zeros.
    p.resize(f.payloadLength, 0);
    return p;
}

Message hubInfoMessage(const HubInfoFields& fields) { return makeMessage(kHubInfo, hubInfoPayload(fields)); }

Bytes deviceInfoPayload(const DeviceInfoFields& f)
{
    Bytes p;
    putU16(p, f.idVendor);                     // 0
    putU16(p, f.idProduct);                    // 2
    putField(p, f.vendor, 64);                 // 4
    putField(p, f.product, 64);                // 68
    putU32(p, f.address);                      // 132
    p.push_back(f.flags);                      // 136
    putArray(p, f.boundConnectionUUID);        // 137
    putArray(p, f.boundConnectionIp);          // 153
    putField(p, f.nickname, 64);               // 157
    p.push_back(f.numConfigurations);          // 221
    p.push_back(f.numInterfaces);              // 222
    p.push_back(f.interfaceClass);             // 223
    p.push_back(f.interfaceSubClass);          // 224
    p.push_back(f.interfaceProtocol);          // 225
    putField(p, f.clientId, 64);               // 226
    putArray(p, f.boundConnectionIp6);         // 290
    putField(p, f.deviceSerial, 128);          // 306
    putField(p, f.boundClientHostname, 64);    // 434
    p.push_back(f.hideClientInfo);             // 498
    p.push_back(f.parentHubPort);              // 499
    putU32(p, f.parentHubAddress);             // 500
    putArray(p, f.parentHubContainerID);       // 504
    p.push_back(f.parentHubContainerIDPrefix); // 520
    putArray(p, f.containerID);                // 521
    p.push_back(f.containerIDPrefix);          // 537
    p.push_back(f.numPorts);                   // 538
    putField(p, f.boundTime, 32);              // 539
    // The cut may fall inside a field: 320 keeps the first 14 bytes of the device serial, which
    // starts at 306.
    p.resize(f.payloadLength, 0);
    return p;
}

Message deviceInfoMessage(const DeviceInfoFields& fields)
{
    return makeMessage(kDeviceInfo, deviceInfoPayload(fields));
}

Message serverConfigChangedMessage(const std::string& serverName, const std::string& serverSerial)
{
    // Fixed at 128 + 37 + 4 = 169 bytes, with no length to choose.
    Bytes p;
    putField(p, serverName, 128);  // 0
    putField(p, serverSerial, 37); // 128
    putField(p, "", 4);            // 165
    return makeMessage(kServerConfigChanged, p);
}

} // namespace zvts
