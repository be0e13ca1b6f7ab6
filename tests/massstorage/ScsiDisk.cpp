/*
 * Emulates a small SCSI disk in memory, one command at a time. start() clears what the previous
 * command left and decodes the command block, which can end in refuse() recording sense data,
 * respond() storing a built reply in response_, or readWrite() aiming the data phase at a range of
 * image_. readData() and writeData() then work through that phase using direction_, length_ and
 * done_, and finish() turns failed_ into a status. sense_ outlives finish(), so a following
 * REQUEST SENSE can still report it.
 */
#include "tests/massstorage/ScsiDisk.h"

#include "tests/massstorage/DiskPattern.h"

#include <algorithm>
#include <cstring>

namespace zvtest {

namespace {

// Operation codes.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1a;
constexpr std::uint8_t kStartStopUnit = 0x1b;
constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1e;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2a;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kModeSense10 = 0x5a;
constexpr std::uint8_t kServiceActionIn16 = 0x9e;
constexpr std::uint8_t kReadCapacity16Action = 0x10;

// Sense keys and additional sense codes.
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kAscLunNotSupported = 0x25;
constexpr std::uint8_t kAscSavingNotSupported = 0x39;

constexpr std::uint8_t kCachingPage = 0x08;
constexpr std::uint8_t kAllPages = 0x3f;

// SCSI fields are big-endian, so bytes 0x12 0x34 give 0x1234; reading byte by byte also works at
// any alignment.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p)
{
    // Each byte is widened before its shift: a plain byte promotes to signed int, which 0x80 << 24
    // would not fit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// Only the low 16 bits of v are stored; putBe32() relies on that when it passes the whole value
// for its lower half.
void putBe16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v)
{
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}

// An ASCII field padded with blanks to its width.
void putText(std::uint8_t* p, const std::string& text, std::size_t width)
{
    // Blanks go in first so a short text leaves padding behind it; a longer one is cut at width,
    // and no terminator is written.
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Shortest command descriptor block of an operation code's group.
std::size_t cdbLengthOfGroup(std::uint8_t opcode)
{
    // The top three bits are the group: 0x28 gives 1 and needs 10 bytes, 0x9e gives 4 and needs
    // 16.
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
    }
}

} // namespace

ScsiDisk::ScsiDisk(const Options& options)
    : options_(options), image_(static_cast<std::size_t>(options.blockCount) * kBlockSize)
{
    DiskPattern::fill(0, image_.data(), image_.size());
}

// The empty Plan matches the None and 0 that start() has already set, so no bytes can move before
// finish() reports the failure.
ScsiDisk::Plan ScsiDisk::refuse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq)
{
    failed_ = true;
    sense_ = Sense{key, asc, ascq};
    return Plan{};
}

ScsiDisk::Plan ScsiDisk::respond(std::vector<std::uint8_t> data, std::uint32_t allocationLength)
{
    // A reply cut to the host's allocation length is still a success, and its inner length fields
    // keep the full size: INQUIRY data cut to 8 bytes still says 31 more follow byte 4.
    if (data.size() > allocationLength)
        data.resize(allocationLength);
    response_ = std::move(data);
    // An allocation length of zero is no error; the command succeeds without a data phase.
    if (response_.empty())
        return Plan{};
    direction_ = Direction::In;
    length_ = static_cast<std::uint32_t>(response_.size());
    return Plan{direction_, length_};
}

ScsiDisk::Plan ScsiDisk::start(std::uint8_t lun, const std::uint8_t* cdb, std::size_t cdbLength)
{
    // Dropping an unfinished command does not undo it: bytes writeData() has already stored stay
    // in the image.
    failed_ = false;
    direction_ = Direction::None;
    length_ = 0;
    done_ = 0;
    imageTransfer_ = false;
    response_.clear();

    if (cdbLength == 0)
        return refuse(kIllegalRequest, kAscInvalidOpcode);
    const std::uint8_t opcode = cdb[0];
    // Sense data describes the last refused command until it is asked for
    // or another command arrives.
    if (opcode != kRequestSense)
        sense_ = Sense{};
    if (lun != 0)
        return refuse(kIllegalRequest, kAscLunNotSupported);
    // The handlers index cdb without checks of their own, so this must come first;
    // readCapacity16(), for one, reads up to byte 13.
    if (cdbLength < cdbLengthOfGroup(opcode))
        return refuse(kIllegalRequest, kAscInvalidFieldInCdb);

    switch (opcode) {
    case kTestUnitReady:
    case kStartStopUnit:
    case kPreventAllowMediumRemoval:
    case kSynchronizeCache10:
        return Plan{}; // a RAM disk has no medium to move and no cache to flush
    case kRequestSense:
        return requestSense(cdb);
    case kInquiry:
        return inquiry(cdb);
    case kModeSense6:
        return modeSense(cdb, false);
    case kModeSense10:
        return modeSense(cdb, true);
    case kReadCapacity10: {
        std::vector<std::uint8_t> data(8);
        // The reply holds the last block address, not the count: 32768 blocks give 32767. The test
        // for zero keeps the subtraction from wrapping.
        const std::uint64_t last = options_.blockCount ? options_.blockCount - 1u : 0u;
        putBe32(data.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xffffffffu)));
        putBe32(data.data() + 4, kBlockSize);
        return respond(std::move(data), 8);
    }
    case kServiceActionIn16:
        // The low five bits of byte 1 select the service action within this shared operation code.
        if ((cdb[1] & 0x1f) != kReadCapacity16Action)
            return refuse(kIllegalRequest, kAscInvalidFieldInCdb);
        return readCapacity16(cdb);
    case kRead10:
        return readWrite(cdb, false);
    case kWrite10:
        return readWrite(cdb, true);
    default:
        return refuse(kIllegalRequest, kAscInvalidOpcode);
    }
}

