/*
 * Creates, resizes and frees the single heap blocks that hold a header and its payload. The blocks
 * come from the C allocator, so that resizeMsg can realloc them and freeMsg can free them.
 * MsgDeleter adds the refund of a received message's charge once the block is gone.
 */
#include "connection/MsgHeader.h"

#include <cstdlib>
#include <cstring>

#include "connection/ReceiveCredit.h"

MsgPtr allocMsg(MsgType type, uint32_t payloadLength)
{
    void* block = std::calloc(1, kMsgHeaderSize + static_cast<size_t>(payloadLength));
    if (!block)
        return nullptr;
    MsgPtr msg(static_cast<MsgHeader*>(block));
    msg->type = toByte(type);
    msg->payloadLength = payloadLength;
    return msg;
}

MsgPtr allocMsgToFill(MsgType type, uint32_t payloadLength, uint32_t zeroedPayload)
{
    // The clamp keeps the memset below inside the block when more zeroed bytes are asked for than
    // the payload has.
    if (zeroedPayload > payloadLength)
        zeroedPayload = payloadLength;
    void* block = std::malloc(kMsgHeaderSize + static_cast<size_t>(payloadLength));
    if (!block)
        return nullptr;
    std::memset(block, 0, kMsgHeaderSize + static_cast<size_t>(zeroedPayload));
    MsgPtr msg(static_cast<MsgHeader*>(block));
    msg->type = toByte(type);
    msg->payloadLength = payloadLength;
    return msg;
}

void freeMsg(MsgHeader* msg)
{
    std::free(msg);
}

void MsgDeleter::operator()(MsgHeader* msg)
{
    freeMsg(msg);
    if (credit)
    {
        // Cleared first: a pointer that is given another block afterwards
        // does not return the same charge twice.
        std::shared_ptr<ReceiveCredit> account;
        account.swap(credit);
        account->refund(charged, lane, room);
        charged = 0;
        lane = {};
        room = {};
    }
}

bool resizeMsg(MsgPtr& msg, uint32_t newPayloadLength)
{
    const size_t oldSize = msgSize(msg.get());
    const size_t newSize = kMsgHeaderSize + static_cast<size_t>(newPayloadLength);
    MsgDeleter& deleter = msg.get_deleter();
    if (deleter.credit && !deleter.credit->chargeGrowth(deleter, newSize))
        return false;
    void* block = std::realloc(msg.get(), newSize);
    if (!block)
        return false; // a charge taken for it comes back with the message
    msg.release(); // realloc took the old block
    // Growing from 4 to 10 payload bytes takes the block from 37 to 43 bytes and zeroes the last
    // 6.
    if (newSize > oldSize)
        std::memset(static_cast<uint8_t*>(block) + oldSize, 0, newSize - oldSize);
    // The pointer is empty here, so reset runs no deleter and the charge kept there carries over
    // to the new block.
    msg.reset(static_cast<MsgHeader*>(block));
    msg->payloadLength = newPayloadLength;
    return true;
}
