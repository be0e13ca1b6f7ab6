/*
 * Serves reads of an exact length from a 4096-byte buffer that recv refills, and hands a remainder
 * of 4096 bytes or more to readExact, past the buffer.
 */
#include "usbip/LinkReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "usbip/UsbipLink.h"

ssize_t LinkReader::read(void* into, size_t length)
{
    auto* out = static_cast<uint8_t*>(into);
    size_t total = std::min(length, end_ - start_);
    std::memcpy(out, buffer_ + start_, total);
    start_ += total;
    if (total == length)
        return static_cast<ssize_t>(total);
    if (length - total >= kBufferSize)
    {
        const ssize_t n = readExact(fd_, out + total, length - total);
        if (n < 0)
            return total ? static_cast<ssize_t>(total) : -1;
        return static_cast<ssize_t>(total) + n;
    }
    start_ = end_ = 0;
    while (total < length)
    {
        const ssize_t n = recv(fd_, buffer_, kBufferSize, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return total ? static_cast<ssize_t>(total) : -1;
        }
        if (n == 0)
        {
            errno = 0;
            break;
        }
        end_ = static_cast<size_t>(n);
        // What the caller did not ask for stays buffered: with 8 bytes missing and 56 received,
        // start_ becomes 8 and end_ 56, so the next call begins with the 48 left.
        start_ = std::min(length - total, end_);
        std::memcpy(out + total, buffer_, start_);
        total += start_;
    }
    return static_cast<ssize_t>(total);
}
