#pragma once

#include <cstdint>
#include <string>

namespace zvtest {

// Reads and writes the test data on a disk as the guest sees it: a block
// device (opened with O_DIRECT, so the page cache never answers for the
// device) or an image file. Two kinds of content: the DiskPattern a fresh
// emulated disk holds, and seeded bytes a test writes.
class DataCheck
{
public:
    struct Outcome
    {
        bool ok = false;
        std::uint64_t bytes = 0;        // bytes moved
        std::uint64_t mismatchAt = 0;   // first wrong byte (absolute offset) when !ok and error is empty
        double ioSeconds = 0;           // time spent in read/write calls only
        std::uint64_t checksum = 0;     // FNV-1a 64 of the bytes read
        std::string error;              // system error text
    };

    // Whole device or file (size 0) or its first `size` bytes against the pattern.
    static Outcome verifyPattern(const std::string& path, std::uint64_t size);
    // Writes seeded bytes at offset (flushed to the device before returning).
    static Outcome fillSeeded(const std::string& path, std::uint64_t offset, std::uint64_t size, std::uint32_t seed);
    // Reads back and compares seeded bytes.
    static Outcome checkSeeded(const std::string& path, std::uint64_t offset, std::uint64_t size, std::uint32_t seed);
    // Creates a file of `size` bytes holding the pattern.
    static Outcome writePattern(const std::string& path, std::uint64_t size);

    static std::uint8_t seededByte(std::uint32_t seed, std::uint64_t offset);
};

} // namespace zvtest
