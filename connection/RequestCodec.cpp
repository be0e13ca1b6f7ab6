/*
 * Turns request parameters into message blocks with a fixed byte layout. Each builder allocates a
 * block of the exact payload size, then writes little-endian numbers and UTF-8 text at set
 * offsets. The bytes it skips keep the zeros of the fresh block, which serve as padding and
 * terminators. Text requests share withBytes, and the password request gets its digits from
 * md5Hex.
 */
#include "connection/RequestCodec.h"

#include <mbedtls/md.h>

#include <cstring>

#include "connection/MsgText.h"
#include "payloads/ByteOrder.h"

namespace requestcodec {

namespace {

MsgPtr withBytes(MsgType type, const std::string& bytes, bool terminator)
{
    // The terminator is only counted, not written, because the block is already zero: "ab" with a
    // terminator gives length 3 and copies 2 bytes.
    const uint32_t length = static_cast<uint32_t>(bytes.size() + (terminator ? 1 : 0));
    MsgPtr msg = allocMsg(type, length);
    if (msg && !bytes.empty())
        std::memcpy(msgPayload(msg), bytes.data(), bytes.size());
    return msg;
}

} // namespace

MsgPtr buildHeaderOnly(MsgType type, uint32_t address)
{
    MsgPtr msg = allocMsg(type, 0);
    if (msg)
        msg->address = address;
    return msg;
}

MsgPtr buildRenameServer(const wxString& serverName)
{
    return withBytes(MsgType::RenameServer, msgtext::utf8(serverName), false);
}

MsgPtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                  const wxString& nickname, const wxString& deviceSerial)
{
    // 200 is 8 bytes of numbers, a 64-byte nickname field at offset 8 and a 128-byte serial field
    // at 72. The limits of 63 and 127 leave at least one zero at the end of each field.
    MsgPtr msg = allocMsg(MsgType::SetDeviceNickname, 200);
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

MsgPtr buildTextWithTerminator(MsgType type, const wxString& text)
{
    return withBytes(type, msgtext::utf8(text), true);
}

MsgPtr buildReverseClient(MsgType type, const wxString& clientHost, uint32_t clientPort)
{
    return buildTextWithTerminator(type, wxString::Format("%s:%d", clientHost, static_cast<int>(clientPort)));
}

MsgPtr buildPortPowerControl(uint32_t address, bool on)
{
    MsgPtr msg = allocMsg(MsgType::PortPowerControl, 4);
    if (!msg)
        return nullptr;
    msg->address = address;
    byteorder::putLe32(msgPayload(msg), on ? 1 : 0);
    return msg;
}

MsgPtr buildOpaque(MsgType type, const uint8_t* data, uint32_t size)
{
    MsgPtr msg = allocMsg(type, size);
    // With size 0 the copy is skipped, so data may then be null.
    if (msg && size > 0)
        std::memcpy(msgPayload(msg), data, size);
    return msg;
}

MsgPtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const wxString& deviceSerial)
{
    // 133 is two 2-byte ids, the flag byte at offset 4 and the 128-byte serial field at 5. A
    // serial that fills the field has no zero after it.
    MsgPtr msg = allocMsg(MsgType::IgnoreDevice, 133);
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
        // The high half goes first, so byte 0x3f becomes "3f".
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0f]);
    }
    return hex;
}

MsgPtr buildDevicePassword(uint32_t address, const wxString& text)
{
    const std::string bytes = msgtext::utf8(text);
    // Only the first backslash splits: "ann\a\b" gives prefix "ann" and password "a\b". Searching
    // bytes works because a backslash is never part of a longer UTF-8 character.
    const size_t backslash = bytes.find('\\');
    const std::string password = backslash == std::string::npos ? bytes : bytes.substr(backslash + 1);
    const std::string prefix = backslash == std::string::npos ? std::string() : bytes.substr(0, backslash);

    // The prefix has no terminator, so its length follows from the payload length: "ann" makes 35
    // bytes, 32 of them digits.
    MsgPtr msg = allocMsg(MsgType::DevicePassword, static_cast<uint32_t>(32 + prefix.size()));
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

MsgPtr buildToggleRendalo(bool on)
{
    MsgPtr msg = allocMsg(MsgType::ToggleRendalo, 1);
    if (msg)
        msgPayload(msg)[0] = on ? 1 : 0;
    return msg;
}

MsgPtr buildSendToGadget(uint32_t address, uint16_t targetConnectionId)
{
    MsgPtr msg = allocMsg(MsgType::SendToGadget, 2);
    if (!msg)
        return nullptr;
    msg->address = address;
    byteorder::putLe16(msgPayload(msg), targetConnectionId);
    return msg;
}

} // namespace requestcodec
