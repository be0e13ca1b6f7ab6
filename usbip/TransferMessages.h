#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/MsgHeader.h"

// The server messages that carry USB transfers: the requests built from the
// kernel's USB/IP requests, the local answer to a USB 3 function suspend,
// and what the bridge reads of a BindAck. Pure functions over message
// blocks (little-endian, zero-filled, 33-byte header + payload).
namespace transfer {

// Time-out the server applies to control and bulk/interrupt requests.
constexpr uint32_t kRequestTimeoutMs = 3000;

// Fixed payload bytes before the data of each request.
constexpr uint32_t kCtrlFixed = 16;
constexpr uint32_t kBulkIntFixed = 13;
constexpr uint32_t kIsoFixed = 17;
constexpr uint32_t kIsoRequestDescriptorSize = 12;

// Largest transfer buffer whose request and reply both stay within the
// frame limit, whatever their form (the isochronous one with the most
// packets is the largest).
constexpr uint32_t kMaxTransferLength =
    kMaxFrameSize - static_cast<uint32_t>(kMsgHeaderSize) - kIsoFixed - kIsoRequestDescriptorSize * 1024;

// Pipe types carried by BulkIntTransfer (the Linux numbering).
constexpr uint32_t kEndpointTypeInterrupt = 1;
constexpr uint32_t kEndpointTypeBulk = 3;

// direction << 7 | endpoint number (IN endpoint 2 is 0x82).
uint32_t endpointWord(uint32_t direction, uint32_t ep);

// USB/IP transfer_flags to the server's flags: URB_SHORT_NOT_OK (bit 0)
// gives 2, URB_ISO_ASAP (bit 1) gives 4; nothing else is passed on.
uint8_t serverTransferFlags(uint32_t usbipFlags);

// Fields of an 8-byte USB setup packet.
struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};
SetupPacket readSetup(const uint8_t* setup);

bool isSetAddress(const SetupPacket& setup);
bool isClearEndpointHalt(const SetupPacket& setup);
bool isSetConfiguration(const SetupPacket& setup);
// USB 3 SET_FEATURE(FUNCTION_SUSPEND) to interface 0, suspend option 1.
bool isFunctionSuspend(const SetupPacket& setup);

// Requests to the server. Each returns a new message (null when out of
// memory); outData may be null when outLength is 0.
MsgPtr buildCtrlTransfer(uint32_t tag, uint32_t address, uint32_t usbipFlags, const uint8_t* setup,
                             const uint8_t* outData, uint32_t outLength);
MsgPtr buildBulkIntTransfer(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                                uint32_t endpointType, uint32_t transferLength, const uint8_t* outData,
                                uint32_t outLength);
// A BulkIntTransfer of an OUT request whose `outLength` data bytes the
// caller reads straight into bulkIntData() (they are not zero-filled).
MsgPtr buildBulkIntOutForData(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                                  uint32_t endpointType, uint32_t outLength);
inline uint8_t* bulkIntData(MsgHeader* msg) { return msgPayload(msg) + kBulkIntFixed; }
MsgPtr buildClearHalt(uint32_t tag, uint32_t address, uint16_t endpoint);
MsgPtr buildUnlinkTransfer(uint32_t tag, uint32_t address, uint32_t endpoint);
// kernelDescriptors: the request's packet descriptors as the kernel sent
// them (big-endian, 16 bytes each); only their lengths are passed on.
MsgPtr buildIsoTransfer(uint32_t tag, uint32_t address, uint32_t endpoint, uint32_t usbipFlags,
                            uint32_t transferLength, uint32_t startFrame, const uint8_t* kernelDescriptors,
                            uint32_t packets, const uint8_t* outData, uint32_t outLength);

// The successful CtrlTransferAck that answers a function-suspend request
// locally: tag, context and address of the request, its setup echoed,
// status 0, actual length 0.
MsgPtr buildFunctionSuspendAck(const MsgHeader* request);

// The part of a BindAck the bridge uses. Payload: status (4), speed (1),
// device block (65,553: device descriptor then configurations), name.
constexpr size_t kDeviceBlockSize = 65553;
constexpr size_t kBindAckDeviceBlockEnd = 5 + kDeviceBlockSize;

struct BindAckView
{
    bool hasSpeed = false;        // the payload reaches the speed byte
    bool complete = false;        // the payload covers the whole device block
    uint8_t speedCode = 0;        // 0 low, 1 full, 2 high, 3 super
    const uint8_t* deviceBlock = nullptr;
    size_t deviceBlockLength = 0; // bytes of the block the payload holds
    std::string name;             // up to the zero byte or the payload's end
};
BindAckView readBindAck(const MsgHeader* msg);

} // namespace transfer
