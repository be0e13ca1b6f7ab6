/*
 * Turns a transfer reply into the header, data pointers and packet descriptors of a RET_SUBMIT.
 * planRetSubmit() copies the request's identity, lets the message type choose a planner, and
 * encodes the header last, when status and length are known. The planners read little-endian
 * fields from the payload and check its length before touching them. A payload that is too short
 * still gives a complete header, with kStatusBadReply as its status.
 */
#include "usbip/UsbipReplies.h"

#include <algorithm>

#include "payloads/ByteOrder.h"

using byteorder::le32;

namespace usbip {

namespace {

// The limits are 64 bits wide so that none is cut before comparing; the result never exceeds
// `value`, so the cast back loses nothing.
uint32_t clamp3(uint32_t value, uint64_t limitA, uint64_t limitB)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::min(limitA, limitB)));
}

void planControl(const uint8_t* p, uint32_t length, const RequestInfo& request, RetSubmitPlan* plan)
{
    // The status and length fields lie within these 16 fixed bytes, and the check also keeps
    // `length - 16u` below from wrapping.
    if (length < 16)
    {
        plan->malformed = true;
        plan->status = kStatusBadReply;
        return;
    }
    plan->status = static_cast<int32_t>(le32(p + 8));
    const uint32_t stated = le32(p + 12);
    if (request.direction == kDirIn)
    {
        // With 64 bytes stated, a request buffer of 18 and a payload of 26, only 26 - 16 = 10
        // bytes are present, so the result is 10.
        plan->actualLength = clamp3(stated, request.transferBufferLength, length - 16u);
        if (plan->actualLength)
            plan->data.push_back({p + 16, plan->actualLength});
    }
    else
    {
        // An OUT reply carries no data to measure against, so the stated count is limited by the
        // request's buffer alone.
        plan->actualLength = std::min(stated, request.transferBufferLength);
    }
}

void planBulk(const uint8_t* p, uint32_t length, const RequestInfo& request, RetSubmitPlan* plan)
{
    if (length < 4)
    {
        plan->malformed = true;
        plan->status = kStatusBadReply;
        return;
    }
    const int32_t result = static_cast<int32_t>(le32(p));
    // One field serves as both error and byte count: -32 gives status -32 and length 0, while 512
    // gives status 0 and a stated length of 512.
    plan->status = result <= 0 ? result : 0;
    const uint32_t stated = result >= 0 ? static_cast<uint32_t>(result) : 0;
    if (request.direction == kDirIn)
    {
        plan->actualLength = clamp3(stated, request.transferBufferLength, length - 4u);
        if (plan->actualLength)
            plan->data.push_back({p + 4, plan->actualLength});
    }
    else
    {
        plan->actualLength = std::min(stated, request.transferBufferLength);
    }
}

void planClearHalt(const uint8_t* p, uint32_t length, RetSubmitPlan* plan)
{
    if (length < 4)
    {
        plan->malformed = true;
        plan->status = kStatusBadReply;
        return;
    }
    // Only the status is taken; the actual length stays 0 from the plan's reset.
    plan->status = static_cast<int32_t>(le32(p));
}

