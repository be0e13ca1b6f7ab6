/*
 * Turns USB/IP request values into server messages by writing little-endian fields at fixed
 * payload offsets, and reads a BindAck payload the other way. The builders share one pattern:
 * allocate the fixed part plus data, give up with null if that fails, fill in header and fields,
 * then append the OUT data. The setup predicates work on what readSetup decodes and let a caller
 * pick out the control requests that have a message or answer of their own. No state is kept
 * between calls.
 */
#include "usbip/TransferMessages.h"

#include <algorithm>
#include <cstring>

#include "payloads/ByteOrder.h"
#include "usbip/UsbipProtocol.h"

using byteorder::be32;
using byteorder::le16;
using byteorder::putLe32;

namespace transfer {

namespace {

// Sets only the header fields that differ between requests; payload bytes a builder does not write
// stay zero from the allocation.
MsgPtr newRequest(MsgType type, uint32_t timeoutMs, uint32_t tag, uint32_t address, uint32_t payloadLength)
{
    MsgPtr msg = allocMsg(type, payloadLength);
    if (!msg)
        return nullptr;
    msg->timeoutMs = timeoutMs;
    msg->tag = tag;
    msg->address = address;
    return msg;
}

} // namespace

// Only the lowest bit of direction counts, while ep goes in unmasked and so has to be below 128 to
// leave the direction bit alone.
uint32_t endpointWord(uint32_t direction, uint32_t ep)
{
    return ((direction & 1u) << 7) | ep;
}

// Each known bit moves up one place, so 0x3 becomes 0x6 and 0x200 becomes 0.
uint8_t serverTransferFlags(uint32_t usbipFlags)
{
    uint8_t flags = 0;
    if (usbipFlags & 0x1)
        flags |= 0x2;
    if (usbipFlags & 0x2)
        flags |= 0x4;
    return flags;
}

// Reads exactly eight bytes, words little-endian: 80 06 00 01 00 00 12 00 gives wValue 0x0100 and
// wLength 18.
SetupPacket readSetup(const uint8_t* setup)
{
    SetupPacket s;
    s.bmRequestType = setup[0];
    s.bRequest = setup[1];
    s.wValue = le16(setup + 2);
    s.wIndex = le16(setup + 4);
    s.wLength = le16(setup + 6);
    return s;
}

bool isSetAddress(const SetupPacket& s)
{
    return s.bmRequestType == 0x00 && s.bRequest == 5;
}

// wIndex is not tested because it carries the endpoint whose halt is cleared.
bool isClearEndpointHalt(const SetupPacket& s)
{
    return s.bmRequestType == 0x02 && s.bRequest == 1 && s.wValue == 0;
}

// wValue is left out of the test because it holds the configuration number, which may be any.
bool isSetConfiguration(const SetupPacket& s)
{
    return s.bmRequestType == 0x00 && s.bRequest == 9 && s.wIndex == 0 && s.wLength == 0;
}

bool isFunctionSuspend(const SetupPacket& s)
{
    return s.bmRequestType == 0x01 && s.bRequest == 0x03 && s.wValue == 0 && s.wIndex == 0x0100 &&
           s.wLength == 0;
}

// Payload: a zero word, the flags as a full word, the setup bytes unchanged at 8, data from 16.
MsgPtr buildCtrlTransfer(uint32_t tag, uint32_t address, uint32_t usbipFlags, const uint8_t* setup,
                             const uint8_t* outData, uint32_t outLength)
{
    MsgPtr msg = newRequest(MsgType::CtrlTransfer, kRequestTimeoutMs, tag, address, kCtrlFixed + outLength);
    if (!msg)
        return nullptr;
    uint8_t* p = msgPayload(msg);
    putLe32(p + 0, 0);
    putLe32(p + 4, serverTransferFlags(usbipFlags));
    std::memcpy(p + 8, setup, usbip::kSetupSize);
    if (outLength)
        std::memcpy(p + kCtrlFixed, outData, outLength);
    return msg;
}

// transferLength is the size of the transfer and outLength the bytes that travel with the message.
// With outLength 0 and transferLength 512, the payload is just the 13 fixed bytes.
MsgPtr buildBulkIntTransfer(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                                uint32_t endpointType, uint32_t transferLength, const uint8_t* outData,
                                uint32_t outLength)
{
    MsgPtr msg =
        newRequest(MsgType::BulkIntTransfer, kRequestTimeoutMs, tag, address, kBulkIntFixed + outLength);
    if (!msg)
        return nullptr;
    uint8_t* p = msgPayload(msg);
    putLe32(p + 0, endpoint);
    p[4] = serverTransferFlags(usbipFlags);
    // The flags take a single byte here, unlike in the control request, so the following words sit
    // at the odd offsets 5 and 9.
    putLe32(p + 5, endpointType);
    putLe32(p + 9, transferLength);
    if (outLength)
        std::memcpy(p + kBulkIntFixed, outData, outLength);
    return msg;
}

// The caller must fill all outLength bytes before queueing the message, since they hold
// indeterminate content until then. One length serves both as transfer length and as data size.
MsgPtr buildBulkIntOutForData(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                                  uint32_t endpointType, uint32_t outLength)
{
    MsgPtr msg = allocMsgToFill(MsgType::BulkIntTransfer, kBulkIntFixed + outLength, kBulkIntFixed);
    if (!msg)
        return nullptr;
    msg->timeoutMs = kRequestTimeoutMs;
    msg->tag = tag;
    msg->address = address;
    uint8_t* p = msgPayload(msg);
    putLe32(p + 0, endpoint);
    p[4] = serverTransferFlags(usbipFlags);
    putLe32(p + 5, endpointType);
    putLe32(p + 9, outLength);
    return msg;
}

MsgPtr buildClearHalt(uint32_t tag, uint32_t address, uint16_t endpoint)
{
    MsgPtr msg = newRequest(MsgType::ClearHalt, 0, tag, address, 4);
    // A failed allocation skips the write and is passed on as null.
    if (msg)
        putLe32(msgPayload(msg), endpoint);
    return msg;
}

MsgPtr buildUnlinkTransfer(uint32_t tag, uint32_t address, uint32_t endpoint)
{
    MsgPtr msg = newRequest(MsgType::UnlinkTransfer, 0, tag, address, 4);
    if (msg)
        putLe32(msgPayload(msg), endpoint);
    return msg;
}

MsgPtr buildIsoTransfer(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                            uint32_t transferLength, uint32_t startFrame, const uint8_t* kernelDescriptors,
                            uint32_t packets, const uint8_t* outData, uint32_t outLength)
{
    // Two packets with 384 OUT bytes need 17 + 24 + 384 = 425 payload bytes. The sum is formed in
    // 32 bits, so packets and outLength must be bounded before the call.
    const uint32_t descriptorBytes = kIsoRequestDescriptorSize * packets;
    MsgPtr msg = newRequest(MsgType::IsoTransfer, 0, tag, address, kIsoFixed + descriptorBytes + outLength);
    if (!msg)
        return nullptr;
    uint8_t* p = msgPayload(msg);
    putLe32(p + 0, endpoint);
    p[4] = serverTransferFlags(usbipFlags);
    putLe32(p + 5, transferLength);
    putLe32(p + 9, startFrame);
    putLe32(p + 13, packets);
    // The kernel's descriptors are 16 bytes apart and the server's 12, so the two offsets advance
    // differently: for i = 2 the length is read at byte 36 and written at 17 + 24 = 41.
    for (uint32_t i = 0; i < packets; ++i)
    {
        // Only the packet length; the other two words stay 0.
        const uint32_t length = be32(kernelDescriptors + i * usbip::kIsoDescriptorSize + 4);
        putLe32(p + kIsoFixed + i * kIsoRequestDescriptorSize, length);
    }
    if (outLength)
        std::memcpy(p + kIsoFixed + descriptorBytes, outData, outLength);
    return msg;
}

MsgPtr buildFunctionSuspendAck(const MsgHeader* request)
{
    MsgPtr ack = allocMsg(MsgType::CtrlTransferAck, 16);
    if (!ack)
        return nullptr;
    ack->timeoutMs = 0;
    ack->tag = request->tag;
    std::memcpy(ack->context, request->context, sizeof(ack->context));
    ack->address = request->address;
    // Must agree with isFunctionSuspend: the wIndex bytes 00 01 are 0x0100 in little-endian order.
    static const uint8_t setup[usbip::kSetupSize] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(msgPayload(ack), setup, sizeof(setup));
    // Status 0 and actual length 0 are already zero.
    return ack;
}

// deviceBlock points into the message, so the view must not outlive it; the name is a copy.
BindAckView readBindAck(const MsgHeader* msg)
{
    BindAckView view;
    const uint8_t* p = msgPayload(msg);
    const size_t length = msg->payloadLength;
    // Too short for the speed byte: the untouched defaults tell the caller that nothing was read.
    if (length < 5)
        return view;
    view.hasSpeed = true;
    view.speedCode = p[4];
    view.deviceBlock = p + 5;
    // A short payload yields a partial block: 105 bytes give a block length of 100 with complete
    // false. A longer one is capped so that the name is not counted as block.
    view.deviceBlockLength = std::min(length - 5, kDeviceBlockSize);
    view.complete = length >= kBindAckDeviceBlockEnd;
    if (length > kBindAckDeviceBlockEnd)
    {
        const char* name = reinterpret_cast<const char*>(p + kBindAckDeviceBlockEnd);
        const size_t available = length - kBindAckDeviceBlockEnd;
        // The name need not end in a zero byte, so the search stops at the payload's end.
        view.name.assign(name, strnlen(name, available));
    }
    return view;
}

} // namespace transfer