ScsiDisk::Plan ScsiDisk::inquiry(const std::uint8_t* cdb)
{
    const bool vitalProductData = cdb[1] & 0x01;
    const std::uint8_t page = cdb[2];
    const std::uint32_t allocationLength = be16(cdb + 3);
    if (!vitalProductData) {
        // A page code has meaning only together with the vital product data bit.
        if (page != 0)
            return refuse(kIllegalRequest, kAscInvalidFieldInCdb);
        std::vector<std::uint8_t> data(36, 0);
        data[0] = 0x00;                              // connected direct-access block device
        data[1] = options_.removable ? 0x80 : 0x00; // RMB
        data[2] = 0x04;                              // SPC-2
        data[3] = 0x02;                              // response data format
        // Counts the bytes after this one, hence 31 for a reply of 36.
        data[4] = 36 - 5;                            // additional length
        putText(&data[8], options_.vendor, 8);
        putText(&data[16], options_.product, 16);
        putText(&data[32], options_.revision, 4);
        return respond(std::move(data), allocationLength);
    }
    std::vector<std::uint8_t> body;
    if (page == 0x00) // supported pages
        body = {0x00, 0x80};
    else if (page == 0x80) // unit serial number
        body.assign(options_.serial.begin(), options_.serial.end());
    else
        return refuse(kIllegalRequest, kAscInvalidFieldInCdb);
    std::vector<std::uint8_t> data(4 + body.size(), 0);
    data[1] = page;
    // The length covers the body without the 4-byte header: a serial of 12 characters gives 12 in
    // a reply of 16 bytes.
    putBe16(&data[2], static_cast<std::uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), data.begin() + 4);
    return respond(std::move(data), allocationLength);
}

ScsiDisk::Plan ScsiDisk::requestSense(const std::uint8_t* cdb)
{
    std::vector<std::uint8_t> data(18, 0);
    data[0] = 0x70; // current error, fixed format
    data[2] = sense_.key;
    data[7] = 18 - 8;
    data[12] = sense_.asc;
    data[13] = sense_.ascq;
    // Reporting consumes the sense data, so a second REQUEST SENSE in a row returns zeros.
    sense_ = Sense{};
    return respond(std::move(data), cdb[4]);
}

ScsiDisk::Plan ScsiDisk::modeSense(const std::uint8_t* cdb, bool ten)
{
    const bool blockDescriptors = !(cdb[1] & 0x08);
    const std::uint8_t control = cdb[2] >> 6;
    const std::uint8_t page = cdb[2] & 0x3f;
    const std::uint8_t subpage = cdb[3];
    const std::uint32_t allocationLength = ten ? be16(cdb + 7) : cdb[4];
    // Control value 3 asks for saved values, which the disk does not keep; the other three values
    // all get the same page.
    if (control == 3)
        return refuse(kIllegalRequest, kAscSavingNotSupported);
    // Subpage 0 is accepted for both pages, 0xff only along with the request for all pages.
    if ((page != kCachingPage && page != kAllPages) || !(subpage == 0 || (page == kAllPages && subpage == 0xff)))
        return refuse(kIllegalRequest, kAscInvalidFieldInCdb);

    const std::size_t header = ten ? 8 : 4;
    std::vector<std::uint8_t> data(header, 0);
    if (blockDescriptors) {
        std::uint8_t descriptor[8] = {};
        // The descriptor has 24 bits for the count; a larger one would spill into the density
        // code.
        const std::uint32_t blocks = std::min<std::uint32_t>(options_.blockCount, 0xffffff);
        putBe32(descriptor, blocks); // density code 0 in the top byte
        putBe32(descriptor + 4, kBlockSize);
        data.insert(data.end(), descriptor, descriptor + 8);
    }
    // Caching page: write cache off, read cache on; nothing is changeable.
    std::uint8_t caching[20] = {kCachingPage, sizeof caching - 2};
    data.insert(data.end(), caching, caching + sizeof caching);

    // Device-specific byte 0: not write-protected, no DPO/FUA.
    if (ten) {
        // Filled in last because the length covers everything after its own field: 8 + 8 + 20
        // bytes give 34 here, and the short form's 4 + 8 + 20 give 31.
        putBe16(&data[0], static_cast<std::uint32_t>(data.size() - 2));
        data[7] = blockDescriptors ? 8 : 0;
    } else {
        data[0] = static_cast<std::uint8_t>(data.size() - 1);
        data[3] = blockDescriptors ? 8 : 0;
    }
    return respond(std::move(data), allocationLength);
}

