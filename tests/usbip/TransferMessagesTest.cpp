// Server transfer messages: bytes and offsets of every request the bridge
// builds, written out from the message tables.
#include <gtest/gtest.h>

#include <vector>

#include "usbip/TransferMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies header and payload in one run, which works because the payload follows the header
// directly in the same block.
Bytes bytesOf(const MsgHeader* m)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m);
    return Bytes(p, p + msgSize(m));
}

// The 33-byte header as the table gives it, context all zero.
Bytes header(uint8_t type, uint32_t timeout, uint32_t tag, uint32_t address, uint32_t length)
{
    // Numbers are written low byte first by shifting, whatever the host's own order: 0x0102
    // becomes 02 01 00 00. The sizes add up to 1 + 4 + 4 + 16 + 4 + 4 = 33.
    Bytes h = {type};
    for (uint32_t v : {timeout, tag})
        for (int i = 0; i < 4; ++i)
            h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    h.insert(h.end(), 16, 0);
    for (uint32_t v : {address, length})
        for (int i = 0; i < 4; ++i)
            h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return h;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TransferMessages, BulkInRequestIs46Bytes)
{
    MsgPtr m(transfer::buildBulkIntTransfer(0x0102, 7, 0x81, 0x1, transfer::kEndpointTypeBulk, 512, nullptr, 0));
    // The 13 payload bytes are the endpoint in four, the flags in one, the bulk type 3 in four and
    // the length 512 in four (00 02 00 00). With the header that makes 46.
    const Bytes expected = cat(header(18, 3000, 0x0102, 7, 13), {0x81, 0, 0, 0, 0x02, 3, 0, 0, 0, 0x00, 0x02, 0, 0});
    EXPECT_EQ(bytesOf(m.get()), expected);
    EXPECT_EQ(msgSize(m.get()), 46u);
}

TEST(TransferMessages, InterruptOutCarriesItsData)
{
    const Bytes data = {1, 2, 3};
    MsgPtr m(transfer::buildBulkIntTransfer(9, 7, 0x02, 0, transfer::kEndpointTypeInterrupt, 3, data.data(), 3));
    // Outgoing data follows the same 13 bytes, so the payload length is 13 + 3 = 16. The type is 1
    // for interrupt.
    const Bytes expected = cat(header(18, 3000, 9, 7, 16), {0x02, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3});
    EXPECT_EQ(bytesOf(m.get()), expected);
}

TEST(TransferMessages, TransferFlagsKeepOnlyShortNotOkAndIsoAsap)
{
    const struct
    {
        uint32_t usbip;
        // Each of the two kept bits moves up by one place: 0x1 becomes 2, 0x2 becomes 4 and both
        // together 6. The value 0xfffffffc has every bit except those two and gives 0.
        uint8_t server;
    } rows[] = {{0, 0}, {0x1, 2}, {0x2, 4}, {0x3, 6}, {0x200, 0}, {0xfffffffc, 0}, {0xffffffff, 6}};
    for (const auto& row : rows)
        EXPECT_EQ(transfer::serverTransferFlags(row.usbip), row.server) << row.usbip;
}

TEST(TransferMessages, ControlRequests)
{
    const uint8_t setupOut[8] = {0x40, 0x01, 0x34, 0x12, 0x00, 0x00, 0x08, 0x00};
    const Bytes data = {10, 11, 12, 13, 14, 15, 16, 17};
    MsgPtr out(transfer::buildCtrlTransfer(5, 9, 0x1, setupOut, data.data(), 8));
    // Payload of 24: eight leading bytes, with the converted flags 2 in the fifth, then the setup
    // packet and the eight data bytes. 33 + 24 = 57.
    Bytes expected = header(13, 3000, 5, 9, 24);
    expected = cat(expected, {0, 0, 0, 0, 2, 0, 0, 0});
    expected = cat(expected, Bytes(setupOut, setupOut + 8));
    expected = cat(expected, data);
    EXPECT_EQ(bytesOf(out.get()), expected);
    EXPECT_EQ(msgSize(out.get()), 57u);

    // The setup packet asks for 0xff bytes, but an incoming request carries no data, so that
    // length adds nothing: 8 + 8 = 16, and 49 with the header.
    const uint8_t setupIn[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0xff, 0x00};
    MsgPtr in(transfer::buildCtrlTransfer(6, 9, 0, setupIn, nullptr, 0));
    EXPECT_EQ(msgSize(in.get()), 49u);
    EXPECT_EQ(uint32_t(in->payloadLength), 16u);
}

