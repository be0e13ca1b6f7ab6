#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

struct ifaddrs;

// The addresses and subnets of the local interfaces, to tell whether the
// sender of a datagram is on the link that the datagram came in on: one of
// the subnets of that interface, the other end of a point-to-point
// interface, or an IPv6 link-local address. Multicast DNS answers are taken
// only from there: a responder is on the link by the nature of the
// protocol, and anything else is a host elsewhere speaking for it.
class LinkAddresses
{
public:
    struct Entry
    {
        unsigned interfaceIndex = 0;
        int family = AF_UNSPEC; // AF_INET or AF_INET6
        uint8_t address[16] = {};
        uint8_t netmask[16] = {}; // all zero: no subnet
        bool hasPeer = false;     // a point-to-point interface's other end
        uint8_t peer[16] = {};
        bool loopback = false;
    };

    LinkAddresses() = default;
    explicit LinkAddresses(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The machine's interface addresses (getifaddrs); none when the list
    // cannot be read.
    static LinkAddresses read();
    // The entries of an interface list; `indexOf` gives an interface's
    // number from its name.
    static LinkAddresses fromList(const ifaddrs* list, unsigned (*indexOf)(const char* name));

    // Whether an interface of that number has an address in the list.
    bool knows(unsigned interfaceIndex) const;

    // Whether `sender` is on the link of interface `interfaceIndex`. An
    // unknown interface (0, or none in the list) has no link. On a
    // loopback interface every address of this machine counts, as does
    // 127.0.0.0/8: what comes in there was sent from here.
    bool isOnLink(const sockaddr_storage& sender, unsigned interfaceIndex) const;

    const std::vector<Entry>& entries() const { return entries_; }

private:
    bool isLocalAddress(int family, const uint8_t* address) const;

    std::vector<Entry> entries_;
};
