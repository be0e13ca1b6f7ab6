// RET_SUBMIT built from server replies: header bytes, the IN data that
// follows, and how replies that claim more than they hold are clamped.
#include <gtest/gtest.h>

#include <vector>

#include "usbip/UsbipReplies.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the message a test feeds to planRetSubmit; the allocation is sized to the payload, so a
// short payload really is a short message.
MsgPtr reply(MsgType type, const Bytes& payload)
{
    MsgPtr m = allocMsg(type, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), msgPayload(m));
    return m;
}

// Server replies hold their integers in little-endian order, so reply payloads are built with this
// and expected USB/IP bytes with be().
Bytes le(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes be(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The RET_SUBMIT header as the table gives it.
Bytes retHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t status, uint32_t actual,
                uint32_t startFrame = 0, uint32_t packets = 0, uint32_t errors = 0)
{
    // Ten words and eight zero setup bytes make the 48 bytes the tests compare. The cast keeps the
    // bits of a negative status, so -32 becomes ff ff ff e0.
    return cat({be(3), be(seqnum), be(devid), be(direction), be(ep), be(static_cast<uint32_t>(status)), be(actual),
                be(startFrame), be(packets), be(errors), Bytes(8, 0)});
}

// Joins the planned segments into one run of bytes, so tests check what is sent and not how it is
// split. Segments are only pointers and lengths, so the memory behind them must still be alive,
// which is why tests keep the message and the plan in one scope.
Bytes dataOf(const usbip::RetSubmitPlan& plan)
{
    Bytes out;
    for (const usbip::Segment& s : plan.data)
        out.insert(out.end(), s.data, s.data + s.length);
    return out;
}

// Seqnum and devid are fixed, and the expected headers repeat them as 0x2a and 0x00010004. The
// isochronous tests set packets and isoDescriptors themselves.
usbip::RequestInfo request(uint32_t direction, uint32_t ep, uint32_t length)
{
    usbip::RequestInfo r;
    r.seqnum = 0x2a;
    r.devid = 0x00010004;
    r.direction = direction;
    r.ep = ep;
    r.transferBufferLength = length;
    return r;
}

TEST(UsbipReplies, BulkResults)
{
    // A bulk reply starts with one little-endian word: a negative value is the status, otherwise
    // it is the byte count, and IN data follows. IN lengths are cut to the bytes held and to the
    // bytes asked for, so 100 claimed with 10 held gives 10, and 12 held for a request of 8 gives
    // 8. OUT has no data to measure, so only the request limits it: 100 becomes 64.
    const struct
    {
        const char* name;
        uint32_t direction;
        uint32_t requestLength;
        Bytes payload;
        int32_t status;
        uint32_t actual;
        Bytes data;
    } rows[] = {
        {"in with data", 1, 512, cat({le(5), {1, 2, 3, 4, 5}}), 0, 5, {1, 2, 3, 4, 5}},
        {"error", 1, 512, le(static_cast<uint32_t>(-32)), -32, 0, {}},
        {"empty", 1, 512, le(0), 0, 0, {}},
        {"out done", 0, 512, le(512), 0, 512, {}},
        {"in claims more than it holds", 1, 512, cat({le(100), Bytes(10, 7)}), 0, 10, Bytes(10, 7)},
        {"in holds more than asked", 1, 8, cat({le(12), Bytes(12, 9)}), 0, 8, Bytes(8, 9)},
        {"out claims more than asked", 0, 64, le(100), 0, 64, {}},
    };
    for (const auto& row : rows)
    {
        MsgPtr m = reply(MsgType::BulkIntTransferAck, row.payload);
        usbip::RetSubmitPlan plan;
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), request(row.direction, 1, row.requestLength), &plan)) << row.name;
        EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, row.direction, 1, row.status, row.actual))
            << row.name;
        EXPECT_EQ(dataOf(plan), row.data) << row.name;
        // A count that had to be clamped does not make the reply malformed; the flag is for
        // replies too short to be read.
        EXPECT_FALSE(plan.malformed) << row.name;
    }
}

