/*
 * Decodes server payloads into plain values and rewrites two kinds of reply in place for the
 * client driver. The readers compare payloadLength with the end of a field before touching it, and
 * work in 64 bits where a count from the message is multiplied. convertIsoReply first checks all
 * the descriptors against the result, then grows the message, and only then moves data, so a
 * rejected reply never has its packets half moved. rewriteUasDescriptors changes single bytes and
 * keeps the length.
 */
#include "connection/ServerMessageCodec.h"

#include <algorithm>
#include <cstring>

#include "connection/MsgText.h"
#include "payloads/ByteOrder.h"

namespace servercodec {

bool readStatus(const MsgHeader* msg, int32_t& status)
{
    if (msg->payloadLength < 4)
        return false;
    status = static_cast<int32_t>(byteorder::le32(msgPayload(msg)));
    return true;
}

bool readTime64(const MsgHeader* msg, int64_t& value)
{
    if (msg->payloadLength < 8)
        return false;
    value = static_cast<int64_t>(byteorder::le64(msgPayload(msg)));
    return true;
}

BindDecision mapBindStatus(int32_t status)
{
    BindDecision decision;
    switch (status)
    {
    case 1: decision.result = 0; break;
    case -1: decision.result = 1; break;
    case -6: decision.pending = true; break;
    case -7: decision.result = 6; break;
    case -8: decision.result = 7; break;
    case -9: decision.result = 8; break;
    // Any other status, 0 included, becomes result 4.
    default: decision.result = 4; break;
    }
    return decision;
}

bool parseServerConfigChanged(const MsgHeader* msg, ServerConfigChangedEvent& out)
{
    const uint32_t length = msg->payloadLength;
    if (length < kServerConfigChangedMinLength)
        return false;
    const uint8_t* p = msgPayload(msg);
    out.serverName = msgtext::readUtf8(p, 128);
    out.serverSerial = msgtext::readUtf8(p + 128, 37);
    // The last byte read here is 171 + 15 = 186, so at least 187 bytes are needed. Shorter
    // messages leave these fields of out as they were.
    if (length > 186)
    {
        out.rendaloAvailable = p[169] != 0;
        out.rendaloEnabled = p[170] != 0;
        std::memcpy(out.rendaloId.data(), p + 171, 16);
    }
    if (length > 191)
    {
        std::memcpy(out.rendaloPin.data(), p + 187, 4);
        out.rendaloAuthorized = p[191];
    }
    return true;
}

bool readTextAt(const MsgHeader* msg, uint32_t offset, wxString& out, bool localeEncoding, size_t maxBytes, bool* cut)
{
    // An offset equal to the length passes and gives an empty text, since no bytes remain to be
    // read.
    if (msg->payloadLength < offset)
        return false;
    const uint8_t* field = msgPayload(msg) + offset;
    const size_t length = msgtext::boundedLength(field, msg->payloadLength - offset, maxBytes, cut);
    out = localeEncoding ? msgtext::readLocale(field, length) : msgtext::readUtf8(field, length);
    return true;
}

uint64_t gadgetBytesNeeded(const MsgHeader* msg)
{
    if (msg->payloadLength < 4)
        return 4;
    // The product needs 64 bits: a count of 0xFFFFFFFF times 130 would wrap in 32 bits and could
    // pass for a small size.
    return 4 + uint64_t{byteorder::le32(msgPayload(msg))} * kGadgetEntrySize;
}

bool parseAvailableGadgets(const MsgHeader* msg, uint32_t& count, std::vector<uint8_t>& entries,
                           uint32_t maxEntries)
{
    if (msg->payloadLength < 4)
        return false;
    const uint8_t* p = msgPayload(msg);
    const uint64_t n = byteorder::le32(p);
    if (gadgetBytesNeeded(msg) > msg->payloadLength)
        return false;
    // The limit applies only after the whole announced list was found present, so a truncated
    // message is refused even if its first maxEntries entries arrived.
    count = static_cast<uint32_t>(std::min<uint64_t>(n, maxEntries));
    entries.assign(p + 4, p + 4 + size_t{count} * kGadgetEntrySize);
    return true;
}

namespace {

void markIsoFailed(MsgPtr& msg)
{
    // Without room for the status the reply is only re-typed: the client
    // driver fails a reply too short for its fields as a whole.
    if (msg->payloadLength >= 12 || resizeMsg(msg, 12))
        byteorder::putLe32(msgPayload(msg), static_cast<uint32_t>(kIsoFailedStatus));
    msg->type = toByte(MsgType::IsoTransferAck);
}

} // namespace

bool convertIsoReply(MsgPtr& msg, bool* noRoom)
{
    if (noRoom)
        *noRoom = false;
    const uint32_t length = msg->payloadLength;
    if (length < 4)
    {
        markIsoFailed(msg);
        return false;
    }
    const int32_t result = static_cast<int32_t>(byteorder::le32(msgPayload(msg)));
    if (result < 0)
    {
        msg->type = toByte(MsgType::IsoTransferAck);
        return true;
    }
    const uint64_t r = static_cast<uint64_t>(result);
    if (12 + r > length)
    {
        markIsoFailed(msg);
        return false;
    }
    // What is left after the 12 fixed bytes and r data bytes must be descriptors of 12 bytes each:
    // length 136 with r = 100 gives (136 - 100 - 12) / 12 = 2 packets.
    const uint64_t n = (length - r - 12) / 12;
    if (n < 1 || n > 65535)
    {
        markIsoFailed(msg);
        return false;
    }

    const uint8_t* p = msgPayload(msg);
    uint64_t slotTotal = 0;
    uint64_t actualTotal = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint8_t* descriptor = p + 12 + 12 * i;
        const uint32_t slot = byteorder::le32(descriptor);
        const uint32_t actual = byteorder::le32(descriptor + 4);
        // Besides being inconsistent, a packet longer than its slot would make slot - actual wrap
        // in the final clearing.
        if (actual > slot)
        {
            markIsoFailed(msg);
            return false;
        }
        slotTotal += slot;
        actualTotal += actual;
    }
    if (r == 0 && actualTotal != 0 && 12 + 12 * n == length)
    {
        // The answer to an OUT transfer: no data region, the actual lengths
        // tell what was sent. Nothing needs spreading.
        msg->type = toByte(MsgType::IsoTransferAck);
        return true;
    }
    // The sum is checked in 64 bits before it is narrowed for resizeMsg. As no packet exceeds its
    // slot, the new length still covers all r packed bytes.
    const uint64_t newLength = 12 + 12 * n + slotTotal;
    if (actualTotal != r || kMsgHeaderSize + newLength > kMaxFrameSize)
    {
        markIsoFailed(msg);
        return false;
    }

