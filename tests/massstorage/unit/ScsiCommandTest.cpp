/*
 * Checks the SCSI command set of the emulated disk: identification, capacity, mode pages, refusals
 * with their sense data, and reads and writes against the generated disk pattern. Each device test
 * starts from a freshly configured device, sends commands through run() and compares exact bytes,
 * status and residue. Sense data is state carried from one command to the next, so the order of
 * run() and sense() calls matters. Writes are verified both through the command path and by
 * looking directly at the image. The last test checks the pattern generator that the read tests
 * rely on.
 */
#include "tests/massstorage/DiskPattern.h"
#include "tests/massstorage/unit/MassStorageHarness.h"

#include <string>

namespace zvtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ScsiCommandTest : public MassStorageHarness
{
protected:
    // A fatal failure in configure() keeps the test body from running at all.
    void SetUp() override { configure(); }
};

// The range is not checked, so callers assert the size of the data first.
std::string text(const Bytes& data, std::size_t from, std::size_t size)
{
    return std::string(data.begin() + from, data.begin() + from + size);
}

TEST_F(ScsiCommandTest, InquiryDescribesARemovableDisk)
{
    Result r = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.csw.status, 0);
    EXPECT_EQ(r.data[0], 0x00);  // direct-access block device
    EXPECT_EQ(r.data[1], 0x80);  // removable
    EXPECT_EQ(r.data[4], 31);    // additional length
    EXPECT_EQ(text(r.data, 8, 8), "ZVTEST  ");
    EXPECT_EQ(text(r.data, 16, 16), "RAM DISK        ");
    EXPECT_EQ(text(r.data, 32, 4), "0100");

    // A shorter allocation length truncates.
    r = run({0x12, 0, 0, 0, 5, 0}, 5, true);
    EXPECT_EQ(r.data.size(), 5u);

    // Unit serial number page.
    r = run({0x12, 1, 0x80, 0, 255, 0}, 255, true);
    // A 4-byte page header is followed by the 12 characters of the serial number.
    ASSERT_EQ(r.data.size(), 16u);
    EXPECT_EQ(r.data[1], 0x80);
    EXPECT_EQ(text(r.data, 4, 12), "0123456789AB");
}

TEST_F(ScsiCommandTest, CapacityOfTheSixteenMebibyteImage)
{
    Result r = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    // READ CAPACITY gives the last block address, not the count: 0x7fff is 32767, so 32768 blocks
    // of 0x200 bytes make 16 MiB.
    EXPECT_EQ(r.data, (Bytes{0x00, 0x00, 0x7f, 0xff, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(r.csw.status, 0);

    r = run({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true);
    ASSERT_EQ(r.data.size(), 32u);
    // The 16-byte form widens the block address to eight bytes, with the block size after it.
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 12),
              (Bytes{0, 0, 0, 0, 0, 0, 0x7f, 0xff, 0, 0, 0x02, 0x00}));
    EXPECT_EQ(device.imageSize(), 16u * 1024 * 1024);
}

TEST_F(ScsiCommandTest, ModeSenseReportsWritableDiskWithCachingPage)
{
    // MODE SENSE(6), all pages, 192 bytes as usb-storage asks.
    Result r = run({0x1a, 0, 0x3f, 0, 192, 0}, 192, true);
    // Header, block descriptor and caching page add up to 32 bytes. The length in byte 0 does not
    // count itself, so it is 31, and the residue below is 192 - 32 = 160.
    ASSERT_EQ(r.data.size(), 4u + 8 + 20);
    EXPECT_EQ(r.data[0], r.data.size() - 1);
    EXPECT_EQ(r.data[2] & 0x80, 0); // not write-protected
    EXPECT_EQ(r.data[3], 8);        // one block descriptor
    // Here the descriptor holds the number of blocks, 0x8000, one more than the last address that
    // READ CAPACITY gives.
    EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 12), (Bytes{0, 0, 0x80, 0x00, 0, 0, 0x02, 0x00}));
    EXPECT_EQ(r.data[12], 0x08);
    // The page length leaves out its own two leading bytes: 0x12 is 18, for 20 in total.
    EXPECT_EQ(r.data[13], 0x12);
    EXPECT_EQ(r.csw.status, 0);
    EXPECT_EQ(r.csw.residue, 192u - r.data.size());

    // MODE SENSE(10), caching page, no block descriptors.
    r = run({0x5a, 0x08, 0x08, 0, 0, 0, 0, 0, 64, 0}, 64, true);
    // The 10-byte form has an 8-byte header whose length field is two bytes wide, so it reads 28 -
    // 2 = 26.
    ASSERT_EQ(r.data.size(), 8u + 20);
    EXPECT_EQ(r.data[0] << 8 | r.data[1], static_cast<int>(r.data.size() - 2));
    EXPECT_EQ(r.data[7], 0);
    EXPECT_EQ(r.data[8], 0x08);

    // A page it does not have.
    r = run({0x1a, 0, 0x1c, 0, 192, 0}, 192, true);
    EXPECT_TRUE(r.dataStalled);
    EXPECT_EQ(r.csw.status, 1);
    // Sense has to be fetched before any other command, which would clear it. Key 5 is ILLEGAL
    // REQUEST and 0x24 an invalid field in the CDB.
    EXPECT_EQ(sense(), (std::pair<int, int>{5, 0x24}));
}

