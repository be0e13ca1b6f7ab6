#pragma once

#include <cstddef>
#include <cstdint>

// The USB/IP request and reply headers that vhci_hcd exchanges with us over
// a local stream socket: 48 bytes, every word a big-endian 32-bit number,
// the 8-byte setup packet in USB byte order. Pure encode/decode, no I/O.
namespace usbip {

constexpr size_t kHeaderSize = 48;
constexpr size_t kIsoDescriptorSize = 16;
constexpr size_t kSetupSize = 8;

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;

constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;

// Most isochronous packets one request may carry; more is a protocol error.
constexpr uint32_t kMaxIsoPackets = 1024;
// What newer kernels send as number_of_packets for non-isochronous requests.
constexpr uint32_t kNotIsochronous = 0xffffffff;

// URB status of a request cancelled by CMD_UNLINK (-ECONNRESET).
constexpr int32_t kStatusUnlinked = -104;

// The five words every header starts with.
struct BasicHeader
{
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
};

struct CmdSubmit
{
    BasicHeader base;
    uint32_t transferFlags = 0;
    uint32_t transferBufferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t interval = 0;
    uint8_t setup[kSetupSize] = {};
};

struct CmdUnlink
{
    BasicHeader base;
    uint32_t unlinkSeqnum = 0;
};

struct RetSubmit
{
    BasicHeader base;
    int32_t status = 0;
    uint32_t actualLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t errorCount = 0;
};

struct RetUnlink
{
    BasicHeader base;
    int32_t status = 0;
};

struct IsoPacketDescriptor
{
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

BasicHeader decodeBasicHeader(const uint8_t* header);
CmdSubmit decodeCmdSubmit(const uint8_t* header);
CmdUnlink decodeCmdUnlink(const uint8_t* header);

// Write the 48 header bytes; words not named by the struct are 0.
void encodeRetSubmit(const RetSubmit& ret, uint8_t* out);
void encodeRetUnlink(const RetUnlink& ret, uint8_t* out);

IsoPacketDescriptor decodeIsoDescriptor(const uint8_t* in);
void encodeIsoDescriptor(const IsoPacketDescriptor& descriptor, uint8_t* out);

// The packet count of a CMD_SUBMIT's number_of_packets: 0xffffffff means
// none; -1 when the count is above kMaxIsoPackets (a protocol error).
int64_t isoPacketCount(uint32_t numberOfPackets);

} // namespace usbip
