/*
 * Decodes a device information message of fixed offsets and little-endian integers into a
 * DeviceEvent. Its length alone tells which later fields are present, so shorter messages are
 * accepted too, and fields they lack keep the values the caller had in the event.
 */
#include "connection/DeviceInfoCodec.h"

#include <cstring>

#include "connection/MsgText.h"
#include "payloads/ByteOrder.h"

namespace deviceinfocodec {

bool parseDeviceInfo(const MsgHeader* msg, DeviceEvent& out)
{
    const uint32_t length = msg->payloadLength;
    // The reads below reach p[225] without another check, so the base length has to cover 226
    // bytes. On false the event is untouched.
    if (length < kDeviceInfoBaseLength)
        return false;
    const uint8_t* p = msgPayload(msg);

    out.idVendor = byteorder::le16(p);
    out.idProduct = byteorder::le16(p + 2);
    out.vendor = msgtext::readUtf8(p + 4, 64);
    out.product = msgtext::readUtf8(p + 68, 64);
    out.address = byteorder::le32(p + 132);
    // Only the low two bits are kept: 0x07 gives 3.
    out.state = p[136] & 0x03;
    std::memcpy(out.boundConnectionUUID.data(), p + 137, 16);
    std::memcpy(out.boundConnectionIp.data(), p + 153, 4);
    out.nickname = msgtext::readUtf8(p + 157, 64);
    out.numConfigurations = p[221];
    out.numInterfacesInFirstConfiguration = p[222];
    out.firstInterfaceClass = p[223];
    out.firstInterfaceSubClass = p[224];
    out.firstInterfaceProtocol = p[225];

    // Bytes 290 to 305 are needed, hence at least 306.
    if (length > 305)
        std::memcpy(out.boundConnectionIp6.data(), p + 290, 16);

    // The later parts follow one another: each is read only after the one
    // before it was.
    if (length <= 289)
        return true;
    out.clientId = msgtext::readUtf8(p + 226, 64);
    if (length <= 433)
        return true;
    out.deviceSerial = msgtext::readUtf8(p + 306, 128);
    if (length <= 497)
        return true;
    out.boundClientHostname = msgtext::readUtf8(p + 434, 64);
    if (length <= 498)
        return true;
    out.hideClientInfo = p[498] != 0;
    if (length <= 538)
        return true;
    out.parentHubPort = p[499];
    out.parentHubAddress = byteorder::le32(p + 500);
    std::memcpy(out.parentHubContainerID.data(), p + 504, 16);
    out.parentHubContainerIDPrefix = p[520];
    std::memcpy(out.containerID.data(), p + 521, 16);
    out.containerIDPrefix = p[537];
    out.numPorts = p[538];
    // The text fills bytes 539 to 570, so 571 bytes are the least that hold it.
    if (length <= 570)
        return true;
    out.boundTime = msgtext::readUtf8(p + 539, 32);
    return true;
}

} // namespace deviceinfocodec