void planIso(const uint8_t* p, uint32_t length, const RequestInfo& request, RetSubmitPlan* plan, RetSubmit* ret)
{
    const uint32_t n = request.packets;
    ret->numberOfPackets = n;
    // Sized before the reply is examined, so a failed transfer also returns as many descriptors as
    // numberOfPackets announces.
    plan->isoDescriptors.assign(static_cast<size_t>(n) * kIsoDescriptorSize, 0);
    std::vector<IsoPacketDescriptor> out(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Offsets and lengths come from the request, never from the reply. With n above 0,
        // request.isoDescriptors must point to n * 16 readable bytes.
        const IsoPacketDescriptor kernel = decodeIsoDescriptor(request.isoDescriptors + i * kIsoDescriptorSize);
        out[i].offset = kernel.offset;
        out[i].length = kernel.length;
    }

    // Three 32-bit fields, then 12 bytes for each packet: 3 packets need 12 + 36 = 48 bytes. The
    // 64-bit sum cannot wrap for a large count.
    const uint64_t fixed = 12 + 12ull * n;
    if (length < fixed)
    {
        // Not even the descriptors of the request: fail the whole transfer.
        plan->malformed = true;
        plan->status = kStatusBadReply;
    }
    else
    {
        const int32_t result = static_cast<int32_t>(le32(p));
        ret->errorCount = le32(p + 4);
        ret->startFrame = le32(p + 8);
        if (result < 0)
        {
            // On failure the packets keep their own statuses, but their actual lengths stay 0 and
            // no data is queued.
            plan->status = result;
            for (uint32_t i = 0; i < n; ++i)
                out[i].status = static_cast<int32_t>(le32(p + 12 + 12 * i + 8));
        }
        else
        {
            // Each packet's bytes sit in their own slot of the data region:
            // the slot starts after the packet lengths of the packets before.
            const uint8_t* region = p + fixed;
            const uint64_t regionLength = length - fixed;
            // `slot` walks the reply's region and `total` counts accepted bytes. With two slots of
            // 100 and 60 bytes received in the first, the second packet is read from 100 while
            // total is 60, so the gap is not sent.
            uint64_t slot = 0;
            uint64_t total = 0;
            for (uint32_t i = 0; i < n; ++i)
            {
                const uint8_t* d = p + 12 + 12 * i;
                const uint32_t packetLength = le32(d);
                uint64_t actual = std::min(le32(d + 4), out[i].length);
                if (request.direction == kDirIn)
                {
                    // A slot that starts past the end of the region has 0 bytes present; a plain
                    // subtraction would wrap.
                    const uint64_t present = slot < regionLength ? regionLength - slot : 0;
                    actual = std::min(actual, present);
                }
                // Each packet is capped by what is left of the buffer, so total never passes
                // transferBufferLength and this subtraction cannot wrap.
                actual = std::min<uint64_t>(actual, request.transferBufferLength - total);
                out[i].actualLength = static_cast<uint32_t>(actual);
                out[i].status = static_cast<int32_t>(le32(d + 8));
                if (request.direction == kDirIn && actual)
                    plan->data.push_back({region + slot, static_cast<size_t>(actual)});
                total += actual;
                // Advances by the reply's slot size, not by the bytes accepted, or the following
                // packets would be read from the wrong place.
                slot += packetLength;
            }
            plan->actualLength = static_cast<uint32_t>(total);
        }
    }
    // Also runs for failed transfers, so the kernel gets its own offsets and lengths back.
    for (uint32_t i = 0; i < n; ++i)
        encodeIsoDescriptor(out[i], plan->isoDescriptors.data() + i * kIsoDescriptorSize);
}

} // namespace

bool isSubmitReply(uint8_t type)
{
    // These cases must match the switch in planRetSubmit(), which returns false for other types.
    switch (static_cast<MsgType>(type))
    {
    case MsgType::CtrlTransferAck:
    case MsgType::BulkIntTransferAck:
    case MsgType::ClearHaltAck:
    case MsgType::IsoTransferAck:
        return true;
    default:
        return false;
    }
}

bool planRetSubmit(const MsgHeader* reply, const RequestInfo& request, RetSubmitPlan* plan)
{
    *plan = RetSubmitPlan();
    RetSubmit ret;
    ret.base.command = kRetSubmit;
    ret.base.seqnum = request.seqnum;
    ret.base.devid = request.devid;
    ret.base.direction = request.direction;
    ret.base.ep = request.ep;

    const uint8_t* p = msgPayload(reply);
    const uint32_t length = reply->payloadLength;
    switch (msgType(reply))
    {
    case MsgType::CtrlTransferAck:
        planControl(p, length, request, plan);
        break;
    case MsgType::BulkIntTransferAck:
        planBulk(p, length, request, plan);
        break;
    case MsgType::ClearHaltAck:
        planClearHalt(p, length, plan);
        break;
    case MsgType::IsoTransferAck:
        planIso(p, length, request, plan, &ret);
        break;
    default:
        // The plan has been reset but its header is not encoded, so it must not be sent.
        return false;
    }
    ret.status = plan->status;
    ret.actualLength = plan->actualLength;
    encodeRetSubmit(ret, plan->header);
    return true;
}

void buildRetUnlink(uint32_t unlinkSeqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t status,
                    uint8_t* out)
{
    RetUnlink ret;
    ret.base.command = kRetUnlink;
    ret.base.seqnum = unlinkSeqnum;
    ret.base.devid = devid;
    ret.base.direction = direction;
    ret.base.ep = ep;
    ret.status = status;
    encodeRetUnlink(ret, out);
}

void buildSetAddressReply(const BasicHeader& request, uint8_t* out)
{
    RetSubmit ret;
    ret.base = request;
    // The copied base still holds the request's command, so this must follow the copy. Status and
    // lengths are 0 by default.
    ret.base.command = kRetSubmit;
    encodeRetSubmit(ret, out);
}

} // namespace usbip
