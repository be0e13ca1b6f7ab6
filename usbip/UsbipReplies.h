#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connection/MsgHeader.h"
#include "usbip/UsbipProtocol.h"

// Turning a server's transfer reply into the USB/IP RET_SUBMIT for the
// kernel. Pure: the result points into the reply for the IN data, so the
// reply must outlive it. A reply is trusted only as far as its payload
// reaches; lengths are clamped to the request's buffer and to the bytes
// present, and actual_length always equals the IN bytes that follow.
namespace usbip {

// Status given to the kernel for a reply too short for its own fixed fields
// or for the packets of its request (-EPROTO).
constexpr int32_t kStatusBadReply = -71;

// What is kept of a request to answer it.
struct RequestInfo
{
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferBufferLength = 0;
    uint32_t packets = 0;                    // isochronous packet count
    const uint8_t* isoDescriptors = nullptr; // the kernel's, big-endian, 16 bytes each
};

struct Segment
{
    const uint8_t* data = nullptr;
    size_t length = 0;
};

struct RetSubmitPlan
{
    uint8_t header[kHeaderSize] = {};
    int32_t status = 0;
    uint32_t actualLength = 0;
    bool malformed = false;
    std::vector<Segment> data;           // IN data in order (isochronous: packet after packet)
    std::vector<uint8_t> isoDescriptors; // packets x 16 bytes, big-endian
};

// True for the reply types answered with a RET_SUBMIT: CtrlTransferAck,
// BulkIntTransferAck, ClearHaltAck, IsoTransferAck.
bool isSubmitReply(uint8_t type);

// Builds the RET_SUBMIT for a reply of one of those types; false for any
// other type.
bool planRetSubmit(const MsgHeader* reply, const RequestInfo& request, RetSubmitPlan* plan);

// The RET_UNLINK for a cancelled request.
void buildRetUnlink(uint32_t unlinkSeqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t status,
                    uint8_t* out);

// The local answer to SET_ADDRESS: status 0, no data.
void buildSetAddressReply(const BasicHeader& request, uint8_t* out);

} // namespace usbip