TEST(TransferMessages, IsoInRequestCarriesOnlyPacketLengths)
{
    Bytes kernel;
    for (uint32_t i = 0; i < 8; ++i)
    {
        // A USB/IP packet descriptor, high byte first: offset i * 256, length 256 + i, then actual
        // length and status. The last two are filled with 0xaa and 0xbb so that they would be
        // noticed if copied.
        const Bytes d = {0, 0, static_cast<uint8_t>(i), 0, 0, 0, 0x01, static_cast<uint8_t>(i), 0xaa, 0xaa, 0xaa,
                         0xaa, 0xbb, 0xbb, 0xbb, 0xbb};
        kernel = cat(kernel, d);
    }
    // The total of 8 * 260 = 2080 is deliberately not the sum of the packet lengths, 2076, so the
    // test shows that the given value is sent as it is.
    MsgPtr m(transfer::buildIsoTransfer(77, 3, 0x84, 0x2, 8 * 260, 0x1234, kernel.data(), 8, nullptr, 0));
    ASSERT_EQ(uint32_t(m->payloadLength), 113u);
    Bytes expected = header(36, 0, 77, 3, 113);
    // Seventeen fixed bytes: endpoint, flags (0x2 becomes 4), 2080 as 20 08 00 00, the value
    // 0x1234 and the packet count. Eight descriptors of 12 bytes bring the payload to 113.
    expected = cat(expected, {0x84, 0, 0, 0, 4, 0x20, 0x08, 0, 0, 0x34, 0x12, 0, 0, 8, 0, 0, 0});
    // Each descriptor keeps just the length, now low byte first, followed by eight zero bytes. The
    // kernel's offset does not appear.
    for (uint32_t i = 0; i < 8; ++i)
        expected = cat(expected, {static_cast<uint8_t>(i), 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(bytesOf(m.get()), expected);
}

TEST(TransferMessages, IsoOutDataFollowsTheDescriptors)
{
    const Bytes kernel = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes data = {7, 8, 9};
    MsgPtr m(transfer::buildIsoTransfer(1, 3, 0x05, 0, 3, 0, kernel.data(), 1, data.data(), 3));
    ASSERT_EQ(uint32_t(m->payloadLength), 17u + 12u + 3u);
    const Bytes payload(msgPayload(m.get()), msgPayload(m.get()) + m->payloadLength);
    // The first descriptor starts at payload offset 17. Its length 3 came in as 00 00 00 03 and
    // must have its byte order turned.
    EXPECT_EQ(Bytes(payload.begin() + 17, payload.begin() + 21), Bytes({3, 0, 0, 0}));
    EXPECT_EQ(Bytes(payload.end() - 3, payload.end()), data);
}

TEST(TransferMessages, ClearHaltAndUnlink)
{
    MsgPtr halt(transfer::buildClearHalt(11, 3, 0x0081));
    // The payload is the endpoint alone, widened to four bytes, and the timeout is 0.
    EXPECT_EQ(bytesOf(halt.get()), cat(header(26, 0, 11, 3, 4), {0x81, 0, 0, 0}));
    // The tag names the request to cancel.
    MsgPtr unlink(transfer::buildUnlinkTransfer(13, 3, 0x82));
    EXPECT_EQ(bytesOf(unlink.get()), cat(header(30, 0, 13, 3, 4), {0x82, 0, 0, 0}));
}

TEST(TransferMessages, FunctionSuspendIsAnsweredWithItsOwnTagAndContext)
{
    // The two-byte fields of a setup packet are low byte first, so the bytes 00 01 at offset 4 are
    // a wIndex of 0x0100.
    const uint8_t setup[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    MsgPtr request(transfer::buildCtrlTransfer(0x01020304, 0x0a0b0c0d, 0, setup, nullptr, 0));
    // The builder's context is replaced by 0x40 to 0x4f, so a copied context can be told from one
    // left at zero.
    for (int i = 0; i < 16; ++i)
        request->context[i] = static_cast<uint8_t>(0x40 + i);
    MsgPtr ack(transfer::buildFunctionSuspendAck(request.get()));
    const Bytes got = bytesOf(ack.get());
    ASSERT_EQ(got.size(), 49u);
    EXPECT_EQ(got[0], 14);
    EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 5), Bytes(4, 0));
    const Bytes req = bytesOf(request.get());
    // Bytes 5 to 28 are the tag, the context and the address, 4 + 16 + 4, taken over unchanged.
    // The timeout before them is 0, although the request had its own.
    EXPECT_EQ(Bytes(got.begin() + 5, got.begin() + 29), Bytes(req.begin() + 5, req.begin() + 29));
    EXPECT_EQ(Bytes(got.begin() + 29, got.begin() + 33), Bytes({16, 0, 0, 0}));
    // The request's setup packet comes back first, followed by eight zero bytes.
    EXPECT_EQ(Bytes(got.begin() + 33, got.end()),
              Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TransferMessages, SetupClassification)
{
    // The negative rows each change one field of a packet that matches, so every condition of the
    // classifiers is tested separately. No packet belongs to more than one class.
    const struct
    {
        Bytes setup;
        bool setAddress, clearHalt, setConfiguration, functionSuspend;
    } rows[] = {
        {{0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, true, false, false, false},
        {{0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, false, true, false, false},
        {{0x02, 0x01, 0x01, 0x00, 0x81, 0x00, 0x00, 0x00}, false, false, false, false}, // wValue 1
        {{0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, false, false, true, false},
        {{0x00, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, false, false, false, false}, // wIndex 1
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, false, false, false, true},
        {{0x01, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}, false, false, false, false}, // wIndex 0x0101
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, false, false, false}, // wIndex 0
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, false, false, false, false}, // to the device
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}, false, false, false, false}, // wLength 1
    };
    for (const auto& row : rows)
    {
        const transfer::SetupPacket s = transfer::readSetup(row.setup.data());
        EXPECT_EQ(transfer::isSetAddress(s), row.setAddress);
        EXPECT_EQ(transfer::isClearEndpointHalt(s), row.clearHalt);
        EXPECT_EQ(transfer::isSetConfiguration(s), row.setConfiguration);
        EXPECT_EQ(transfer::isFunctionSuspend(s), row.functionSuspend);
    }
}

MsgPtr bindAck(uint32_t payloadLength)
{
    return allocMsg(MsgType::BindAck, payloadLength);
}

TEST(TransferMessages, BindAckIsReadOnlyAsFarAsItsPayload)
{
    {
        // The name starts at payload offset 65558; the four extra bytes are "Cam" and its
        // terminating zero.
        MsgPtr m = bindAck(65558 + 4);
        uint8_t* p = msgPayload(m.get());
        p[4] = 2;
        p[5] = 0x12;
        std::memcpy(p + 65558, "Cam", 4);
        const transfer::BindAckView v = transfer::readBindAck(m.get());
        EXPECT_TRUE(v.complete);
        EXPECT_EQ(v.speedCode, 2);
        // The view points into the message instead of copying the block, so it may be used only
        // while the message lives. The block runs from offset 5 up to the name: 65558 - 5 = 65553.
        EXPECT_EQ(v.deviceBlock, p + 5);
        EXPECT_EQ(v.deviceBlockLength, 65553u);
        EXPECT_EQ(v.name, "Cam");
    }
    {
        // A name without its zero byte ends with the payload.
        MsgPtr m = bindAck(65558 + 2);
        std::memcpy(msgPayload(m.get()) + 65558, "AB", 2);
        EXPECT_EQ(transfer::readBindAck(m.get()).name, "AB");
    }
    {
        // One byte short of the fixed part: the speed at offset 4 can still be read and the block
        // shrinks to 65557 - 5 = 65552, but the message no longer counts as complete and has no
        // name.
        MsgPtr m = bindAck(65557);
        const transfer::BindAckView v = transfer::readBindAck(m.get());
        EXPECT_FALSE(v.complete);
        EXPECT_TRUE(v.hasSpeed);
        EXPECT_EQ(v.deviceBlockLength, 65552u);
        EXPECT_EQ(v.name, "");
    }
    {
        // Four bytes end just before the speed byte at offset 4, so not even the speed is
        // reported.
        MsgPtr m = bindAck(4);
        const transfer::BindAckView v = transfer::readBindAck(m.get());
        EXPECT_FALSE(v.hasSpeed);
        EXPECT_FALSE(v.complete);
    }
}

} // namespace
