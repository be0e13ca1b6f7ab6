#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/testserver/HubMessages.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/WireCodec.h"

// A server's flood of messages the client answers, for the tests of what
// the client queues on the way out.
namespace zvts {

constexpr size_t kFloodBatchMessages = 20000;

// About a megabyte of frames: ServerPing, or grants (BindAck, status 1) of
// a device nobody asked for.
inline Bytes floodBatch(bool pings)
{
    const Bytes frame = encodeFrame(pings ? makeMessage(kServerPing, Bytes(8, 0)) : bindAckMessage(5, 1, 4));
    Bytes out;
    for (size_t i = 0; i < kFloodBatchMessages; ++i)
        out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Grants of ever new devices: the batch's device addresses from `*next` on.
inline void renumberGrants(Bytes* grants, uint32_t* next)
{
    const size_t frameSize = grants->size() / kFloodBatchMessages;
    // The device address: 25 bytes into the message, after the frame header.
    for (size_t at = kFrameHeaderSize + 25; at < grants->size(); at += frameSize)
    {
        const uint32_t address = (*next)++;
        std::memcpy(grants->data() + at, &address, 4); // little-endian host
    }
}

} // namespace zvts