TEST_F(ScsiCommandTest, CommandsWithoutDataSucceed)
{
    const Bytes commands[] = {
        {0x00, 0, 0, 0, 0, 0},                // TEST UNIT READY
        {0x1e, 0, 0, 0, 1, 0},                // PREVENT MEDIUM REMOVAL
        {0x1e, 0, 0, 0, 0, 0},                // ALLOW MEDIUM REMOVAL
        {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},    // SYNCHRONIZE CACHE(10)
        {0x1b, 0, 0, 0, 1, 0},                // START STOP UNIT: start
        read10(0, 0),                         // READ(10) of no blocks
    };
    for (const Bytes& cdb : commands) {
        SCOPED_TRACE(static_cast<int>(cdb[0]));
        Result r = run(cdb, 0, false);
        EXPECT_EQ(r.csw.status, 0);
        EXPECT_EQ(r.csw.residue, 0u);
    }
    // With nothing refused, REQUEST SENSE reports no sense.
    EXPECT_EQ(sense(), (std::pair<int, int>{0, 0}));
}

TEST_F(ScsiCommandTest, RefusedCommandsLeaveSenseDataForOneRequest)
{
    struct Case
    {
        const char* what;
        Bytes cdb;
        std::uint32_t hostLength;
        int asc;
    };
    // The boundary cases differ: the read starts on the last valid block, 32767, and runs one past
    // it, while the write starts at the first address that does not exist. Being partly in range
    // does not save the read, which must return nothing.
    const Case cases[] = {
        {"unknown opcode, no data", {0x04, 0, 0, 0, 0, 0}, 0, 0x20},        // FORMAT UNIT
        {"unknown opcode, data in", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 16, 0x20}, // REPORT LUNS
        {"read past the end", read10(32767, 2), 1024, 0x21},
        {"write past the end", write10(32768, 1), 0, 0x21},
        {"unknown vital product page", {0x12, 1, 0x83, 0, 255, 0}, 255, 0x24},
        {"short command block", {0x28, 0, 0, 0, 0, 0}, 512, 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case is sent as data-in, even the write. Its host length is 0, so run() has no
        // data phase to which the direction could apply.
        Result r = run(c.cdb, c.hostLength, true);
        EXPECT_EQ(r.csw.status, 1);
        // Nothing was transferred, so the residue is the full length the host announced.
        EXPECT_EQ(r.csw.residue, c.hostLength);
        EXPECT_EQ(r.dataStalled, c.hostLength > 0);
        EXPECT_EQ(sense(), (std::pair<int, int>{5, c.asc}));
        EXPECT_EQ(sense(), (std::pair<int, int>{0, 0})); // reported once
    }
}

TEST_F(ScsiCommandTest, SenseIsClearedByTheNextCommand)
{
    EXPECT_EQ(run({0x04, 0, 0, 0, 0, 0}, 0, false).csw.status, 1);
    // A successful TEST UNIT READY in between is enough to drop the sense left by the refused
    // command.
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).csw.status, 0);
    EXPECT_EQ(sense(), (std::pair<int, int>{0, 0}));
}

