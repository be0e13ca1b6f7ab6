/*
 * Moves USB/IP traffic over loopback TCP, as a plain relay and as a device that answers it.
 * runRelay runs copyStream twice, once per direction, until one side ends and takes the other down
 * with it. UsbipResponder prepares its data and listening socket in the constructor, then a single
 * thread reads a header, takes any OUT data and sends the reply, one request at a time. The
 * destructor shuts the sockets down to wake that thread, and joins it before closing them.
 */
#include "bench/Relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/testserver/LoopbackModel.h"

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process. A length of zero succeeds without
// a call.
bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length)
    {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Returns true only with the full length read; an end of stream part way through counts as
// failure.
bool readAll(int fd, uint8_t* data, size_t length)
{
    while (length)
    {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// On leaving the loop it shuts down both sockets, not just its own direction, so that the copy
// running the other way wakes from its blocking call and ends too.
void copyStream(int from, int to)
{
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;)
    {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !writeAll(to, buffer.data(), static_cast<size_t>(n)))
            break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
}

uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before the shift, since a plain uint8_t would become a signed int. The
    // bytes 00 00 02 00 give 512.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

int runRelay(int kernelFd, uint16_t port)
{
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp < 0 || ::connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    const int on = 1;
    ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread up(copyStream, kernelFd, tcp);
    copyStream(tcp, kernelFd);
    // Both threads use both descriptors, so neither may be closed before the join.
    up.join();
    ::close(tcp);
    ::close(kernelFd);
    return 0;
}

UsbipResponder::UsbipResponder()
{
    // Filled before the thread starts and only read afterwards, so it needs no lock.
    source_.resize(1 << 20);
    for (uint32_t k = 0; k < source_.size(); ++k)
        source_[k] = zvts::LoopbackModel::sourceByte(k);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one and getsockname reports it. If any
    // step fails, port_ stays 0 and no thread starts.
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 1) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&UsbipResponder::serve, this);
}

UsbipResponder::~UsbipResponder()
{
    stop_ = true;
    if (listenFd_ >= 0)
        ::shutdown(listenFd_, SHUT_RDWR);
    const int fd = connectionFd_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (fd >= 0)
        ::close(fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void UsbipResponder::serve()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    connectionFd_ = fd;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> out;
    uint8_t header[48];
    uint8_t reply[48];
    while (!stop_ && readAll(fd, header, sizeof header))
    {
        const uint32_t command = be32(header);
        if (command != 1)
            break; // only submits in this benchmark
        const uint32_t direction = be32(header + 12);
        const uint32_t length = be32(header + 24);
        if (direction == 0 && length)
        {
            // The buffer only grows, so later transfers reuse it. The data must be read even
            // though nothing uses it, or the next header would be read from the middle of it.
            if (out.size() < length)
                out.resize(length);
            if (!readAll(fd, out.data(), length))
                break;
        }
        std::memset(reply, 0, sizeof reply);
        putBe32(reply, 3);
        std::memcpy(reply + 4, header + 4, 16); // seqnum, devid, direction, ep
        // An IN reply is capped at the 1 MiB of source_: a request for 2 MiB gets 1 MiB, and
        // actual_length says so.
        const uint32_t inLength = direction == 1 ? std::min<uint32_t>(length, static_cast<uint32_t>(source_.size())) : 0;
        putBe32(reply + 24, direction == 1 ? inLength : length); // actual_length; status 0
        // Header and data go out in one call without being copied together first.
        iovec iov[2] = {{reply, sizeof reply}, {source_.data(), inLength}};
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = inLength ? 2 : 1;
        size_t total = sizeof reply + inLength;
        // A short send leaves the rest for plain sends.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0)
            break;
        if (static_cast<size_t>(sent) < total)
        {
            size_t done = static_cast<size_t>(sent);
            if (done < sizeof reply &&
                !writeAll(fd, reply + done, sizeof reply - done))
                break;
            // For 1000 bytes of IN data the total is 1048. If 548 were sent, the header is
            // complete and data resumes at 500; if 20 were sent, the other 28 header bytes go
            // first and data starts at 0.
            const size_t dataDone = done > sizeof reply ? done - sizeof reply : 0;
            if (!writeAll(fd, source_.data() + dataDone, inLength - dataDone))
                break;
        }
    }
}
