#pragma once

#include <cstddef>
#include <cstdint>

#include "payloads/ByteOrder.h"

// The 8-byte header in front of every message on the stream: the size of
// the LZ4 block that follows (0 when the message follows uncompressed) and
// the size of the message itself (33 + payloadLength). Both little-endian.
struct FrameHeader
{
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;

    static constexpr size_t kSize = 8;

    void encode(uint8_t* out) const
    {
        byteorder::putLe32(out, compressedSize);
        byteorder::putLe32(out + 4, uncompressedSize);
    }

    static FrameHeader decode(const uint8_t* in)
    {
        FrameHeader header;
        header.compressedSize = byteorder::le32(in);
        header.uncompressedSize = byteorder::le32(in + 4);
        return header;
    }

    // Number of body bytes that follow the header on the stream.
    size_t bodySize() const { return compressedSize != 0 ? compressedSize : uncompressedSize; }
    bool isCompressed() const { return compressedSize != 0; }
};
