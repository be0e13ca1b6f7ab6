#pragma once

#include <cstddef>
#include <cstdint>

#include "connection/MsgType.h"

// The 33-byte header of every server message, packed and little-endian on
// the wire and in memory alike (the program runs on little-endian hosts).
// A message is one zero-filled heap block of 33 + payloadLength bytes; the
// payload starts right after the header. Whoever holds the pointer owns the
// block and frees it with freeMsg (or hands it on).
#pragma pack(push, 1)
struct MsgHeader
{
    uint8_t type;
    uint32_t timeoutMs;
    uint32_t tag;
    uint8_t context[16];
    uint32_t address;
    uint32_t payloadLength;
};
#pragma pack(pop)

static_assert(sizeof(MsgHeader) == 33, "MsgHeader must be 33 bytes");

constexpr size_t kMsgHeaderSize = sizeof(MsgHeader);

// Largest frame size accepted or sent, either size of a frame header.
constexpr uint32_t kMaxFrameSize = 52428800;

// Allocates a zero-filled message of the type with room for payloadLength
// payload bytes and sets type and payloadLength. Null when out of memory.
MsgHeader* allocMsg(MsgType type, uint32_t payloadLength);

// allocMsg for a builder that writes the payload's last bytes itself (data
// read straight into the block): only the header and the first
// `zeroedPayload` payload bytes are zero-filled; the builder must write
// every byte after them before the message leaves its hands.
MsgHeader* allocMsgToFill(MsgType type, uint32_t payloadLength, uint32_t zeroedPayload);

// Frees a message block (null is allowed).
void freeMsg(MsgHeader* msg);

// Grows (or shrinks) a message to a new payload length, zero-filling any new
// bytes and updating payloadLength. Returns the new block (the old pointer is
// no longer valid), or null when out of memory (the old block is untouched).
MsgHeader* resizeMsg(MsgHeader* msg, uint32_t newPayloadLength);

inline uint8_t* msgPayload(MsgHeader* msg) { return reinterpret_cast<uint8_t*>(msg) + kMsgHeaderSize; }
inline const uint8_t* msgPayload(const MsgHeader* msg)
{
    return reinterpret_cast<const uint8_t*>(msg) + kMsgHeaderSize;
}
inline size_t msgSize(const MsgHeader* msg) { return kMsgHeaderSize + msg->payloadLength; }
inline MsgType msgType(const MsgHeader* msg) { return static_cast<MsgType>(msg->type); }