TEST(UsbipReplies, ControlResults)
{
    const Bytes setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    {
        // The payload is the 8 setup bytes, the status, the length and then the data. The device
        // returned 4 of the 18 bytes asked for, and the header must report 4.
        MsgPtr m = reply(MsgType::CtrlTransferAck, cat({setup, le(0), le(4), {0x12, 0x01, 0x00, 0x02}}));
        usbip::RetSubmitPlan plan;
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), request(1, 0, 18), &plan));
        EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, 1, 0, 0, 4));
        EXPECT_EQ(dataOf(plan), Bytes({0x12, 0x01, 0x00, 0x02}));
    }
    {
        // Stalled, with the stated length beyond the payload.
        MsgPtr m = reply(MsgType::CtrlTransferAck, cat({setup, le(static_cast<uint32_t>(-32)), le(18)}));
        usbip::RetSubmitPlan plan;
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), request(1, 0, 18), &plan));
        EXPECT_EQ(plan.status, -32);
        // The reply states 18 bytes but holds none, so the plan must report 0; otherwise the
        // header would announce data that does not follow.
        EXPECT_EQ(plan.actualLength, 0u);
        EXPECT_TRUE(plan.data.empty());
    }
    {
        // Too short for its own fixed fields.
        MsgPtr m = reply(MsgType::CtrlTransferAck, setup);
        usbip::RetSubmitPlan plan;
        // A malformed reply still returns true and yields a complete header with kStatusBadReply,
        // so the request gets an answer.
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), request(1, 0, 18), &plan));
        EXPECT_TRUE(plan.malformed);
        EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, 1, 0, usbip::kStatusBadReply, 0));
    }
}

TEST(UsbipReplies, ClearHaltAndUnknownTypes)
{
    // The payload is the status alone, and it reaches the header unchanged with an actual length
    // of 0.
    MsgPtr m = reply(MsgType::ClearHaltAck, le(static_cast<uint32_t>(-71)));
    usbip::RetSubmitPlan plan;
    ASSERT_TRUE(usbip::planRetSubmit(m.get(), request(0, 0, 0), &plan));
    EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, 0, 0, -71, 0));

    // These types do not answer a submit. Both functions must agree on that, and planRetSubmit
    // reports it by returning false, unlike a malformed submit reply, which returns true.
    for (MsgType type : {MsgType::UnlinkTransferAck, MsgType::BindAck, MsgType::IsoTransferV2Ack, MsgType::HubInfo})
    {
        MsgPtr other = reply(type, le(0));
        EXPECT_FALSE(usbip::isSubmitReply(toByte(type)));
        EXPECT_FALSE(usbip::planRetSubmit(other.get(), request(1, 1, 8), &plan));
    }
}

// Kernel descriptors for packets of the given lengths, offsets back to back.
Bytes kernelDescriptors(const std::vector<uint32_t>& lengths)
{
    Bytes out;
    uint32_t offset = 0;
    for (uint32_t l : lengths)
    {
        // The actual length and status words are filler that must not reach the output; the plan
        // has to replace them with values from the reply or with zeros. For lengths {100, 100} the
        // offsets are 0 and 100.
        out = cat({out, be(offset), be(l), be(0xdddddddd), be(0xeeeeeeee)});
        offset += l;
    }
    return out;
}

TEST(UsbipReplies, IsoInSendsEachPacketsBytesFromItsSlot)
{
    const Bytes kernel = kernelDescriptors({8, 8, 8});
    usbip::RequestInfo r = request(1, 4, 24);
    r.packets = 3;
    // The request holds only a pointer, so the descriptor bytes must outlive the planning call.
    r.isoDescriptors = kernel.data();
    // Packet 1 is short: its slot holds 4 bytes and 4 of padding.
    const Bytes region = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 0xee, 0xee, 0xee, 0xee,
                          20, 21, 22, 23, 24, 25, 26, 27};
    // The payload is status, error count and start frame, then length, actual length and status
    // for each packet, then the data region with one full-length slot per packet.
    MsgPtr m = reply(MsgType::IsoTransferAck,
                  cat({le(0), le(1), le(0x77), le(8), le(8), le(0), le(8), le(4), le(0), le(8), le(8),
                       le(static_cast<uint32_t>(-18)), region}));
    usbip::RetSubmitPlan plan;
    ASSERT_TRUE(usbip::planRetSubmit(m.get(), r, &plan));
    // The actual length is 8 + 4 + 8 = 20, without the padding of packet 1. Start frame and error
    // count come from the reply, the packet count 3 matches the request.
    EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, 1, 4, 0, 20, 0x77, 3, 1));
    EXPECT_EQ(dataOf(plan), Bytes({0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25, 26, 27}));
    // Offsets stay 0, 8 and 16 as in the request, although the data is sent packed and packet 2
    // starts at byte 12 of it. Packet 2 keeps its status of -18 and its bytes are still sent.
    const Bytes descriptors = cat({be(0), be(8), be(8), be(0), be(8), be(8), be(4), be(0), be(16), be(8), be(8),
                                   be(static_cast<uint32_t>(-18))});
    EXPECT_EQ(plan.isoDescriptors, descriptors);
}

