#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <mutex>

// One accepted USB/IP connection with vhci_hcd. The receive thread that owns
// it reads from it; replies are written by that thread and by the driver
// transmit thread, one whole reply at a time. Once closed, the descriptor
// number is never used again by this object, so no reply can reach a socket
// that later got the same number.
class UsbipLink
{
public:
    explicit UsbipLink(int fd);
    ~UsbipLink();
    UsbipLink(const UsbipLink&) = delete;
    UsbipLink& operator=(const UsbipLink&) = delete;

    // For the owning receive thread's reads (valid until close()).
    int fd() const { return fd_; }

    // Writes the segments as one reply, looping until every byte is out,
    // without raising SIGPIPE. Returns the bytes written; *error is 0 when
    // all were written, else the error number (EBADF once closed).
    size_t writeReply(const struct iovec* iov, int count, int* error);

    // True when a reply of about `bytes` bytes can be written without
    // waiting for the kernel to read (or would fail at once: the connection
    // is closed).
    bool hasRoomFor(size_t bytes);

    // Ends reads and writes on the connection (both sides see the end); the
    // descriptor stays open until close().
    void shutdown();

    // Waits for a reply being written to finish, then closes the descriptor.
    void close();

private:
    // What one write costs the socket beyond its bytes, rounded up.
    static constexpr long kWriteOverhead = 1024;

    int fd_;
    int sendBuffer_ = 0; // bytes the socket may hold unread
    // Room the socket surely has (a low estimate, counted down by every
    // write and measured again only when it runs short).
    std::atomic<long> room_{0};
    std::mutex writeMutex_; // one reply at a time
    std::mutex stateMutex_; // guards the descriptor against close during shutdown()
    bool closed_ = false;   // written holding both mutexes
};

// Reads exactly `length` bytes. Returns -1 when the first read failed, else
// the bytes read; fewer than asked means end of stream (errno 0) or an error
// after some bytes (errno set).
ssize_t readExact(int fd, void* buffer, size_t length);
