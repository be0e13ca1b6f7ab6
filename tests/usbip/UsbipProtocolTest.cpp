// USB/IP header codec against byte vectors written out from the header table.
#include <gtest/gtest.h>

#include <vector>

#include "usbip/UsbipProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The field values nearly all differ, so a decoder that reads a word from the wrong offset or in
// the wrong byte order fails on that field. Command and direction are both 1 and cannot tell each
// other apart.
TEST(UsbipProtocol, DecodesCmdSubmit)
{
    const Bytes h = {
        0x00, 0x00, 0x00, 0x01, // command CMD_SUBMIT
        0x00, 0x00, 0x01, 0x0d, // seqnum 269
        0x00, 0x01, 0x00, 0x04, // devid 0x10004
        0x00, 0x00, 0x00, 0x01, // direction IN
        0x00, 0x00, 0x00, 0x02, // ep 2
        0x00, 0x00, 0x02, 0x01, // transfer_flags
        0x00, 0x00, 0x02, 0x00, // transfer_buffer_length 512
        0x00, 0x00, 0x00, 0x07, // start_frame
        0xff, 0xff, 0xff, 0xff, // number_of_packets
        0x00, 0x00, 0x00, 0x08, // interval
        0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, // setup, untouched
    };
    const usbip::CmdSubmit cmd = usbip::decodeCmdSubmit(h.data());
    EXPECT_EQ(cmd.base.command, 1u);
    EXPECT_EQ(cmd.base.seqnum, 269u);
    EXPECT_EQ(cmd.base.devid, 0x10004u);
    EXPECT_EQ(cmd.base.direction, 1u);
    EXPECT_EQ(cmd.base.ep, 2u);
    EXPECT_EQ(cmd.transferFlags, 0x201u);
    EXPECT_EQ(cmd.transferBufferLength, 512u);
    EXPECT_EQ(cmd.startFrame, 7u);
    // The raw word is kept here; turning 0xffffffff into a packet count of 0 is left to
    // isoPacketCount.
    EXPECT_EQ(cmd.numberOfPackets, 0xffffffffu);
    EXPECT_EQ(cmd.interval, 8u);
    // Ten four-byte fields take bytes 0 to 39, so setup starts at 40 and is compared as plain
    // bytes without any swapping.
    EXPECT_EQ(Bytes(cmd.setup, cmd.setup + 8), Bytes(h.begin() + 40, h.end()));
}

TEST(UsbipProtocol, DecodesCmdUnlink)
{
    // Only the five base words and the unlink seqnum are filled in, 24 bytes; the rest of the
    // 48-byte header stays zero.
    Bytes h(48, 0);
    const Bytes start = {0, 0, 0, 2, 0, 0, 0, 0x0e, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d};
    std::copy(start.begin(), start.end(), h.begin());
    const usbip::CmdUnlink cmd = usbip::decodeCmdUnlink(h.data());
    EXPECT_EQ(cmd.base.command, 2u);
    EXPECT_EQ(cmd.base.seqnum, 14u);
    EXPECT_EQ(cmd.base.devid, 4u);
    EXPECT_EQ(cmd.unlinkSeqnum, 13u);
}

TEST(UsbipProtocol, EncodesRetSubmitWithZeroSetup)
{
    usbip::RetSubmit ret;
    // The endpoint is its number without the direction bit, 0x81 & 0x7f = 1; direction travels in
    // its own field.
    ret.base = {3, 0x11223344, 5, 1, 0x81 & 0x7f};
    ret.status = -32;
    ret.actualLength = 0x200;
    ret.startFrame = 9;
    ret.numberOfPackets = 2;
    ret.errorCount = 1;
    // The 0xaa fill exposes any byte the encoder leaves unwritten, above all the eight setup bytes
    // that must come out as zero.
    Bytes out(48, 0xaa);
    usbip::encodeRetSubmit(ret, out.data());
    const Bytes expected = {
        0, 0, 0, 3, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1,
        0xff, 0xff, 0xff, 0xe0, // status -32
        0, 0, 2, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0, // setup: zero
    };
    EXPECT_EQ(out, expected);
}

TEST(UsbipProtocol, EncodesRetUnlink)
{
    usbip::RetUnlink ret;
    ret.base = {4, 15, 4, 1, 1};
    ret.status = usbip::kStatusUnlinked;
    Bytes out(48, 0xaa);
    usbip::encodeRetUnlink(ret, out.data());
    // A RET_UNLINK carries nothing after its status, so the encoder has to overwrite bytes 24 to
    // 47 with zeros.
    Bytes expected(48, 0);
    const Bytes start = {0, 0, 0, 4, 0, 0, 0, 15, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0x98};
    std::copy(start.begin(), start.end(), expected.begin());
    EXPECT_EQ(out, expected);
}

TEST(UsbipProtocol, IsoDescriptorsAreBigEndian)
{
    // The last word is signed: 0xffffffb9 is -71 in two's complement.
    const Bytes d = {0, 0, 0x01, 0x00, 0, 0, 0x02, 0x00, 0, 0, 0x01, 0x80, 0xff, 0xff, 0xff, 0xb9};
    const usbip::IsoPacketDescriptor p = usbip::decodeIsoDescriptor(d.data());
    EXPECT_EQ(p.offset, 256u);
    EXPECT_EQ(p.length, 512u);
    EXPECT_EQ(p.actualLength, 384u);
    EXPECT_EQ(p.status, -71);
    // Encoding the decoded descriptor must give back the same 16 bytes.
    Bytes out(16, 0);
    usbip::encodeIsoDescriptor(p, out.data());
    EXPECT_EQ(out, d);
}

TEST(UsbipProtocol, PacketCountIsBounded)
{
    // 1024 is the highest count accepted. 0xffffffff counts as no packets, like 0, while other
    // large values give -1 rather than wrapping to a negative or small count.
    const struct
    {
        uint32_t announced;
        int64_t count;
    } rows[] = {{0, 0}, {1, 1}, {1024, 1024}, {1025, -1}, {0xffffffff, 0}, {0xfffffffe, -1}, {0x80000000, -1}};
    for (const auto& row : rows)
        EXPECT_EQ(usbip::isoPacketCount(row.announced), row.count) << row.announced;
}

} // namespace
