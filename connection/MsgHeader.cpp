#include "connection/MsgHeader.h"

#include <cstdlib>
#include <cstring>

MsgHeader* allocMsg(MsgType type, uint32_t payloadLength)
{
    void* block = std::calloc(1, kMsgHeaderSize + static_cast<size_t>(payloadLength));
    if (!block)
        return nullptr;
    auto* msg = static_cast<MsgHeader*>(block);
    msg->type = toByte(type);
    msg->payloadLength = payloadLength;
    return msg;
}

MsgHeader* allocMsgToFill(MsgType type, uint32_t payloadLength, uint32_t zeroedPayload)
{
    if (zeroedPayload > payloadLength)
        zeroedPayload = payloadLength;
    void* block = std::malloc(kMsgHeaderSize + static_cast<size_t>(payloadLength));
    if (!block)
        return nullptr;
    std::memset(block, 0, kMsgHeaderSize + static_cast<size_t>(zeroedPayload));
    auto* msg = static_cast<MsgHeader*>(block);
    msg->type = toByte(type);
    msg->payloadLength = payloadLength;
    return msg;
}

void freeMsg(MsgHeader* msg)
{
    std::free(msg);
}

MsgHeader* resizeMsg(MsgHeader* msg, uint32_t newPayloadLength)
{
    const size_t oldSize = msgSize(msg);
    const size_t newSize = kMsgHeaderSize + static_cast<size_t>(newPayloadLength);
    void* block = std::realloc(msg, newSize);
    if (!block)
        return nullptr;
    if (newSize > oldSize)
        std::memset(static_cast<uint8_t*>(block) + oldSize, 0, newSize - oldSize);
    auto* resized = static_cast<MsgHeader*>(block);
    resized->payloadLength = newPayloadLength;
    return resized;
}
