#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/rudp/EnetBytes.h"

namespace rudptest {

// Sends UDP datagrams with any source address: a raw IPv4 socket that
// writes its own IP and UDP headers (root only).
class ForgingSocket
{
public:
    ForgingSocket() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)), error_(errno) {}
    ~ForgingSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ForgingSocket(const ForgingSocket&) = delete;
    ForgingSocket& operator=(const ForgingSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string error() const { return std::strerror(error_); }

    void send(const sockaddr_in& from, const sockaddr_in& to, const enetbytes::Bytes& payload) const
    {
        enetbytes::Bytes packet(sizeof(iphdr) + sizeof(udphdr));
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = from.sin_addr.s_addr;
        ip->daddr = to.sin_addr.s_addr;
        // The kernel fills in the length, the identification and the
        // header checksum; a UDP checksum of 0 means none.
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = from.sin_port;
        udp->dest = to.sin_port;
        udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
        packet.insert(packet.end(), payload.begin(), payload.end());
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
    int error_;
};

} // namespace rudptest