    if (!resizeMsg(msg, static_cast<uint32_t>(newLength)))
    {
        // The kernel handles a failed frame as a lost one; a reply it never
        // gets would hold its request until cancelled.
        if (noRoom)
            *noRoom = true;
        markIsoFailed(msg);
        return false;
    }
    // resizeMsg may have moved the block, so the earlier pointer p must not be used from here on.
    uint8_t* payload = msgPayload(msg);
    uint8_t* data = payload + 12 + 12 * n;

    // Offsets of each slot: the sum of the slot lengths before it.
    std::vector<uint64_t> slotStart(n);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        slotStart[i] = offset;
        offset += byteorder::le32(payload + 12 + 12 * i);
    }
    // From the last packet down to the second, move each packet's bytes from
    // just before the end mark to the start of its slot; the first stays.
    uint64_t end = r;
    // Slots start at or after the packed position of their packet, so going backwards keeps a move
    // from overwriting packets not yet moved. With slots 100 and 100 and actual lengths 60 and 40,
    // r is 100; packet 1 moves from offset 60 to 100. A single packet skips the loop.
    for (uint64_t i = n - 1; i >= 1; --i)
    {
        const uint32_t actual = byteorder::le32(payload + 12 + 12 * i + 4);
        end -= actual;
        if (actual > 0 && slotStart[i] != end)
            std::memmove(data + slotStart[i], data + end, actual);
    }
    // The bytes between the packets are now gaps; clear what moved away.
    offset = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint32_t slot = byteorder::le32(payload + 12 + 12 * i);
        const uint32_t actual = byteorder::le32(payload + 12 + 12 * i + 4);
        // In the same example this clears 60 to 99 and 140 to 199, including the old copy of
        // packet 1.
        std::memset(data + offset + actual, 0, slot - actual);
        offset += slot;
    }
    msg->type = toByte(MsgType::IsoTransferAck);
    return true;
}

int rewriteUasDescriptors(MsgHeader* msg, const std::function<bool(uint32_t address)>& applies)
{
    if (msg->payloadLength < 16)
        return 0;
    uint8_t* p = msgPayload(msg);
    const int32_t status = static_cast<int32_t>(byteorder::le32(p + 8));
    // The first 8 bytes are the USB setup packet: 0x80 is a standard device-to-host request, 6 is
    // GET_DESCRIPTOR, and the high byte of wValue, 2, selects a configuration descriptor.
    if (status < 0 || p[0] != 0x80 || p[1] != 6 || p[3] != 2)
        return 0;
    if (!applies(msg->address))
        return 0;

    uint8_t* data = p + 16;
    uint64_t limit = byteorder::le32(p + 12);
    // The reported length may exceed what arrived, so the walk stops at the smaller of the two.
    if (limit > msg->payloadLength - 16)
        limit = msg->payloadLength - 16;

    int rewritten = 0;
    uint64_t offset = 0;
    while (offset + 1 < limit)
    {
        const uint8_t descriptorLength = data[offset];
        // A zero length would never advance the offset and the loop would not end.
        if (descriptorLength == 0)
            break;
        if (data[offset + 1] == 4)
        {
            // In an interface descriptor the class is at byte 5 and the protocol at byte 7. At
            // offset 9 the protocol is byte 16, so limit must be at least 17.
            if (offset + 7 >= limit)
                break;
            if (data[offset + 5] == 8 && data[offset + 7] == 0x62)
            {
                data[offset + 7] = 0x50;
                ++rewritten;
            }
        }
        offset += descriptorLength;
    }
    return rewritten;
}

} // namespace servercodec
