/*
 * Turns a raw SCSI command block into the bulk transfers that carry it, submits them to an
 * in-process device and hands back the data, the stall state and the parsed status for a test to
 * check. A test calls configure() first, then run(), which sends the wrapper, moves the data and
 * fetches the status strictly in that order, because each step consumes what the previous one left
 * in the device. Control, bulk and command helpers share one device and one tag counter. Broken
 * transport is reported by run() itself, while command failures are left in the result for the
 * test to judge.
 */
#pragma once

#include "tests/massstorage/MassStorageDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zvtest {

// Drives a MassStorageDevice the way a host controller would, with command
// and status wrappers built byte by byte from the bulk-only transport layout.
class MassStorageHarness : public ::testing::Test
{
protected:
    using Bytes = std::vector<std::uint8_t>;

    struct Csw
    {
        bool valid = false;
        std::uint32_t tag = 0;
        std::uint32_t residue = 0;
        // Stays 0xff when no wrapper could be parsed, so a lost status cannot pass for 0, success.
        std::uint8_t status = 0xff;
    };

    // The outcome of one whole command.
    struct Result
    {
        Bytes data;   // data-in bytes
        Csw csw;
        bool dataStalled = false;
    };

    MassStorageDevice device;
    // Advanced for each control transfer and each phase of run(), so no two of those transfers
    // share a tag.
    std::uint32_t nextTag = 1;

    static std::array<std::uint8_t, 8> setup(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                             std::uint16_t index, std::uint16_t length)
    {
        // USB setup fields go low byte first: a length of 0x0124 becomes 0x24, 0x01 in the last
        // two bytes.
        return {type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    }

    UsbCompletion control(const std::array<std::uint8_t, 8>& s, const Bytes& out = {})
    {
        UsbTransfer t;
        t.tag = nextTag++;
        t.setup = s;
        // The transfer length is read back from the setup packet, so the two cannot disagree.
        t.length = static_cast<std::uint32_t>(s[6] | s[7] << 8);
        t.data = out;
        auto done = device.submit(t);
        EXPECT_EQ(done.size(), 1u);
        return done.empty() ? UsbCompletion{} : done.front();
    }

    std::vector<UsbCompletion> bulkIn(std::uint32_t length, std::uint32_t tag)
    {
        UsbTransfer t;
        t.tag = tag;
        t.endpoint = MassStorageDevice::kBulkIn;
        t.length = length;
        return device.submit(t);
    }

    std::vector<UsbCompletion> bulkOut(const Bytes& data, std::uint32_t tag)
    {
        UsbTransfer t;
        t.tag = tag;
        t.endpoint = MassStorageDevice::kBulkOut;
        t.data = data;
        t.length = static_cast<std::uint32_t>(data.size());
        return device.submit(t);
    }

    void configure()
    {
        // Request 9 is SET_CONFIGURATION, here with value 1. ASSERT_EQ returns from the enclosing
        // function on failure, which is why this one must be void.
        ASSERT_EQ(control(setup(0x00, 9, 1, 0, 0)).status, usbstatus::kOk);
    }

    // Command block wrapper: "USBC", tag, host length, flags, LUN, CDB length, CDB.
    static Bytes cbw(std::uint32_t tag, std::uint32_t hostLength, bool in, const Bytes& cdb)
    {
        // A wrapper is 31 bytes whatever the command. Byte 13, the LUN, is left at zero, and the
        // 16 bytes from offset 15 are the room for the CDB, so a longer one would write past the
        // end.
        Bytes b(31, 0);
        b[0] = 'U'; b[1] = 'S'; b[2] = 'B'; b[3] = 'C';
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
            b[8 + i] = static_cast<std::uint8_t>(hostLength >> (8 * i));
        }
        b[12] = in ? 0x80 : 0x00;
        b[14] = static_cast<std::uint8_t>(cdb.size());
        for (std::size_t i = 0; i < cdb.size(); ++i)
            b[15 + i] = cdb[i];
        return b;
    }

    static Csw parseCsw(const UsbCompletion& c)
    {
        Csw csw;
        const Bytes& d = c.data;
        if (c.status != usbstatus::kOk || d.size() != 13 || d[0] != 'U' || d[1] != 'S' || d[2] != 'B' || d[3] != 'S')
            return csw;
        csw.valid = true;
        // The top byte is widened to unsigned before the shift, since shifting a byte of 0x80 or
        // more by 24 as an int would reach the sign bit.
        csw.tag = d[4] | d[5] << 8 | d[6] << 16 | static_cast<std::uint32_t>(d[7]) << 24;
        csw.residue = d[8] | d[9] << 8 | d[10] << 16 | static_cast<std::uint32_t>(d[11]) << 24;
        csw.status = d[12];
        return csw;
    }

    // One command the way Linux's usb-storage runs it: CBW, the data phase
    // in one transfer (clearing a halted endpoint as it does), then the CSW.
    Result run(const Bytes& cdb, std::uint32_t hostLength, bool in, const Bytes& out = {})
    {
        Result r;
        // The wrapper's tag is kept apart from the transfer tags: with nextTag at 1 the wrapper
        // carries 0x1001 while its transfer is tagged 1. The status must echo the former.
        const std::uint32_t cbwTag = 0x1000 + nextTag;
        auto done = bulkOut(cbw(cbwTag, hostLength, in, cdb), nextTag++);
        EXPECT_EQ(done.size(), 1u);
        if (done.empty() || done[0].status != usbstatus::kOk)
            return r;
        if (hostLength > 0) {
            done = in ? bulkIn(hostLength, nextTag++) : bulkOut(out, nextTag++);
            EXPECT_EQ(done.size(), 1u);
            if (done.empty())
                return r;
            // A stalled data phase is a normal outcome for a refused command. The halt has to be
            // cleared before the status can be read from the bulk-in endpoint, and data stays
            // empty.
            if (done[0].status == usbstatus::kStall) {
                r.dataStalled = true;
                EXPECT_EQ(device.clearHalt(in ? MassStorageDevice::kBulkIn : MassStorageDevice::kBulkOut),
                          usbstatus::kOk);
            } else {
                r.data = done[0].data;
            }
        }
        done = bulkIn(13, nextTag++);
        EXPECT_EQ(done.size(), 1u);
        if (!done.empty())
            r.csw = parseCsw(done[0]);
        EXPECT_TRUE(r.csw.valid);
        EXPECT_EQ(r.csw.tag, cbwTag);
        return r;
    }

    // SCSI fields are big-endian, unlike the USB ones: block 32767 with a count of 2 gives 00 00
    // 7f ff and 00 02. The opcode is a parameter because WRITE(10) has the same layout.
    static Bytes read10(std::uint32_t lba, std::uint16_t blocks, std::uint8_t opcode = 0x28)
    {
        return {opcode, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
                static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
                static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
    }
    static Bytes write10(std::uint32_t lba, std::uint16_t blocks) { return read10(lba, blocks, 0x2a); }

    // REQUEST SENSE: sense key, additional sense code.
    std::pair<int, int> sense()
    {
        // This is a full command of its own, so it also takes the place of "next command" for the
        // device's sense data. A reply too short to hold byte 12 yields {-1, -1}, which matches no
        // real sense.
        Result r = run({0x03, 0, 0, 0, 18, 0}, 18, true);
        if (r.data.size() < 14)
            return {-1, -1};
        return {r.data[2] & 0x0f, r.data[12]};
    }
};

} // namespace zvtest
