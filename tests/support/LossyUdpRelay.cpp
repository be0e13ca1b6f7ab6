/*
 * Relays UDP between two endpoints on a single thread, which owns all the receiving and sending
 * once start() has run. Arrivals pass the source check, the drop switch and the filter before they
 * enter the impairment queue, and leave through the opposite socket when due. An eventfd wakes the
 * thread for shutdown.
 */
#include "tests/support/LossyUdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zvtest {

namespace {

// Binds to port 0, so the system picks the port, and getsockname() then writes the real one into
// address. The socket is non-blocking because the relay thread reads until nothing is left.
int openRelaySocket(sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

bool sameAddress(const sockaddr_in& x, const sockaddr_in& y)
{
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

} // namespace

LossyUdpRelay::LossyUdpRelay(const ImpairmentSettings& settings) : impairment_(settings)
{
    socketA_ = openRelaySocket(facingA_);
    socketB_ = openRelaySocket(facingB_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
}

LossyUdpRelay::LossyUdpRelay(const ImpairmentSettings& settings, int socketFacingA) : impairment_(settings)
{
    // The caller's socket may be blocking, and then the read loop would hang on its last
    // recvfrom() and never get to sending.
    socketA_ = socketFacingA;
    ::fcntl(socketA_, F_SETFL, ::fcntl(socketA_, F_GETFL) | O_NONBLOCK);
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(socketA_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(socketA_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    socklen_t length = sizeof facingA_;
    ::getsockname(socketA_, reinterpret_cast<sockaddr*>(&facingA_), &length);
    socketB_ = openRelaySocket(facingB_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
}

LossyUdpRelay::~LossyUdpRelay()
{
    if (thread_.joinable())
    {
        // Adding 1 makes the eventfd readable, which ends even an endless poll(). The join comes
        // before the closes so that the thread never uses a closed descriptor.
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    ::close(socketA_);
    ::close(socketB_);
    ::close(wake_);
}

void LossyUdpRelay::start(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both addresses are set before the thread exists, so it reads them without a lock. Call
    // start() only once: assigning to a running std::thread terminates the program.
    a_ = a;
    b_ = b;
    thread_ = std::thread(&LossyUdpRelay::threadRoutine, this);
}

void LossyUdpRelay::setFilter(Filter drop)
{
    // The thread calls the filter under this mutex, so the old filter is no longer running once
    // this returns. A filter must not call setFilter() itself, as that would deadlock.
    std::lock_guard<std::mutex> lock(filterMutex_);
    filter_ = std::move(drop);
}

void LossyUdpRelay::threadRoutine()
{
    std::vector<uint8_t> buffer(65536);
    for (;;)
    {
        // With nothing queued, poll() waits without limit for a datagram or the wake-up.
        int timeoutMs = -1;
        if (auto due = impairment_.nextDue())
        {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a timeout of 0. An
            // overdue datagram gives a negative value, which is raised to 0 because poll() takes
            // negatives as endless.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Impairment::Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd entries[3] = {{socketA_, POLLIN, 0}, {socketB_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(entries, 3, timeoutMs);
        // Shutdown returns at once; datagrams still queued are not sent.
        if (entries[2].revents != 0)
            return;
        // Lane 0 goes from A to B, lane 1 from B to A.
        for (int lane = 0; lane < 2; ++lane)
        {
            const int fd = lane == 0 ? socketA_ : socketB_;
            const sockaddr_in& expected = lane == 0 ? a_ : b_;
            for (;;)
            {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                // Only a negative result ends the reading; an empty datagram returns 0 and is
                // relayed like the others.
                if (n < 0)
                    break;
                if (!sameAddress(from, expected))
                    continue;
                // Datagrams dropped here or by the filter never reach push(), so they use up no
                // random draws and do not show in the counters.
                if (lane == 0 && dropFromA_.load())
                    continue;
                {
                    std::lock_guard<std::mutex> lock(filterMutex_);
                    if (filter_ && filter_(lane, buffer.data(), static_cast<size_t>(n)))
                        continue;
                }
                impairment_.push(lane, buffer.data(), static_cast<size_t>(n), Impairment::Clock::now());
            }
        }
        int lane;
        std::vector<uint8_t> datagram;
        while (impairment_.pop(Impairment::Clock::now(), lane, datagram))
        {
            // Leaves by the far side's socket, so the receiver sees the relay address it knows as
            // the source.
            const int fd = lane == 0 ? socketB_ : socketA_;
            const sockaddr_in& to = lane == 0 ? b_ : a_;
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
}

} // namespace zvtest
