// Whether the sender of a multicast DNS answer is on the link it came in
// on: an interface list built by hand (as getifaddrs gives it) and senders
// on and off its links; and the machine's own list for the loopback
// interface.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <deque>
#include <string>

#include "lookup/LinkAddresses.h"

namespace {

// An interface list of hand-made entries, linked as getifaddrs links them.
class InterfaceList
{
public:
    // Appends one entry and hooks it to the end of the list. The name is stored as a bare pointer,
    // so it must outlive the list; string literals do. IFF_UP is set on every entry, so callers
    // pass only the flags that tell links apart.
    void add(const char* name, const char* address, const char* netmask, unsigned flags = 0, const char* peer = nullptr)
    {
        Item& item = items_.emplace_back();
        item.entry.ifa_name = const_cast<char*>(name);
        item.entry.ifa_flags = flags | IFF_UP;
        item.entry.ifa_addr = set(item.address, address);
        item.entry.ifa_netmask = set(item.netmask, netmask);
        // Without a peer, ifa_dstaddr stays null from the entry's value initialisation.
        if (peer)
            item.entry.ifa_dstaddr = set(item.peer, peer);
        // The new entry's own ifa_next is still null and so ends the list; only its predecessor
        // needs changing.
        if (items_.size() > 1)
            items_[items_.size() - 2].entry.ifa_next = &item.entry;
    }
    const ifaddrs* list() const { return items_.empty() ? nullptr : &items_.front().entry; }

private:
    // Holds an entry together with the storage its address pointers refer to. A copied Item would
    // still point into the original, so items are built in place and never moved.
    struct Item
    {
        ifaddrs entry{};
        sockaddr_storage address{};
        sockaddr_storage netmask{};
        sockaddr_storage peer{};
    };
    // Tries the text as IPv4, then as IPv6, and sets the family only once parsing succeeds. Text
    // that is neither leaves the family at zero, with no error reported.
    static sockaddr* set(sockaddr_storage& storage, const char* text)
    {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1)
            v4->sin_family = AF_INET;
        else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
            v6->sin6_family = AF_INET6;
        return reinterpret_cast<sockaddr*>(&storage);
    }
    // A deque, because growing it at the end leaves existing elements where they are; a vector
    // could reallocate and break the pointers between and inside the items.
    std::deque<Item> items_;
};

// Stands in for the system's name lookup, so the numbers do not depend on the machine. The part
// from a colon on is cut off: "eth0:1" becomes "eth0" and gives 2, which puts the alias on the
// same link. Zero means no such interface.
unsigned indexOf(const char* name)
{
    const std::string base = std::string(name).substr(0, std::string(name).find(':'));
    if (base == "lo")
        return 1;
    if (base == "eth0")
        return 2;
    if (base == "tun0")
        return 3;
    if (base == "wlan0")
        return 4;
    return 0;
}

sockaddr_storage sender(const char* text)
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return storage;
}

} // namespace

TEST(LinkAddresses, SendersOnAndOffTheLinkTheyCameInOn)
{
    InterfaceList interfaces;
    interfaces.add("lo", "127.0.0.1", "255.0.0.0", IFF_LOOPBACK);
    interfaces.add("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", IFF_LOOPBACK);
    interfaces.add("eth0", "192.168.1.10", "255.255.255.0");
    interfaces.add("eth0:1", "10.1.0.5", "255.255.0.0"); // an alias: a second subnet of eth0
    interfaces.add("eth0", "2001:db8:1::10", "ffff:ffff:ffff:ffff::");
    interfaces.add("tun0", "10.8.0.1", "255.255.255.255", IFF_POINTOPOINT, "10.8.0.2");
    interfaces.add("wlan0", "172.16.0.2", "255.255.255.0");
    interfaces.add("unknown0", "198.51.100.1", "255.255.255.0"); // no interface number: left out
    const LinkAddresses links = LinkAddresses::fromList(interfaces.list(), &indexOf);
    // Eight entries were added, and unknown0 is dropped because indexOf gives 0 for it.
    EXPECT_EQ(links.entries().size(), 7u);

    struct Row
    {
        const char* what;
        const char* sender;
        // A number as indexOf gives it; 0 and 9 belong to no entry.
        unsigned interfaceIndex;
        bool onLink;
    };
    const Row rows[] = {
        {"of the interface's subnet", "192.168.1.77", 2, true},
        {"of the interface's second subnet", "10.1.200.1", 2, true},
        {"of another interface's subnet", "172.16.0.9", 2, false},
        {"off every link", "203.0.113.5", 2, false},
        {"the other end of a point-to-point link", "10.8.0.2", 3, true},
        {"beside the other end of a point-to-point link", "10.8.0.3", 3, false},
        {"loopback: 127.0.0.0/8", "127.5.6.7", 1, true},
        {"loopback: an address of this machine", "192.168.1.10", 1, true},
        {"loopback: an address of another machine", "192.168.1.77", 1, false},
        {"loopback: ::1", "::1", 1, true},
        {"IPv6 link-local", "fe80::1", 2, true},
        {"IPv6 of the interface's prefix", "2001:db8:1::99", 2, true},
        {"IPv6 of another prefix", "2001:db8:2::1", 2, false},
        {"IPv4-mapped IPv6 of the interface's subnet", "::ffff:192.168.1.77", 2, true},
        {"IPv4-mapped IPv6 off the link", "::ffff:203.0.113.5", 2, false},
        {"the interface unknown", "192.168.1.77", 0, false},
        {"an interface not in the list", "192.168.1.77", 9, false},
        {"IPv6 link-local on an interface not in the list", "fe80::1", 9, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(links.isOnLink(sender(row.sender), row.interfaceIndex), row.onLink);
    }
    EXPECT_FALSE(LinkAddresses().isOnLink(sender("127.0.0.1"), 1)); // no list: no link

    // The machine's own list: what came in on the loopback interface from
    // 127.0.0.1 is on its link.
    const unsigned loopback = ::if_nametoindex("lo");
    // if_nametoindex gives 0 on failure, and with 0 the refusal expected below would hold without
    // testing anything.
    ASSERT_NE(loopback, 0u);
    EXPECT_TRUE(LinkAddresses::read().isOnLink(sender("127.0.0.1"), loopback));
    EXPECT_FALSE(LinkAddresses::read().isOnLink(sender("203.0.113.5"), loopback));
}