TEST_F(ScsiCommandTest, WholeImageReadsAsThePatternAndWritesStick)
{
    const std::uint32_t blocks = 32768;
    const std::uint16_t chunk = 240; // usb-storage's default transfer size
    for (std::uint32_t lba = 0; lba < blocks; lba += chunk) {
        // 32768 is not a multiple of 240: after 136 full reads, 128 blocks remain for the last
        // one.
        const std::uint16_t n = static_cast<std::uint16_t>(std::min<std::uint32_t>(chunk, blocks - lba));
        Result r = run(read10(lba, n), n * 512u, true);
        ASSERT_EQ(r.data.size(), n * 512u);
        // firstMismatch returns the buffer size when everything matches, so equality with the size
        // is the success case.
        ASSERT_EQ(DiskPattern::firstMismatch(std::uint64_t{lba} * 512, r.data.data(), r.data.size()), r.data.size())
            << "at sector " << lba;
        ASSERT_EQ(r.csw.status, 0);
    }

    Bytes data(8 * 512);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The last eight blocks are written, so the end of the valid range is exercised too.
    Result w = run(write10(blocks - 8, 8), static_cast<std::uint32_t>(data.size()), false, data);
    EXPECT_EQ(w.csw.status, 0);
    EXPECT_EQ(w.csw.residue, 0u);
    EXPECT_EQ(run(read10(blocks - 8, 8), static_cast<std::uint32_t>(data.size()), true).data, data);
    // Reading the image directly shows that the data reached the backing store at the right
    // offset, not just that reads echo writes.
    EXPECT_EQ(device.readImage(std::uint64_t{blocks - 8} * 512, data.size()), data);
}

TEST_F(ScsiCommandTest, WriteWithMoreHostDataKeepsOnlyWhatTheCommandCovers)
{
    Bytes data(1024, 0x5a);
    // The command covers one block but the host sends two: 512 bytes are used and the other 512
    // are reported as residue.
    Result r = run(write10(10, 1), 1024, false, data);
    EXPECT_EQ(r.csw.status, 0);
    EXPECT_EQ(r.csw.residue, 512u);
    EXPECT_EQ(device.readImage(10 * 512, 512), Bytes(512, 0x5a));
    Bytes next = device.readImage(11 * 512, 512);
    // Sector 11 must still hold its original pattern, which shows that the surplus was not
    // written.
    EXPECT_EQ(DiskPattern::firstMismatch(11 * 512, next.data(), next.size()), 512u);
}

TEST(DiskPatternTest, SectorsAreMarkedAndDistinct)
{
    Bytes first(512), second(512);
    DiskPattern::fill(0, first.data(), first.size());
    DiskPattern::fill(512, second.data(), second.size());
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), (Bytes{'z', 'v', 'm', 's', '-', 'l', 'b', 'a', 0, 0, 0, 0}));
    // The sector number follows the 8-byte marker in little-endian order, so byte offset 512 reads
    // as 1.
    EXPECT_EQ(Bytes(second.begin() + 8, second.begin() + 12), (Bytes{1, 0, 0, 0}));
    EXPECT_NE(Bytes(first.begin() + 12, first.end()), Bytes(second.begin() + 12, second.end()));
    // No boot-sector signature: the kernel must not find a partition table.
    EXPECT_FALSE(first[510] == 0x55 && first[511] == 0xaa);

    // A fill from an offset inside a sector must produce the bytes belonging there. Compared as if
    // it began at 0, it has to differ somewhere.
    Bytes shifted(512);
    DiskPattern::fill(1, shifted.data(), shifted.size());
    EXPECT_LT(DiskPattern::firstMismatch(0, shifted.data(), shifted.size()), 512u);
    second[300] ^= 1;
    // The result is an index into the buffer, not a disk offset: 300 rather than 812.
    EXPECT_EQ(DiskPattern::firstMismatch(512, second.data(), second.size()), 300u);
}

} // namespace
} // namespace zvtest
