/*
 * Serves the device side of a USB/IP connection: run() reads 48-byte headers from the socket,
 * turns submits into transfers for device_, and sends back the completions that device_ returns.
 * pending_ maps the sequence number of each unanswered submit to what its reply needs, and an
 * entry leaves it on reply or unlink, so a late completion is dropped. The stream has no markers
 * between messages, so each payload must be read or written at exactly its announced length.
 * Malformed or unsupported requests end run() with -1.
 */
#include "tests/vm/UsbipDeviceLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zvtest {

namespace {

// USB/IP commands; every header word is big-endian.
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::size_t kHeaderSize = 48;
// 16 MiB. Limits how much memory a length from the wire can make run() allocate.
constexpr std::uint32_t kMaxTransfer = 16u << 20;
constexpr std::int32_t kConnectionReset = -104; // -ECONNRESET

// The casts come before the shifts because a byte is promoted to signed int, where a shift by 24
// could reach the sign bit. Bytes 00 00 01 02 give 258.
std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// 1: all read, 0: orderly close, -1: error.
int readAll(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    // A stream socket may deliver a message in pieces, so this loops until the size is reached. A
    // signal that interrupts the call is no error.
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 1;
}

bool writeAll(int fd, const void* buffer, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool UsbipDeviceLink::reply(const UsbCompletion& done)
{
    auto it = pending_.find(done.tag);
    if (it == pending_.end())
        return true; // unlinked meanwhile: the kernel had its answer
    // Copied, because erasing the entry invalidates the iterator and the header still needs these
    // fields.
    const Request request = it->second;
    pending_.erase(it);

    std::uint8_t header[kHeaderSize] = {};
    put32(header, kRetSubmit);
    put32(header + 4, done.tag);
    put32(header + 8, request.devid);
    put32(header + 12, request.direction);
    put32(header + 16, request.ep);
    // Never more IN data than the kernel's buffer holds.
    const std::size_t inBytes = request.direction == 1 ? std::min<std::size_t>(done.data.size(), request.length) : 0;
    put32(header + 20, static_cast<std::uint32_t>(done.status));
    // For IN this must equal the number of payload bytes that follow, or the receiver loses its
    // place in the stream: 600 bytes from the device for a 512-byte request are sent and reported
    // as 512. An OUT reply has no payload and reports the device's count.
    put32(header + 24, request.direction == 1 ? static_cast<std::uint32_t>(inBytes) : done.actualLength);
    if (verbose_)
        std::fprintf(stderr, "usbip: #%u ep %u %s -> status %d, %u bytes\n", done.tag, request.ep,
                     request.direction ? "in" : "out", done.status, done.actualLength);
    if (!writeAll(socket_, header, sizeof header))
        return false;
    if (inBytes > 0)
        return writeAll(socket_, done.data.data(), inBytes);
    return true;
}

// seqnum is that of the unlink command itself, not that of the cancelled request.
bool UsbipDeviceLink::sendUnlinkReply(std::uint32_t seqnum, std::uint32_t devid, const Request& victim,
                                      std::int32_t status)
{
    std::uint8_t header[kHeaderSize] = {};
    put32(header, kRetUnlink);
    put32(header + 4, seqnum);
    put32(header + 8, devid);
    put32(header + 12, victim.direction);
    put32(header + 16, victim.ep);
    put32(header + 20, static_cast<std::uint32_t>(status));
    return writeAll(socket_, header, sizeof header);
}

// Returns the number of headers read, unlinks included, when the peer closes between messages, or
// -1 on an error.
long UsbipDeviceLink::run()
{
    long handled = 0;
    std::uint8_t header[kHeaderSize];
    for (;;) {
        const int r = readAll(socket_, header, sizeof header);
        if (r == 0)
            return handled;
        if (r < 0) {
            std::fprintf(stderr, "usbip: read failed: %s\n", std::strerror(errno));
            return -1;
        }
        ++handled;
        const std::uint32_t command = get32(header);
        const std::uint32_t seqnum = get32(header + 4);
        Request request;
        request.devid = get32(header + 8);
        request.direction = get32(header + 12);
        request.ep = get32(header + 16);

        if (command == kCmdUnlink) {
            // In an unlink, this word is the sequence number of the request to cancel.
            const std::uint32_t victim = get32(header + 20);
            auto it = pending_.find(victim);
            // Stands in for the victim's direction and endpoint in the reply when the victim is no
            // longer pending.
            Request unlinked = request;
            std::int32_t status = 0; // already answered
            if (it != pending_.end()) {
                unlinked = it->second;
                // Once the entry is gone, reply() ignores a completion that still turns up for
                // this tag, so the unlink reply stays the last word on it.
                pending_.erase(it);
                if (device_.cancel(victim))
                    status = kConnectionReset;
            }
            if (verbose_)
                std::fprintf(stderr, "usbip: #%u unlink of #%u -> %d\n", seqnum, victim, status);
            if (!sendUnlinkReply(seqnum, request.devid, unlinked, status))
                return -1;
            continue;
        }
        if (command != kCmdSubmit) {
            std::fprintf(stderr, "usbip: unknown command %u\n", command);
            return -1;
        }
        const std::uint32_t length = get32(header + 24);
        request.length = length;
        const std::uint32_t packets = get32(header + 32);
        // Both 0 and 0xffffffff mark a request that is not isochronous.
        if (packets != 0 && packets != 0xffffffff) {
            std::fprintf(stderr, "usbip: isochronous request on ep %u refused\n", request.ep);
            return -1;
        }
        // Checked before the buffer is sized. Endpoint numbers have four bits, so 15 is the
        // highest.
        if (length > kMaxTransfer || request.ep > 15) {
            std::fprintf(stderr, "usbip: request of %u bytes on ep %u refused\n", length, request.ep);
            return -1;
        }

        UsbTransfer transfer;
        transfer.tag = seqnum;
        // Builds the endpoint address: endpoint 1 IN becomes 0x81, endpoint 2 OUT stays 0x02.
        // Endpoint 0 stays 0 in both directions.
        transfer.endpoint = static_cast<std::uint8_t>(request.ep == 0 ? 0 : (request.direction ? 0x80 : 0) | request.ep);
        // The setup packet fills the last 8 bytes of the header, 40 to 47.
        std::memcpy(transfer.setup.data(), header + 40, 8);
        transfer.length = length;
        if (request.direction == 0 && length > 0) {
            transfer.data.resize(length);
            // OUT data follows its header directly and must be consumed here, or its bytes would
            // be read as the next header. A close in the middle counts as a failure too.
            if (readAll(socket_, transfer.data.data(), length) != 1) {
                std::fprintf(stderr, "usbip: short OUT data\n");
                return -1;
            }
        }
        // Entered before the submit, because the completion may come back from that very call and
        // reply() drops tags it does not find.
        pending_[seqnum] = request;
        // The result may be empty when the device holds the request. Completions are matched by
        // tag, so they may also belong to requests submitted earlier.
        for (const UsbCompletion& done : device_.submit(std::move(transfer)))
            if (!reply(done))
                return -1;
    }
}

} // namespace zvtest
