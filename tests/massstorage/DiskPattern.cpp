/*
 * Computes the expected disk content one byte at a time from the absolute offset alone, so filling
 * and checking share byteAt() and may start anywhere, even in mid-sector, without stored state.
 */
#include "tests/massstorage/DiskPattern.h"

namespace zvtest {

namespace {
constexpr char kMarker[8] = {'z', 'v', 'm', 's', '-', 'l', 'b', 'a'};
}

std::uint8_t DiskPattern::byteAt(std::uint64_t offset)
{
    const std::uint64_t sector = offset / kSectorSize;
    const std::uint32_t pos = static_cast<std::uint32_t>(offset % kSectorSize);
    if (pos < 8)
        return static_cast<std::uint8_t>(kMarker[pos]);
    // Sector 0x1234 gives 0x34 at position 8, 0x12 at position 9, then two zeros; sector bits
    // above 32 are dropped.
    if (pos < 12)
        return static_cast<std::uint8_t>(sector >> (8 * (pos - 8)));
    // Both the position and the sector number change every byte.
    return static_cast<std::uint8_t>(pos ^ (sector * 0x9d + 0x35) ^ (sector >> 8));
}

void DiskPattern::fill(std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out[i] = byteAt(offset + i);
}

std::size_t DiskPattern::firstMismatch(std::uint64_t offset, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != byteAt(offset + i))
            return i;
    return size;
}

} // namespace zvtest
