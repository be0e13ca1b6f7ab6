/*
 * Turns transfer request payloads into TransferRequest values and builds the transfer acks and the
 * two forms of bind reply. Decoding checks the payload length before each group of reads; encoding
 * appends the fields in wire order, then any data. The decoder stores the request's tag, context
 * and address in a head, which the transfer ack builders take back so that a reply carries its
 * request's identity. No state is kept between calls.
 */
#include "tests/testserver/TransferCodec.h"

#include <algorithm>
#include <cstring>

#include "tests/testserver/HubMessages.h"

namespace zvts {

namespace {

// makeMessage takes the address before the tag, and the context is not among its arguments, so it
// is copied in afterwards.
Message reply(uint8_t type, const ReplyHead& head, Bytes payload)
{
    Message m = makeMessage(type, std::move(payload), head.address, head.tag);
    m.context = head.context;
    return m;
}

// Guards the reads that follow it: leaves *error alone on success, else writes a text such as
// "ClearHalt: 3 payload bytes, need 4".
bool need(const Message& m, size_t bytes, const char* what, std::string* error)
{
    if (m.payload.size() >= bytes)
        return true;
    *error = std::string(what) + ": " + std::to_string(m.payload.size()) + " payload bytes, need " +
             std::to_string(bytes);
    return false;
}

} // namespace

std::string fieldText(const uint8_t* field, size_t width)
{
    // Testing n < width first keeps a field without a zero byte from being read past its end; such
    // a field yields all its width characters.
    size_t n = 0;
    while (n < width && field[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

bool isTransferRequest(uint8_t type)
{
    switch (type)
    {
    case kCtrlTransfer:
    case kBulkIntTransfer:
    case kClearHalt:
    case kUnlinkTransfer:
    case kIsoTransfer:
    case kIsoTransferV2:
        return true;
    default:
        return false;
    }
}

bool decodeTransferRequest(const Message& m, TransferRequest* out, std::string* error)
{
    *out = TransferRequest();
    // Type and head are filled before any length check, so they hold the request's values even
    // when false is returned; the other fields may then be incomplete.
    out->type = m.type;
    out->head.tag = m.tag;
    out->head.context = m.context;
    out->head.address = m.address;
    const uint8_t* p = m.payload.data();
    switch (m.type)
    {
    case kCtrlTransfer:
        out->kind = TransferRequest::Kind::Control;
        if (!need(m, 16, "CtrlTransfer", error))
            return false;
        out->endpoint = getU32(p);
        out->flags = getU32(p + 4);
        std::memcpy(out->setup.data(), p + 8, 8);
        out->data.assign(p + 16, p + m.payload.size());
        // Bytes 6 and 7 of the setup packet are wLength, low byte first: 0x12, 0x01 gives 0x0112 =
        // 274. This is the length asked for, independent of data.size().
        out->length = static_cast<uint32_t>(out->setup[6] | (out->setup[7] << 8));
        return true;
    case kBulkIntTransfer:
        out->kind = TransferRequest::Kind::BulkInt;
        if (!need(m, 13, "BulkIntTransfer", error))
            return false;
        out->endpoint = getU32(p);
        out->flags = p[4];
        out->endpointType = getU32(p + 5);
        out->length = getU32(p + 9);
        out->data.assign(p + 13, p + m.payload.size());
        return true;
    case kClearHalt:
        out->kind = TransferRequest::Kind::ClearHalt;
        if (!need(m, 4, "ClearHalt", error))
            return false;
        out->endpoint = getU32(p);
        return true;
    case kUnlinkTransfer:
        out->kind = TransferRequest::Kind::Unlink;
        if (!need(m, 4, "UnlinkTransfer", error))
            return false;
        out->endpoint = getU32(p);
        return true;
    case kIsoTransfer:
    case kIsoTransferV2:
    {
        out->kind = TransferRequest::Kind::Iso;
        if (!need(m, 17, "IsoTransfer", error))
            return false;
        out->endpoint = getU32(p);
        out->flags = p[4];
        out->length = getU32(p + 5);
        out->startFrame = getU32(p + 9);
        const uint32_t n = getU32(p + 13);
        // 12ull keeps the product from wrapping in 32 bits: n = 0x40000000 would give 0, and a
        // 17-byte payload would pass. The loop below relies on this check for its bounds.
        if (!need(m, 17 + 12ull * n, "IsoTransfer descriptors", error))
            return false;
        // Only the first word of each 12-byte descriptor, the packet length, is kept.
        for (uint32_t i = 0; i < n; ++i)
            out->packetLengths.push_back(getU32(p + 17 + 12 * i));
        out->data.assign(p + 17 + 12 * n, p + m.payload.size());
        return true;
    }
    default:
        *error = "not a transfer request: type " + std::to_string(m.type);
        return false;
    }
}

Message ctrlTransferAck(const ReplyHead& head, const std::array<uint8_t, 8>& setup, int32_t status,
                        uint32_t actualLength, const std::vector<uint8_t>& data)
{
    Bytes p;
    p.reserve(16 + data.size());
    p.insert(p.end(), setup.begin(), setup.end());  // 0: setup echoed
    // A negative status goes out as its two's complement pattern: -32 becomes 0xFFFFFFE0.
    putU32(p, static_cast<uint32_t>(status));        // 8
    putU32(p, actualLength);                         // 12
    p.insert(p.end(), data.begin(), data.end());     // 16: IN data
    return reply(kCtrlTransferAck, head, std::move(p));
}

Message bulkIntTransferAck(const ReplyHead& head, int32_t result, const std::vector<uint8_t>& data)
{
    Bytes p;
    p.reserve(4 + data.size());
    putU32(p, static_cast<uint32_t>(result));     // 0: result
    p.insert(p.end(), data.begin(), data.end());  // 4: IN data
    return reply(kBulkIntTransferAck, head, std::move(p));
}

Message clearHaltAck(const ReplyHead& head, int32_t status)
{
    Bytes p;
    putU32(p, static_cast<uint32_t>(status));
    return reply(kClearHaltAck, head, std::move(p));
}

Message unlinkTransferAck(const ReplyHead& head, int32_t status)
{
    Bytes p;
    putU32(p, static_cast<uint32_t>(status));
    return reply(kUnlinkTransferAck, head, std::move(p));
}

namespace {

// Builds the part both iso replies share: 12 bytes of head and 12 per packet, so with two packets
// the data starts at offset 36.
Bytes isoHead(int32_t result, uint32_t errorCount, uint32_t startFrame, const std::vector<IsoReplyPacket>& packets)
{
    Bytes p;
    putU32(p, static_cast<uint32_t>(result)); // 0
    putU32(p, errorCount);                    // 4
    putU32(p, startFrame);                    // 8
    for (const IsoReplyPacket& packet : packets)
    {
        putU32(p, packet.length);
        putU32(p, packet.actualLength);
        putU32(p, static_cast<uint32_t>(packet.status));
    }
    return p;
}

} // namespace

Message isoTransferAck(const ReplyHead& head, int32_t result, uint32_t errorCount, uint32_t startFrame,
                       const std::vector<IsoReplyPacket>& packets)
{
    Bytes p = isoHead(result, errorCount, startFrame, packets);
    // With a negative result the reply ends after the descriptors. Otherwise two packets of length
    // 192 holding 10 and 20 bytes put the second at region + 192; resize fills the 182-byte gap
    // with zeros, and the region ends at 212 because the last slot is not padded.
    if (result >= 0)
    {
        const size_t region = p.size();
        size_t slot = 0;
        for (const IsoReplyPacket& packet : packets)
        {
            // Data beyond the packet's length is cut, so it cannot run into the next slot.
            const size_t count = std::min<size_t>(packet.data.size(), packet.length);
            if (count)
            {
                p.resize(std::max(p.size(), region + slot + count));
                std::copy(packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(count),
                          p.begin() + static_cast<std::ptrdiff_t>(region + slot));
            }
            // Moves on by the full length even when the packet has no data, which keeps the later
            // slots in place.
            slot += packet.length;
        }
    }
    return reply(kIsoTransferAck, head, std::move(p));
}

Message isoTransferV2Ack(const ReplyHead& head, int32_t status, uint32_t errorCount, uint32_t startFrame,
                         const std::vector<IsoReplyPacket>& packets)
{
    // The sum is needed before the head is written, since it is the result field. It adds up
    // data.size(), not actualLength, and nothing is cut to packet.length here: packets holding 10
    // and 20 bytes give result 30.
    uint32_t total = 0;
    if (status >= 0)
        for (const IsoReplyPacket& packet : packets)
            total += static_cast<uint32_t>(packet.data.size());
    Bytes p = isoHead(status < 0 ? status : static_cast<int32_t>(total), errorCount, startFrame, packets);
    if (status >= 0)
        for (const IsoReplyPacket& packet : packets)
            p.insert(p.end(), packet.data.begin(), packet.data.end());
    return reply(kIsoTransferV2Ack, head, std::move(p));
}

Message bindAckWithDevice(uint32_t address, uint8_t speed, const std::vector<uint8_t>& descriptors,
                          const std::string& name)
{
    Bytes p;
    p.reserve(5 + kDeviceBlockSize + name.size() + 1);
    putU32(p, 1);      // 0: status, bound
    p.push_back(speed); // 4: speed code
    const size_t block = std::min(descriptors.size(), kDeviceBlockSize);
    p.insert(p.end(), descriptors.begin(), descriptors.begin() + static_cast<std::ptrdiff_t>(block));
    // Resizing to an absolute size pads a short block: 18 descriptor bytes are followed by 65,535
    // zeros, so the name starts at 5 + 65553 = 65558 whatever was given.
    p.resize(5 + kDeviceBlockSize, 0);             // 5: device block
    p.insert(p.end(), name.begin(), name.end());    // 65558: name
    p.push_back(0);
    return makeMessage(kBindAck, std::move(p), address);
}

Message bindAckRefused(uint32_t address, int32_t status)
{
    Bytes p;
    putU32(p, static_cast<uint32_t>(status));
    return makeMessage(kBindAck, std::move(p), address);
}

} // namespace zvts
