/*
 * Turns the system's interface list into a flat vector of entries and answers link questions by
 * scanning it. The conversion takes the name-to-index function as a parameter, so a hand-made list
 * can go through the same path as the system's. The link test first brings the sender into one of
 * two plain address forms, then compares it with the entries of one interface, and tries the
 * loopback rule last. The entries stay as they were read, so a caller that wants to see a new
 * interface has to read again.
 */
#include "lookup/LinkAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

size_t lengthOf(int family) { return family == AF_INET ? 4 : 16; }

// The address bytes of a socket address of either family; false for
// another family.
bool bytesOf(const sockaddr* address, int* family, uint8_t* out)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET)
    {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        *family = AF_INET;
        return true;
    }
    if (address->sa_family == AF_INET6)
    {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        *family = AF_INET6;
        return true;
    }
    return false;
}

// Compares only the bits the mask selects: with a mask byte of 0xF0, 0x15 and 0x1A both give 0x10
// and agree, while 0x25 gives 0x20 and does not. A mask of zeros would make every pair agree, so
// it counts as no match.
bool sameSubnet(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t length)
{
    bool anyMask = false;
    for (size_t i = 0; i < length; ++i)
    {
        if ((a[i] & mask[i]) != (b[i] & mask[i]))
            return false;
        anyMask = anyMask || mask[i] != 0;
    }
    return anyMask;
}

unsigned systemIndexOf(const char* name)
{
    // An IPv4 alias ("eth0:1") is an address of its interface.
    std::string base(name);
    const size_t colon = base.find(':');
    if (colon != std::string::npos)
        base.resize(colon);
    return ::if_nametoindex(base.c_str());
}

} // namespace

LinkAddresses LinkAddresses::read()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return LinkAddresses();
    LinkAddresses addresses = fromList(list, &systemIndexOf);
    ::freeifaddrs(list);
    return addresses;
}

LinkAddresses LinkAddresses::fromList(const ifaddrs* list, unsigned (*indexOf)(const char* name))
{
    std::vector<Entry> entries;
    for (const ifaddrs* item = list; item; item = item->ifa_next)
    {
        Entry entry;
        // getifaddrs also lists interfaces without an address and with addresses of other
        // families.
        if (!item->ifa_name || !bytesOf(item->ifa_addr, &entry.family, entry.address))
            continue;
        entry.interfaceIndex = indexOf(item->ifa_name);
        // if_nametoindex gives 0 for a name it cannot resolve, and isOnLink takes 0 for an unknown
        // interface, so no entry may carry it.
        if (entry.interfaceIndex == 0)
            continue;
        int family = AF_UNSPEC;
        uint8_t bytes[16] = {};
        // A mask that is absent or of another family leaves the entry's netmask at zero, and
        // sameSubnet then matches nothing.
        if (bytesOf(item->ifa_netmask, &family, bytes) && family == entry.family)
            std::memcpy(entry.netmask, bytes, sizeof bytes);
        // The flag has to be tested first: on Linux this field shares its storage with the
        // broadcast address.
        if ((item->ifa_flags & IFF_POINTOPOINT) && bytesOf(item->ifa_dstaddr, &family, bytes) && family == entry.family)
        {
            entry.hasPeer = true;
            std::memcpy(entry.peer, bytes, sizeof bytes);
        }
        entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
        entries.push_back(entry);
    }
    return LinkAddresses(std::move(entries));
}

bool LinkAddresses::knows(unsigned interfaceIndex) const
{
    for (const Entry& entry : entries_)
        if (entry.interfaceIndex == interfaceIndex)
            return true;
    return false;
}

bool LinkAddresses::isLocalAddress(int family, const uint8_t* address) const
{
    for (const Entry& entry : entries_)
        if (entry.family == family && std::memcmp(entry.address, address, lengthOf(family)) == 0)
            return true;
    return false;
}

bool LinkAddresses::isOnLink(const sockaddr_storage& sender, unsigned interfaceIndex) const
{
    int family = AF_UNSPEC;
    uint8_t address[16] = {};
    if (interfaceIndex == 0 || !bytesOf(reinterpret_cast<const sockaddr*>(&sender), &family, address))
        return false;
    // The IPv4 address sits in bytes 12 to 15 of the mapped form; moved to the front, it compares
    // with the AF_INET entries.
    if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(address)))
    {
        std::memmove(address, address + 12, 4);
        family = AF_INET;
    }
    // Link-local addresses are never forwarded: heard, they are on the link.
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(address)))
        return knows(interfaceIndex);

    bool loopback = false;
    for (const Entry& entry : entries_)
    {
        if (entry.interfaceIndex != interfaceIndex)
            continue;
        // Noted before the family test, so that an entry of the other family still marks the
        // interface as loopback.
        loopback = loopback || entry.loopback;
        if (entry.family != family)
            continue;
        const size_t length = lengthOf(family);
        if (sameSubnet(entry.address, address, entry.netmask, length) ||
            (entry.hasPeer && std::memcmp(entry.peer, address, length) == 0))
            return true;
    }
    if (!loopback)
        return false;
    const bool loopbackNet =
        family == AF_INET ? address[0] == 127 : IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(address));
    return loopbackNet || isLocalAddress(family, address);
}
