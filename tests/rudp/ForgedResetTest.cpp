// Datagrams forged to come from the peer's own address that would end or
// reset a healthy link, sent through a raw socket: DISCONNECTs for every
// session id with and without the acknowledge flag and numbered behind or
// far ahead, CONNECTs and VERIFY_CONNECTs on the connected link. The link
// keeps carrying data both ways after each. A real disconnect from a plain
// libenet peer still ends the link at once, also when some of the peer's
// pings were lost just before.

#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/LinkEnds.h"
#include "tests/rudp/UdpSockets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LossyUdpRelay.h"

using namespace rudptest;

namespace {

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

using Forge = enetbytes::Bytes (*)(uint8_t session, uint16_t nextSequence);

enetbytes::Bytes disconnect(uint8_t session, uint8_t commandByte, uint16_t sequence)
{
    // Ten bytes: the header with its sent time, the command header and the
    // data word.
    enetbytes::Bytes d = enetbytes::header(0, session, true, 0x4321);
    enetbytes::commandHeader(d, commandByte, 0xFF, sequence);
    enetbytes::put32(d, 0xDEAD);
    return d;
}

struct Case
{
    const char* name;
    Forge forge;
    // Whether the link's host counts it as forged (the others the library
    // ignores by itself).
    bool counted;
};

const Case kCases[] = {
    {"reliable DISCONNECT behind the last command seen",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x84, static_cast<uint16_t>(next - 3)); }, true},
    {"reliable DISCONNECT far ahead",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x84, static_cast<uint16_t>(next + 0x4000)); }, true},
    {"DISCONNECT without the acknowledge flag, with the next number",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x04, next); }, true},
    {"unsequenced DISCONNECT with the next number",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x44, next); }, true},
    {"reliable DISCONNECT with the next number on a data channel",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::commandHeader(d, 0x84, 0, next);
         enetbytes::put32(d, 0);
         return d;
     },
     true},
    {"CONNECT to the connected peer",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::connect(d, {3, 0xFF, 0xFF, 900, 65536, 1, 0x12345678, next});
         return d;
     },
     true},
    {"CONNECT as a new peer",
     [](uint8_t s, uint16_t) {
         enetbytes::Bytes d = enetbytes::header(0x0FFF, s, true, 0x4321);
         enetbytes::connect(d, {3, 0xFF, 0xFF, 900, 65536, 1, 0x12345678, 1});
         return d;
     },
     true},
    {"VERIFY_CONNECT with another connect id",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::verifyConnect(d, {3, 0, 0, 900, 65536, 1, 0x12345678, next});
         return d;
     },
     false},
};

constexpr size_t kMessages = 20;

} // namespace

TEST(ReliableUdpForgedReset, ForgedDatagramsFromThePeersAddressLeaveTheLinkCarryingData)
{
    ForgingSocket forger;
    ASSERT_TRUE(forger.ok()) << "a raw socket needs root: " << forger.error();
    for (const Case& c : kCases)
        for (const bool connecting : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (connecting ? ", connecting side" : ", waiting side"));
            zvtest::LogCapture log;
            PlainEnd plain;
            AdapterEnd adapter(plain.address());
            adapter.start(connecting, 0, kMessages);
            plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(adapter.address()), 1, kMessages);
            ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
            ASSERT_TRUE(plain.waitReceived(kMessages)) << plain.error();
            ASSERT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();

            // The attacker knows the address and the peer slot, not the
            // session: one datagram for each of the four session ids.
            for (uint8_t session = 0; session < 4; ++session)
                forger.send(plain.address(), adapter.address(), c.forge(session, plain.nextSystemSequence()));

            // Data still goes both ways, behind the forged datagrams.
            adapter.sendMore(kMessages);
            plain.sendMore(kMessages);
            // (Ends early when the link ended.)
            if (!adapter.waitReceived(2 * kMessages))
            {
                ADD_FAILURE() << "the link ended: " << adapter.error();
                continue;
            }
            EXPECT_TRUE(plain.waitReceived(2 * kMessages)) << plain.error();
            EXPECT_FALSE(adapter.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            EXPECT_FALSE(plain.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            if (c.counted)
            {
                EXPECT_GE(adapter.host().counters().forgedDatagrams, 1u);
                EXPECT_EQ(log.count("would end or reset the link without belonging to it dropped"), 1u);
            }
        }
}

TEST(ReliableUdpForgedReset, ARealDisconnectStillEndsTheLinkAtOnce)
{
    struct Row
    {
        const char* name;
        int pingsLost; // of the peer's, just before it disconnects
    };
    for (const Row& row : {Row{"nothing lost", 0}, Row{"pings lost", 3}})
        for (const bool connecting : {false, true})
        {
            SCOPED_TRACE(std::string(row.name) + (connecting ? ", connecting side" : ", waiting side"));
            std::atomic<int> lost{0};
            zvtest::LossyUdpRelay relay{zvtest::ImpairmentSettings{}};
            PlainEnd plain;
            AdapterEnd adapter(relay.facingA());
            relay.start(adapter.address(), plain.address());
            adapter.start(connecting, 0, kMessages);
            plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(relay.facingB()), 1, kMessages);
            ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
            ASSERT_TRUE(plain.waitReceived(kMessages)) << plain.error();
            ASSERT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();

            // The peer's pings go astray; its resends of the one in flight
            // too, so the adapter never sees its number.
            relay.setFilter([&](int lane, const uint8_t* data, size_t size) {
                const enetbytes::Datagram d = enetbytes::read(enetbytes::Bytes(data, data + size));
                for (const auto& command : d.commands)
                    if (lane == 1 && command.number == 5)
                    {
                        ++lost;
                        return true;
                    }
                return false;
            });
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (lost < row.pingsLost && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GE(lost, row.pingsLost);

            const auto disconnected = Clock::now();
            plain.disconnect(42);
            // The data word shows the peer's own disconnect; a time-out
            // would carry 0 and take 5 s at least.
            EXPECT_EQ(adapter.waitDisconnected(std::chrono::seconds(10)), std::optional<uint32_t>(42));
            EXPECT_LT(Clock::now() - disconnected, std::chrono::seconds(3));
            EXPECT_EQ(adapter.host().counters().forgedDatagrams, 0u);
            relay.setFilter({});
        }
}