ScsiDisk::Plan ScsiDisk::readCapacity16(const std::uint8_t* cdb)
{
    std::vector<std::uint8_t> data(32, 0);
    const std::uint64_t last = options_.blockCount ? options_.blockCount - 1u : 0u;
    putBe32(data.data(), static_cast<std::uint32_t>(last >> 32));
    putBe32(data.data() + 4, static_cast<std::uint32_t>(last));
    putBe32(data.data() + 8, kBlockSize);
    return respond(std::move(data), be32(cdb + 10));
}

ScsiDisk::Plan ScsiDisk::readWrite(const std::uint8_t* cdb, bool write)
{
    // Both values are 64 bits wide so that the sum below cannot wrap: 0xffffffff plus 1 block
    // would become 0 in 32 bits and pass the range check.
    const std::uint64_t lba = be32(cdb + 2);
    const std::uint64_t blocks = be16(cdb + 7);
    if (lba + blocks > options_.blockCount)
        return refuse(kIllegalRequest, kAscLbaOutOfRange);
    // Zero blocks is a valid request that moves nothing, even with lba equal to the block count.
    if (blocks == 0)
        return Plan{};
    imageTransfer_ = true;
    imageOffset_ = lba * kBlockSize;
    direction_ = write ? Direction::Out : Direction::In;
    // At most 65535 blocks, or 33553920 bytes, so the cast loses nothing.
    length_ = static_cast<std::uint32_t>(blocks * kBlockSize);
    return Plan{direction_, length_};
}

void ScsiDisk::readData(std::uint8_t* out, std::uint32_t size)
{
    // done_ never passes length_, so the subtraction cannot wrap. Outside a data phase both are 0
    // and nothing is copied.
    size = std::min(size, length_ - done_);
    if (direction_ != Direction::In || size == 0)
        return;
    if (imageTransfer_)
        std::memcpy(out, image_.data() + imageOffset_ + done_, size);
    else
        std::memcpy(out, response_.data() + done_, size);
    // Advancing done_ lets the host split the phase: 2048 bytes can be fetched as four reads of
    // 512.
    done_ += size;
}

void ScsiDisk::writeData(const std::uint8_t* data, std::uint32_t size)
{
    // Data lands in the image at once, not at finish(). imageTransfer_ needs no test because only
    // readWrite() sets Direction::Out.
    size = std::min(size, length_ - done_);
    if (direction_ != Direction::Out || size == 0)
        return;
    std::memcpy(image_.data() + imageOffset_ + done_, data, size);
    done_ += size;
}

std::uint8_t ScsiDisk::finish()
{
    // The status is taken before failed_ is cleared; sense_ is left alone for the next command.
    const std::uint8_t status = failed_ ? kCheckCondition : kGood;
    failed_ = false;
    direction_ = Direction::None;
    length_ = 0;
    done_ = 0;
    imageTransfer_ = false;
    response_.clear();
    return status;
}

void ScsiDisk::readImage(std::uint64_t offset, std::uint8_t* out, std::size_t size) const
{
    // This test comes first so that the subtraction below cannot wrap. Bytes of out past the end
    // of the image are left unchanged.
    if (offset >= image_.size())
        return;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, image_.size() - offset));
    std::memcpy(out, image_.data() + offset, size);
}

// Touches no command state, so it can be called between start() and finish(); a READ sees the new
// bytes if it has not copied them yet. Data past the end of the image is dropped.
void ScsiDisk::writeImage(std::uint64_t offset, const std::uint8_t* data, std::size_t size)
{
    if (offset >= image_.size())
        return;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, image_.size() - offset));
    std::memcpy(image_.data() + offset, data, size);
}

} // namespace zvtest
