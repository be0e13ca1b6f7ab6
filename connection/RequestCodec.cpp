#include "connection/RequestCodec.h"

#include <mbedtls/md.h>

#include <cstring>

#include "connection/MsgText.h"
#include "payloads/ByteOrder.h"

namespace requestcodec {

namespace {

MsgHeader* withBytes(MsgType type, const std::string& bytes, bool terminator)
{
    const uint32_t length = static_cast<uint32_t>(bytes.size() + (terminator ? 1 : 0));
    MsgHeader* msg = allocMsg(type, length);
    if (msg && !bytes.empty())
        std::memcpy(msgPayload(msg), bytes.data(), bytes.size());
    return msg;
}

} // namespace

MsgHeader* buildHeaderOnly(MsgType type, uint32_t address)
{
    MsgHeader* msg = allocMsg(type, 0);
    if (msg)
        msg->address = address;
    return msg;
}

MsgHeader* buildRenameServer(const wxString& serverName)
{
    return withBytes(MsgType::RenameServer, msgtext::utf8(serverName), false);
}

MsgHeader* buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                  const wxString& nickname, const wxString& deviceSerial)
{
    MsgHeader* msg = allocMsg(MsgType::SetDeviceNickname, 200);
    if (!msg)
        return nullptr;
    uint8_t* p = msgPayload(msg);
    byteorder::putLe16(p, idVendor);
    byteorder::putLe16(p + 2, idProduct);
    byteorder::putLe32(p + 4, address);
    msgtext::writeUtf8(p + 8, 63, nickname);
    msgtext::writeUtf8(p + 72, 127, deviceSerial);
    return msg;
}

MsgHeader* buildTextWithTerminator(MsgType type, const wxString& text)
{
    return withBytes(type, msgtext::utf8(text), true);
}

MsgHeader* buildReverseClient(MsgType type, const wxString& clientHost, uint32_t clientPort)
{
    return buildTextWithTerminator(type, wxString::Format("%s:%d", clientHost, static_cast<int>(clientPort)));
}

MsgHeader* buildPortPowerControl(uint32_t address, bool on)
{
    MsgHeader* msg = allocMsg(MsgType::PortPowerControl, 4);
    if (!msg)
        return nullptr;
    msg->address = address;
    byteorder::putLe32(msgPayload(msg), on ? 1 : 0);
    return msg;
}

MsgHeader* buildOpaque(MsgType type, const uint8_t* data, uint32_t size)
{
    MsgHeader* msg = allocMsg(type, size);
    if (msg && size > 0)
        std::memcpy(msgPayload(msg), data, size);
    return msg;
}

MsgHeader* buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const wxString& deviceSerial)
{
    MsgHeader* msg = allocMsg(MsgType::IgnoreDevice, 133);
    if (!msg)
        return nullptr;
    uint8_t* p = msgPayload(msg);
    byteorder::putLe16(p, idVendor);
    byteorder::putLe16(p + 2, idProduct);
    p[4] = qualifyBySerial ? 1 : 0;
    if (qualifyBySerial)
        msgtext::writeUtf8(p + 5, 128, deviceSerial);
    return msg;
}

std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[16] = {};
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), reinterpret_cast<const unsigned char*>(bytes.data()),
               bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : digest)
    {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0f]);
    }
    return hex;
}

MsgHeader* buildDevicePassword(uint32_t address, const wxString& text)
{
    const std::string bytes = msgtext::utf8(text);
    const size_t backslash = bytes.find('\\');
    const std::string password = backslash == std::string::npos ? bytes : bytes.substr(backslash + 1);
    const std::string prefix = backslash == std::string::npos ? std::string() : bytes.substr(0, backslash);

    MsgHeader* msg = allocMsg(MsgType::DevicePassword, static_cast<uint32_t>(32 + prefix.size()));
    if (!msg)
        return nullptr;
    msg->address = address;
    uint8_t* p = msgPayload(msg);
    const std::string hex = md5Hex(password);
    std::memcpy(p, hex.data(), 32);
    if (!prefix.empty())
        std::memcpy(p + 32, prefix.data(), prefix.size());
    return msg;
}

MsgHeader* buildToggleRendalo(bool on)
{
    MsgHeader* msg = allocMsg(MsgType::ToggleRendalo, 1);
    if (msg)
        msgPayload(msg)[0] = on ? 1 : 0;
    return msg;
}

MsgHeader* buildSendToGadget(uint32_t address, uint16_t targetConnectionId)
{
    MsgHeader* msg = allocMsg(MsgType::SendToGadget, 2);
    if (!msg)
        return nullptr;
    msg->address = address;
    byteorder::putLe16(msgPayload(msg), targetConnectionId);
    return msg;
}

} // namespace requestcodec
