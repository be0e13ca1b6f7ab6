#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "connection/MsgType.h"

// The 33-byte header of every server message, packed and little-endian on
// the wire and in memory alike (the program runs on little-endian hosts).
// A message is one zero-filled heap block of 33 + payloadLength bytes; the
// payload starts right after the header. Its owner is a MsgPtr: whoever
// holds it frees the block by letting it go, or hands it on by moving it.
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

class ReceiveCredit;
enum class BudgetLane : uint8_t;
enum class BudgetRoom : uint8_t;

// Frees a message block (null is allowed); only the owner below calls it.
void freeMsg(MsgHeader* msg);

// Frees the block and, for a received message, gives its charge back to
// the connection's receive account (ReceiveCredit) and to the receive
// budget's lane (and room) it was counted in, so that the receive side may
// read on. The charge stays with the block when it is resized; what it
// grows by is charged first (resizeMsg).
struct MsgDeleter
{
    std::shared_ptr<ReceiveCredit> credit;
    uint32_t charged = 0;
    BudgetLane lane{};
    BudgetRoom room{};
    void operator()(MsgHeader* msg);
};
// The one owner of a message block.
using MsgPtr = std::unique_ptr<MsgHeader, MsgDeleter>;

// Allocates a zero-filled message of the type with room for payloadLength
// payload bytes and sets type and payloadLength. Null when out of memory.
MsgPtr allocMsg(MsgType type, uint32_t payloadLength);

// allocMsg for a builder that writes the payload's last bytes itself (data
// read straight into the block): only the header and the first
// `zeroedPayload` payload bytes are zero-filled; the builder must write
// every byte after them before the message leaves its hands.
MsgPtr allocMsgToFill(MsgType type, uint32_t payloadLength, uint32_t zeroedPayload);

// Grows (or shrinks) a message to a new payload length, zero-filling any new
// bytes and updating payloadLength; `msg` then owns the new block. A
// received message's growth is charged to its account before anything is
// allocated, without waiting (ReceiveCredit::chargeGrowth). False when out
// of memory or when the receive budget has no room for the growth now (the
// old block is untouched).
bool resizeMsg(MsgPtr& msg, uint32_t newPayloadLength);

inline uint8_t* msgPayload(MsgHeader* msg) { return reinterpret_cast<uint8_t*>(msg) + kMsgHeaderSize; }
inline const uint8_t* msgPayload(const MsgHeader* msg)
{
    return reinterpret_cast<const uint8_t*>(msg) + kMsgHeaderSize;
}
inline size_t msgSize(const MsgHeader* msg) { return kMsgHeaderSize + msg->payloadLength; }
inline MsgType msgType(const MsgHeader* msg) { return static_cast<MsgType>(msg->type); }
inline uint8_t* msgPayload(const MsgPtr& msg) { return msgPayload(msg.get()); }
inline size_t msgSize(const MsgPtr& msg) { return msgSize(msg.get()); }
inline MsgType msgType(const MsgPtr& msg) { return msgType(msg.get()); }
