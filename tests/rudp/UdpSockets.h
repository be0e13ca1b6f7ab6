/*
 * Socket helpers for the tests: they convert addresses between the socket API and libenet, build a
 * host on a loopback socket, and provide a raw UDP peer whose datagrams are plain bytes. The peer
 * comes first, because the host is created with its address.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lookup/ReliableUdpHost.h"
#include "tests/support/LoopbackUdp.h"

namespace rudptest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using zvtest::addressOf;
using zvtest::openLoopbackUdp;

inline ENetAddress enetAddress(const sockaddr_in& address)
{
    ENetAddress out{};
    // libenet keeps the host in network byte order but the port in the machine's, so only the port
    // is converted: bytes 0x12 0x67 become 4711.
    out.host = address.sin_addr.s_addr;
    out.port = ntohs(address.sin_port);
    return out;
}

inline sockaddr_in fromEnet(const ENetAddress& address)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address.host;
    out.sin_port = htons(address.port);
    return out;
}

// A host on a fresh loopback socket that expects `peer`.
inline std::unique_ptr<ReliableUdpHost> makeHost(const sockaddr_in& peer)
{
    // The host takes over the descriptor and closes it when destroyed.
    const int fd = openLoopbackUdp();
    return ReliableUdpHost::create(fd, addressOf(fd), peer);
}

// A plain UDP socket that plays the peer byte by byte.
class RawPeer
{
public:
    RawPeer() : fd_(openLoopbackUdp()) {}
    ~RawPeer() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int fd() const { return fd_; }
    sockaddr_in address() const { return addressOf(fd_); }

    void send(const Bytes& datagram, const sockaddr_in& to) const
    {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The next datagram, waiting at most `timeout`.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        pollfd entry{fd_, POLLIN, 0};
        // A time-out of 0 returns at once, which pending() relies on.
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short.
        Bytes buffer(65536);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // An empty datagram gives 0 and is returned as an empty vector, not as nothing.
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    // A datagram already waiting, without waiting.
    std::optional<Bytes> pending() const { return receive(std::chrono::milliseconds(0)); }

private:
    int fd_;
};

} // namespace rudptest
