#pragma once

// The device hub's own codec of the transfer messages and the bind reply,
// written from the protocol tables (not the program's encoders). All
// numbers little-endian; payload offsets after the 33-byte header.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/testserver/WireCodec.h"

namespace zvts {

constexpr uint8_t kCtrlTransfer = 13;
constexpr uint8_t kCtrlTransferAck = 14;
constexpr uint8_t kBulkIntTransfer = 18;
constexpr uint8_t kBulkIntTransferAck = 19;
constexpr uint8_t kClearHalt = 26;
constexpr uint8_t kClearHaltAck = 27;
constexpr uint8_t kUnlinkTransfer = 30;
constexpr uint8_t kUnlinkTransferAck = 31;
constexpr uint8_t kIsoTransfer = 36;
constexpr uint8_t kIsoTransferAck = 37;
constexpr uint8_t kIsoTransferV2Ack = 76;
constexpr uint8_t kIsoTransferV2 = 77;

// The bind reply's device block: device descriptor (18 bytes) and a
// 65,535-byte area for the configuration descriptors.
constexpr size_t kDeviceBlockSize = 65553;

// What every reply echoes of its request.
struct ReplyHead
{
    uint32_t tag = 0;
    std::array<uint8_t, 16> context{};
    uint32_t address = 0;
};

struct TransferRequest
{
    enum class Kind
    {
        Control,   // 13: endpoint word, flags (32-bit), setup, OUT data
        BulkInt,   // 18: endpoint word, flags (8-bit), endpoint type, length, OUT data
        ClearHalt, // 26: endpoint
        Unlink,    // 30: tag = the request to cancel; endpoint word
        Iso,       // 36 or 77: endpoint word, flags, length, start frame, n, n x 12, OUT data
    };
    Kind kind = Kind::Control;
    uint8_t type = 0;
    ReplyHead head;
    uint32_t endpoint = 0; // endpoint word (ClearHalt: the endpoint to clear)
    uint32_t flags = 0;
    uint32_t endpointType = 0;
    uint32_t length = 0; // BulkInt and Iso: transfer_buffer_length
    std::array<uint8_t, 8> setup{};
    uint32_t startFrame = 0;
    std::vector<uint32_t> packetLengths;
    std::vector<uint8_t> data; // OUT data as carried

    bool isIn() const { return kind == Kind::Control ? (setup[0] & 0x80) != 0 : (endpoint & 0x80) != 0; }
};

bool isTransferRequest(uint8_t type);
// False (with a reason) when the payload is shorter than its fields.
bool decodeTransferRequest(const Message& message, TransferRequest* out, std::string* error);

Message ctrlTransferAck(const ReplyHead& head, const std::array<uint8_t, 8>& setup, int32_t status,
                        uint32_t actualLength, const std::vector<uint8_t>& data);
// result: negative = error status, else the actual length.
Message bulkIntTransferAck(const ReplyHead& head, int32_t result, const std::vector<uint8_t>& data);
Message clearHaltAck(const ReplyHead& head, int32_t status);
Message unlinkTransferAck(const ReplyHead& head, int32_t status);

struct IsoReplyPacket
{
    uint32_t length = 0; // the request's packet length
    uint32_t actualLength = 0;
    int32_t status = 0;
    std::vector<uint8_t> data;
};
// 37: result, error count, start frame, descriptors, then a data region in
// which each packet sits in its own slot (at the sum of the packet lengths
// before it).
Message isoTransferAck(const ReplyHead& head, int32_t result, uint32_t errorCount, uint32_t startFrame,
                       const std::vector<IsoReplyPacket>& packets);
// 76: the same head, result = the number of data bytes (or a negative
// status), the packets' bytes back to back.
Message isoTransferV2Ack(const ReplyHead& head, int32_t status, uint32_t errorCount, uint32_t startFrame,
                         const std::vector<IsoReplyPacket>& packets);

// BindAck (39) of a successful bind: status 1, speed code, device block
// (descriptors cut to the block, zero-filled), the device name + 0.
Message bindAckWithDevice(uint32_t address, uint8_t speed, const std::vector<uint8_t>& descriptors,
                          const std::string& name);
// BindAck of a refused bind: just the status.
Message bindAckRefused(uint32_t address, int32_t status);

// The text of a fixed field up to its first zero byte.
std::string fieldText(const uint8_t* field, size_t width);

} // namespace zvts
