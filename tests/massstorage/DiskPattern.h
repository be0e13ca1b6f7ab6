#pragma once

#include <cstddef>
#include <cstdint>

namespace zvtest {

// The known content of a fresh emulated disk. Every 512-byte sector starts
// with the text "zvms-lba" and its sector number (32-bit little-endian); the
// rest of the sector is a byte sequence that depends on both the sector
// number and the position, so a sector read from the wrong place, a shifted
// or a torn transfer never matches. Nothing in it looks like a partition
// table or a file-system signature.
class DiskPattern
{
public:
    static constexpr std::uint32_t kSectorSize = 512;

    // The pattern byte at an absolute image offset.
    static std::uint8_t byteAt(std::uint64_t offset);

    // Fills `out` with the pattern bytes from `offset` on.
    static void fill(std::uint64_t offset, std::uint8_t* out, std::size_t size);

    // Offset (relative to `data`) of the first byte that differs from the
    // pattern for data found at image offset `offset`, or `size` when all
    // match.
    static std::size_t firstMismatch(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
};

} // namespace zvtest