TEST(UsbipReplies, IsoPacketLengthsAreClampedToRequestAndData)
{
    const Bytes kernel = kernelDescriptors({4, 4});
    usbip::RequestInfo r = request(1, 4, 8);
    r.packets = 2;
    r.isoDescriptors = kernel.data();
    // Packet 0 claims 9 bytes (more than its packet), packet 1 claims 4 but
    // the region ends after 6 bytes.
    MsgPtr m = reply(MsgType::IsoTransferAck,
                  cat({le(0), le(0), le(0), le(4), le(9), le(0), le(4), le(4), le(0), {1, 2, 3, 4, 5, 6}}));
    usbip::RetSubmitPlan plan;
    ASSERT_TRUE(usbip::planRetSubmit(m.get(), r, &plan));
    // Packet 0 is cut from 9 to its length of 4. Packet 1 starts at 4 in a region of 6 bytes, so 2
    // are left for it, and the total is 4 + 2 = 6.
    EXPECT_EQ(plan.actualLength, 6u);
    EXPECT_EQ(dataOf(plan), Bytes({1, 2, 3, 4, 5, 6}));
    const Bytes descriptors = cat({be(0), be(4), be(4), be(0), be(4), be(4), be(2), be(0)});
    EXPECT_EQ(plan.isoDescriptors, descriptors);
}

TEST(UsbipReplies, FailedIsoRepliesCarryEmptyPackets)
{
    const Bytes kernel = kernelDescriptors({8, 8});
    usbip::RequestInfo r = request(1, 4, 16);
    r.packets = 2;
    r.isoDescriptors = kernel.data();
    {
        // The transfer as a whole failed with -18, so the 3 bytes claimed by packet 1 and the 16
        // bytes of region are dropped.
        MsgPtr m = reply(MsgType::IsoTransferAck, cat({le(static_cast<uint32_t>(-18)), le(2), le(5), le(8), le(8),
                                                   le(static_cast<uint32_t>(-18)), le(8), le(3), le(0), Bytes(16, 1)}));
        usbip::RetSubmitPlan plan;
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), r, &plan));
        EXPECT_EQ(Bytes(plan.header, plan.header + 48), retHeader(0x2a, 0x00010004, 1, 4, -18, 0, 5, 2, 2));
        EXPECT_TRUE(plan.data.empty());
        // Actual lengths are zeroed, but each packet keeps the status the reply gave it, here -18
        // and 0.
        EXPECT_EQ(plan.isoDescriptors,
                  cat({be(0), be(8), be(0), be(static_cast<uint32_t>(-18)), be(8), be(8), be(0), be(0)}));
    }
    {
        // Too short to hold the request's descriptors.
        MsgPtr m = reply(MsgType::IsoTransferAck, cat({le(0), le(0), le(0), le(8), le(8), le(0)}));
        // The payload has the three leading words and one packet entry, 24 bytes, while the
        // request has two packets.
        usbip::RetSubmitPlan plan;
        ASSERT_TRUE(usbip::planRetSubmit(m.get(), r, &plan));
        EXPECT_TRUE(plan.malformed);
        EXPECT_EQ(plan.status, usbip::kStatusBadReply);
        EXPECT_EQ(plan.actualLength, 0u);
        // Offsets and lengths come from the request because the reply cannot supply them; the
        // failure shows only in the status of the header.
        EXPECT_EQ(plan.isoDescriptors, cat({be(0), be(8), be(0), be(0), be(8), be(8), be(0), be(0)}));
    }
}

TEST(UsbipReplies, IsoOutReportsActualLengthsWithoutData)
{
    const Bytes kernel = kernelDescriptors({100, 100});
    usbip::RequestInfo r = request(0, 5, 200);
    r.packets = 2;
    r.isoDescriptors = kernel.data();
    // The packets report 100 and 60 bytes, so the sum is 160. For OUT there is no data region, and
    // its absence must not clamp the lengths to 0.
    MsgPtr m = reply(MsgType::IsoTransferAck, cat({le(0), le(0), le(0), le(100), le(100), le(0), le(100), le(60), le(0)}));
    usbip::RetSubmitPlan plan;
    ASSERT_TRUE(usbip::planRetSubmit(m.get(), r, &plan));
    EXPECT_EQ(plan.actualLength, 160u);
    EXPECT_TRUE(plan.data.empty());
}

TEST(UsbipReplies, LocalAnswers)
{
    // The buffer starts uninitialized and is used twice, so both builders must write all 48 bytes;
    // a leftover from the first would show in the second comparison.
    uint8_t out[48];
    usbip::buildRetUnlink(15, 4, 1, 1, usbip::kStatusUnlinked, out);
    EXPECT_EQ(Bytes(out, out + 48),
              cat({be(4), be(15), be(4), be(1), be(1), {0xff, 0xff, 0xff, 0x98}, Bytes(24, 0)}));

    // The reply turns command 1 into 3 and repeats seqnum 3 and devid 4, with status and length 0.
    usbip::BasicHeader setAddress{1, 3, 4, 0, 0};
    usbip::buildSetAddressReply(setAddress, out);
    EXPECT_EQ(Bytes(out, out + 48), retHeader(3, 4, 0, 0, 0, 0));
}

} // namespace
