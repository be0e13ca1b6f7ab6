/*
 * Sends whole replies over one stream socket, keeps an estimate of how much more the socket can
 * take, and closes the descriptor once. Writers take turns on writeMutex_, while shutdown() and
 * the room check use only stateMutex_ and so can act while a write is blocked. close() takes both
 * and sets closed_, after which the other methods leave the descriptor alone. readExact() shares
 * none of this state.
 */
#include "usbip/UsbipLink.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

UsbipLink::UsbipLink(int fd) : fd_(fd)
{
    socklen_t length = sizeof(sendBuffer_);
    // If the size cannot be read, 0 makes every later measurement come out at 0 or less, so
    // hasRoomFor() reports no room until the link is closed.
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, &length) != 0)
        sendBuffer_ = 0;
}

UsbipLink::~UsbipLink()
{
    close();
}

size_t UsbipLink::writeReply(const struct iovec* iov, int count, int* error)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    *error = 0;
    if (closed_)
    {
        *error = EBADF;
        return 0;
    }
    // The parts still to write (replies have two or three).
    struct iovec few[4];
    // The parts are copied because a partial write edits their start and length, and the caller's
    // array is const.
    std::vector<struct iovec> many;
    struct iovec* rest = few;
    if (count > 4)
    {
        many.assign(iov, iov + count);
        rest = many.data();
    }
    else
    {
        std::copy(iov, iov + count, few);
    }
    const size_t parts = static_cast<size_t>(count);
    size_t first = 0;
    size_t written = 0;
    while (first < parts)
    {
        // Empty parts must be skipped here: a send of nothing but empty parts returns 0, which
        // would never advance `first`.
        if (rest[first].iov_len == 0)
        {
            ++first;
            continue;
        }
        struct msghdr msg = {};
        msg.msg_iov = &rest[first];
        msg.msg_iovlen = std::min<size_t>(parts - first, IOV_MAX);
        const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            *error = errno;
            return written;
        }
        written += static_cast<size_t>(n);
        room_.fetch_sub(static_cast<long>(n) + kWriteOverhead);
        size_t left = static_cast<size_t>(n);
        while (left && first < parts)
        {
            // With parts of 48 and 100 bytes and 60 sent, the first part is done, and the second
            // moves on by 12 with 88 left.
            if (left >= rest[first].iov_len)
            {
                left -= rest[first].iov_len;
                ++first;
            }
            else
            {
                rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
                rest[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return written;
}

bool UsbipLink::hasRoomFor(size_t bytes)
{
    // A margin for what the socket's accounting adds to the bytes.
    const long needed = static_cast<long>(bytes) + 4 * kWriteOverhead;
    if (room_.load() >= needed)
        return true;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (closed_)
        return true;
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0)
        return false;
    const long room = static_cast<long>(sendBuffer_) - queued;
    room_.store(room);
    return room >= needed;
}

void UsbipLink::shutdown()
{
    // Does not take writeMutex_, since a writer blocked in sendmsg holds it and this call is what
    // ends that wait.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!closed_)
        ::shutdown(fd_, SHUT_RDWR);
}

void UsbipLink::close()
{
    // Taking the write mutex first lets a running reply finish before stateMutex_ is held, so
    // shutdown() can still get in and cut that reply short.
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    std::lock_guard<std::mutex> stateLock(stateMutex_);
    if (!closed_)
    {
        ::close(fd_);
        closed_ = true;
    }
}

ssize_t readExact(int fd, void* buffer, size_t length)
{
    size_t total = 0;
    while (total < length)
    {
        const ssize_t n = recv(fd, static_cast<char*>(buffer) + total, length - total, 0);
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
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}
