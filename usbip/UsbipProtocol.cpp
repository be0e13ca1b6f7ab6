/*
 * Translates between the USB/IP structs and big-endian words at fixed offsets. The header
 * functions share the first 20 bytes through decodeBasicHeader() and encodeBasic() and go on from
 * offset 20 with their own fields. No function is told the buffer size, so the caller must provide
 * a full 48-byte header or 16-byte packet descriptor.
 */
#include "usbip/UsbipProtocol.h"

#include <cstring>

#include "payloads/ByteOrder.h"

using byteorder::be32;
using byteorder::putBe32;

namespace usbip {

namespace {

void encodeBasic(const BasicHeader& base, uint8_t* out)
{
    putBe32(out + 0, base.command);
    putBe32(out + 4, base.seqnum);
    putBe32(out + 8, base.devid);
    putBe32(out + 12, base.direction);
    putBe32(out + 16, base.ep);
}

} // namespace

BasicHeader decodeBasicHeader(const uint8_t* header)
{
    BasicHeader base;
    base.command = be32(header + 0);
    base.seqnum = be32(header + 4);
    base.devid = be32(header + 8);
    base.direction = be32(header + 12);
    base.ep = be32(header + 16);
    return base;
}

CmdSubmit decodeCmdSubmit(const uint8_t* header)
{
    CmdSubmit cmd;
    cmd.base = decodeBasicHeader(header);
    cmd.transferFlags = be32(header + 20);
    cmd.transferBufferLength = be32(header + 24);
    cmd.startFrame = be32(header + 28);
    cmd.numberOfPackets = be32(header + 32);
    cmd.interval = be32(header + 36);
    // Copied as raw bytes, not through be32, so the fields inside keep their USB little-endian
    // order.
    std::memcpy(cmd.setup, header + 40, kSetupSize);
    return cmd;
}

CmdUnlink decodeCmdUnlink(const uint8_t* header)
{
    CmdUnlink cmd;
    cmd.base = decodeBasicHeader(header);
    cmd.unlinkSeqnum = be32(header + 20);
    return cmd;
}

void encodeRetSubmit(const RetSubmit& ret, uint8_t* out)
{
    // Clears first, as clearing later would wipe the encoded words; bytes 40 to 47 are written by
    // nothing else.
    std::memset(out, 0, kHeaderSize);
    encodeBasic(ret.base, out);
    // The cast keeps the two's complement bits: -104 goes out as 0xffffff98.
    putBe32(out + 20, static_cast<uint32_t>(ret.status));
    putBe32(out + 24, ret.actualLength);
    putBe32(out + 28, ret.startFrame);
    putBe32(out + 32, ret.numberOfPackets);
    putBe32(out + 36, ret.errorCount);
}

void encodeRetUnlink(const RetUnlink& ret, uint8_t* out)
{
    std::memset(out, 0, kHeaderSize);
    encodeBasic(ret.base, out);
    putBe32(out + 20, static_cast<uint32_t>(ret.status));
}

IsoPacketDescriptor decodeIsoDescriptor(const uint8_t* in)
{
    IsoPacketDescriptor d;
    d.offset = be32(in + 0);
    d.length = be32(in + 4);
    d.actualLength = be32(in + 8);
    d.status = static_cast<int32_t>(be32(in + 12));
    return d;
}

void encodeIsoDescriptor(const IsoPacketDescriptor& descriptor, uint8_t* out)
{
    putBe32(out + 0, descriptor.offset);
    putBe32(out + 4, descriptor.length);
    putBe32(out + 8, descriptor.actualLength);
    putBe32(out + 12, static_cast<uint32_t>(descriptor.status));
}

int64_t isoPacketCount(uint32_t numberOfPackets)
{
    // Must come before the limit check, which would turn 0xffffffff into a protocol error. A count
    // of exactly 1024 still passes.
    if (numberOfPackets == kNotIsochronous)
        return 0;
    if (numberOfPackets > kMaxIsoPackets)
        return -1;
    return numberOfPackets;
}

} // namespace usbip
