/*
 * Writes and verifies test data on files and block devices, timing the I/O. Two shared loops do
 * the work: readAndCheck hands each chunk to a check, writeAll asks a generator for each chunk,
 * and the public methods only supply that callable, the range and the open flags. Content depends
 * on the absolute offset, so a range can be verified without reading what comes before it.
 * Failures are reported through the Outcome: a text for I/O errors, a position for wrong bytes.
 */
#include "tests/vm/DataCheck.h"

#include "tests/massstorage/DiskPattern.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zvtest {

namespace {

// A multiple of kAlign, so full chunks meet the size rule of O_DIRECT.
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kAlign = 4096;

// Memory from posix_memalign must go back through free, not delete.
struct AlignedFree
{
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, AlignedFree>;

Buffer alignedBuffer()
{
    void* p = nullptr;
    // An empty Buffer signals failure, and callers must test for it. posix_memalign returns its
    // error code instead of setting errno.
    if (posix_memalign(&p, kAlign, kChunk) != 0)
        return Buffer();
    return Buffer(static_cast<std::uint8_t*>(p));
}

class File
{
public:
    // Closes the descriptor on every early return of the loops; -1 means it was not opened.
    ~File()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool blockDevice = false;
    std::uint64_t size = 0;
};

// Block devices bypass the page cache; their offsets and sizes must then be
// multiples of the sector size.
bool openFile(File& f, const std::string& path, int flags, DataCheck::Outcome& out)
{
    struct stat st {};
    // A failing stat is no error here, since writePattern may be about to create the file; open
    // reports any actual problem.
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        f.blockDevice = true;
        flags |= O_DIRECT;
    }
    f.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        out.error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (f.blockDevice) {
        // st_size does not give the capacity of a block device, so the kernel is asked for it.
        if (::ioctl(f.fd, BLKGETSIZE64, &f.size) != 0) {
            out.error = "size of " + path + ": " + std::strerror(errno);
            return false;
        }
    } else if (::fstat(f.fd, &st) == 0) {
        f.size = static_cast<std::uint64_t>(st.st_size);
    }
    return true;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// FNV-1a: xor first, then multiply, wrapping at 64 bits. The hash carries over from chunk to
// chunk, so the result does not depend on how reads were split.
void addChecksum(std::uint64_t& hash, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
}

// Reads [offset, offset+size) chunk by chunk and hands each chunk to `check`,
// which returns the index of a wrong byte or the chunk size.
template <typename Check>
DataCheck::Outcome readAndCheck(const std::string& path, std::uint64_t offset, std::uint64_t size, Check check)
{
    DataCheck::Outcome out;
    out.checksum = 0xcbf29ce484222325ull;
    File f;
    if (!openFile(f, path, O_RDONLY, out))
        return out;
    // Size 0 means up to the end: a 10000-byte file read from 4096 gives 5904. An offset at or
    // past the end leaves 0, and the check succeeds without reading.
    if (size == 0)
        size = f.size > offset ? f.size - offset : 0;
    Buffer buffer = alignedBuffer();
    if (!buffer) {
        out.error = "out of memory";
        return out;
    }
    while (out.bytes < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - out.bytes));
        const auto start = std::chrono::steady_clock::now();
        const ssize_t n = ::pread(f.fd, buffer.get(), want, static_cast<off_t>(offset + out.bytes));
        // Only the system call is timed; checksum and comparison stay outside.
        out.ioSeconds += seconds(std::chrono::steady_clock::now() - start);
        // out.bytes has not moved, so the retry reads the same range.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.error = n < 0 ? std::string("read: ") + std::strerror(errno) : "unexpected end of data";
            return out;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        addChecksum(out.checksum, buffer.get(), got);
        const std::size_t bad = check(offset + out.bytes, buffer.get(), got);
        // Returns with neither ok nor error set; mismatchAt is the absolute offset. bytes excludes
        // this chunk, while the checksum already includes it.
        if (bad < got) {
            out.mismatchAt = offset + out.bytes + bad;
            return out;
        }
        out.bytes += got;
    }
    out.ok = true;
    return out;
}

template <typename Make>
DataCheck::Outcome writeAll(const std::string& path, int flags, std::uint64_t offset, std::uint64_t size, Make make)
{
    DataCheck::Outcome out;
    File f;
    if (!openFile(f, path, O_WRONLY | flags, out))
        return out;
    Buffer buffer = alignedBuffer();
    if (!buffer) {
        out.error = "out of memory";
        return out;
    }
    while (out.bytes < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - out.bytes));
        // Generated from the current position each time round, so a short write continues with the
        // right bytes.
        make(offset + out.bytes, buffer.get(), want);
        const auto start = std::chrono::steady_clock::now();
        const ssize_t n = ::pwrite(f.fd, buffer.get(), want, static_cast<off_t>(offset + out.bytes));
        out.ioSeconds += seconds(std::chrono::steady_clock::now() - start);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.error = std::string("write: ") + (n < 0 ? std::strerror(errno) : "nothing written");
            return out;
        }
        out.bytes += static_cast<std::uint64_t>(n);
    }
    const auto start = std::chrono::steady_clock::now();
    // Without this, data could still sit in the page cache when success is reported; its time
    // counts as I/O time.
    if (::fsync(f.fd) != 0) {
        out.error = std::string("fsync: ") + std::strerror(errno);
        return out;
    }
    out.ioSeconds += seconds(std::chrono::steady_clock::now() - start);
    out.ok = true;
    return out;
}

} // namespace

std::uint8_t DataCheck::seededByte(std::uint32_t seed, std::uint64_t offset)
{
    // The + 1 keeps offset 0 from multiplying to zero, and the seed fills both halves of the word.
    // The byte depends on nothing but seed and offset, so writer and checker agree wherever they
    // start.
    std::uint64_t x = (offset + 1) * 0x9e3779b97f4a7c15ull ^ (std::uint64_t{seed} << 32 | seed);
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::uint8_t>(x >> 32);
}

DataCheck::Outcome DataCheck::verifyPattern(const std::string& path, std::uint64_t size)
{
    return readAndCheck(path, 0, size, [](std::uint64_t at, const std::uint8_t* data, std::size_t n) {
        return DiskPattern::firstMismatch(at, data, n);
    });
}

DataCheck::Outcome DataCheck::checkSeeded(const std::string& path, std::uint64_t offset, std::uint64_t size,
                                          std::uint32_t seed)
{
    // Must be given the seed used for filling. Returning n, one past the last index, tells
    // readAndCheck that the chunk matches.
    return readAndCheck(path, offset, size, [seed](std::uint64_t at, const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (data[i] != seededByte(seed, at + i))
                return i;
        return n;
    });
}

DataCheck::Outcome DataCheck::fillSeeded(const std::string& path, std::uint64_t offset, std::uint64_t size,
                                         std::uint32_t seed)
{
    // No extra open flags: the file must exist already, and bytes outside the range are kept. Size
    // 0 writes nothing here, unlike in the checks.
    return writeAll(path, 0, offset, size, [seed](std::uint64_t at, std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            data[i] = seededByte(seed, at + i);
    });
}

DataCheck::Outcome DataCheck::writePattern(const std::string& path, std::uint64_t size)
{
    // Creates the file or empties an old one, so no earlier content is left behind the pattern.
    return writeAll(path, O_CREAT | O_TRUNC, 0, size,
                    [](std::uint64_t at, std::uint8_t* data, std::size_t n) { DiskPattern::fill(at, data, n); });
}

} // namespace zvtest
