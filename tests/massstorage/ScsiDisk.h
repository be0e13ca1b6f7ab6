#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

// A SCSI direct-access disk (the command set Linux's sd driver uses on a USB
// stick) over a RAM image that starts out holding the DiskPattern. The
// transport drives one command at a time: start() decides the data phase,
// readData()/writeData() move its bytes, finish() gives the status.
// Not thread-safe; its owner serialises the calls.
class ScsiDisk
{
public:
    static constexpr std::uint32_t kBlockSize = 512;

    enum class Direction { None, In, Out };

    struct Plan
    {
        Direction direction = Direction::None;
        std::uint32_t length = 0; // bytes the device means to move
    };

    struct Options
    {
        std::uint32_t blockCount = 32768; // 16 MiB
        bool removable = true;
        std::string vendor = "ZVTEST";        // INQUIRY fields, padded with blanks
        std::string product = "RAM DISK";
        std::string revision = "0100";
        std::string serial = "0123456789AB";  // unit serial number page
    };

    // SCSI status codes as the transport reports them.
    static constexpr std::uint8_t kGood = 0;
    static constexpr std::uint8_t kCheckCondition = 1;

    explicit ScsiDisk(const Options& options);

    // Starts a command (a command already running is abandoned). A command the
    // disk refuses gets no data phase and will finish with kCheckCondition,
    // with its sense data kept for REQUEST SENSE.
    Plan start(std::uint8_t lun, const std::uint8_t* cdb, std::size_t cdbLength);

    // The next bytes of a data-in phase; `size` is at most what remains.
    void readData(std::uint8_t* out, std::uint32_t size);

    // The next bytes of a data-out phase; bytes beyond the plan are dropped.
    void writeData(const std::uint8_t* data, std::uint32_t size);

    // Ends the command and gives its status.
    std::uint8_t finish();

    std::uint64_t imageSize() const { return image_.size(); }
    std::uint32_t blockCount() const { return options_.blockCount; }
    // Direct image access, for checks from outside the command path.
    void readImage(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
    void writeImage(std::uint64_t offset, const std::uint8_t* data, std::size_t size);

private:
    struct Sense
    {
        std::uint8_t key = 0;
        std::uint8_t asc = 0;
        std::uint8_t ascq = 0;
    };

    Plan refuse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0);
    Plan respond(std::vector<std::uint8_t> data, std::uint32_t allocationLength);
    Plan inquiry(const std::uint8_t* cdb);
    Plan requestSense(const std::uint8_t* cdb);
    Plan modeSense(const std::uint8_t* cdb, bool ten);
    Plan readCapacity16(const std::uint8_t* cdb);
    Plan readWrite(const std::uint8_t* cdb, bool write);

    Options options_;
    std::vector<std::uint8_t> image_;
    Sense sense_;

    // The running command.
    bool failed_ = false;
    Direction direction_ = Direction::None;
    std::uint32_t length_ = 0;
    std::uint32_t done_ = 0;
    bool imageTransfer_ = false;   // data phase moves image bytes from imageOffset_
    std::uint64_t imageOffset_ = 0;
    std::vector<std::uint8_t> response_; // data-in of the other commands
};

} // namespace zvtest
