// What the reliable-UDP host puts on the wire, captured from a plain UDP
// socket that plays the peer and compared with datagrams built by hand from
// the protocol's tables: the CONNECT and its connect id, the VERIFY_CONNECT
// for each kind of CONNECT, reliable packets and fragments at both MTUs, the
// acknowledgements; and what the host does with datagrams it must not act
// on (other senders, malformed, oversized, a full receive pass).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <functional>

#include "lookup/ReliableUdpDatagram.h"
#include "lookup/ReliableUdpHost.h"
#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/UdpSockets.h"
#include "tests/support/LogCapture.h"

using namespace enetbytes;
using namespace rudptest;

namespace {

constexpr uint32_t kConnectId = 0xCAFEBABE;

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

uint32_t nativeWord(const uint8_t* p)
{
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Services the host until it reports an event of `type` (receive packets are
// freed) or 10 s pass.
bool serviceUntil(ReliableUdpHost& host, ENetEventType type, ENetEvent* out = nullptr)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline)
    {
        ENetEvent event;
        const int result = host.service(event, 20);
        if (result < 0)
            return false;
        if (result == 0)
            continue;
        const bool match = event.type == type;
        if (out != nullptr && match)
            *out = event;
        else if (event.packet != nullptr)
            enet_packet_destroy(event.packet);
        if (match)
            return true;
    }
    return false;
}

// Services the host until the peer holds a datagram from it, for 10 s at
// most; that datagram.
std::optional<Bytes> serviceUntilAnswered(ReliableUdpHost& host, const RawPeer& raw)
{
    std::optional<Bytes> answer;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!answer && Clock::now() < deadline)
    {
        ENetEvent event;
        host.service(event, 10);
        answer = raw.pending();
    }
    return answer;
}

// Reads the peer's datagrams until `want` commands that `select` accepts
// were seen (the host's pings and bandwidth limits may come in between);
// each chosen datagram is checked against the MTU and its header word.
std::vector<Command> capture(const RawPeer& raw, size_t want, const std::function<bool(const Command&)>& select,
                             size_t mtu, uint16_t headerBits, std::vector<Datagram>* datagrams = nullptr)
{
    std::vector<Command> found;
    while (found.size() < want)
    {
        auto bytes = raw.receive();
        if (!bytes)
            break;
        const Datagram d = read(*bytes);
        EXPECT_TRUE(d.complete);
        bool chosen = false;
        for (const Command& c : d.commands)
            if (select(c))
            {
                found.push_back(c);
                chosen = true;
            }
        if (chosen)
        {
            EXPECT_LE(bytes->size(), mtu);
            EXPECT_EQ(d.headerWord & 0x7FFF, headerBits);
            if (datagrams != nullptr)
                datagrams->push_back(d);
        }
    }
    return found;
}

auto commandNumber(uint8_t number)
{
    return [number](const Command& c) { return c.number == number; };
}

// This side connects; the raw peer answers as a peer with id 5 that takes
// session 1 for what it receives and 2 for what it sends.
struct ConnectingLink
{
    RawPeer raw;
    std::unique_ptr<ReliableUdpHost> host = makeHost(raw.address());
    Bytes connectDatagram;

    void open(uint32_t verifyMtu = 900)
    {
        ASSERT_TRUE(host);
        ASSERT_NE(host->connect(), nullptr);
        host->flush();
        auto bytes = raw.receive();
        ASSERT_TRUE(bytes);
        connectDatagram = *bytes;
        ASSERT_EQ(connectDatagram.size(), 52u);
        Bytes verify = header(0, 0, true, 0x1234);
        verifyConnect(verify, {5, 1, 2, verifyMtu, 65536, 1, get32(&connectDatagram[44]), 1});
        raw.send(verify, host->localAddress());
        ASSERT_TRUE(serviceUntil(*host, ENET_EVENT_TYPE_CONNECT));
        host->flush();
    }
};

} // namespace

TEST(ReliableUdpWire, ConnectCarriesMtu900OneChannelAndTheNextConnectId)
{
    RawPeer raw;
    const time_t before = std::time(nullptr);
    auto host = makeHost(raw.address());
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(host);
    ASSERT_NE(host->connect(), nullptr);
    host->flush();
    auto first = raw.receive();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 52u);

    const uint16_t sentTime = get16(&(*first)[2]);
    Bytes expected = header(0x0FFF, 0, true, sentTime);
    connect(expected, {0, 0xFF, 0xFF, 900, 65536, 1, get32(&(*first)[44]), 1});
    EXPECT_EQ(*first, expected);

    // The seed is the host object's address plus the time in seconds, its
    // halves swapped; a connect takes the seed plus one. The connect id is an
    // opaque word that the peer only echoes: the library writes it in its
    // own byte order, not in network order like the other fields.
    const uint32_t connectId = nativeWord(&(*first)[44]);
    bool fromSeed = false;
    for (time_t t = before; t <= after; ++t)
    {
        uint32_t seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host->enetHost())) + static_cast<uint32_t>(t);
        seed = (seed << 16) | (seed >> 16);
        fromSeed = fromSeed || connectId == seed + 1;
    }
    EXPECT_TRUE(fromSeed) << std::hex << connectId;

    host->resetPeer();
    ASSERT_NE(host->connect(), nullptr);
    host->flush();
    auto second = raw.receive();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 52u);
    EXPECT_EQ(nativeWord(&(*second)[44]), connectId + 1);
}

TEST(ReliableUdpWire, ConnectingSideAcknowledgesTheVerifyThenSendsPacketsAndAcknowledgements)
{
    ConnectingLink link;
    link.open();
    const uint16_t headerBits = 0x2000 | 5; // the peer's session 2 and id 5

    auto acks = capture(link.raw, 1, commandNumber(1), 900, headerBits);
    ASSERT_EQ(acks.size(), 1u);
    Bytes ack;
    acknowledge(ack, 0xFF, 1, 0x1234);
    EXPECT_EQ(acks[0].bytes, ack);

    // 872 bytes fill one SEND_RELIABLE; 873 take two fragments of 872 and 1.
    const Bytes whole = pattern(872, 1);
    ASSERT_EQ(link.host->send(whole.data(), whole.size()), ReliableUdpHost::SendResult::Queued);
    link.host->flush();
    auto reliable = capture(link.raw, 1, commandNumber(6), 900, headerBits);
    ASSERT_EQ(reliable.size(), 1u);
    Bytes expected;
    sendReliable(expected, 0, 1, whole);
    EXPECT_EQ(reliable[0].bytes, expected);

    const Bytes split = pattern(873, 2);
    ASSERT_EQ(link.host->send(split.data(), split.size()), ReliableUdpHost::SendResult::Queued);
    link.host->flush();
    auto fragments = capture(link.raw, 2, commandNumber(8), 900, headerBits);
    ASSERT_EQ(fragments.size(), 2u);
    Bytes first, second;
    sendFragment(first, 0, 2, 2, 2, 0, 873, 0, Bytes(split.begin(), split.begin() + 872));
    sendFragment(second, 0, 3, 2, 2, 1, 873, 872, Bytes(split.begin() + 872, split.end()));
    EXPECT_EQ(fragments[0].bytes, first);
    EXPECT_EQ(fragments[1].bytes, second);

    // A reliable packet from the peer, to this side's id 0 and session 1:
    // delivered whole and acknowledged with the peer's time.
    Bytes incoming = header(0, 1, true, 0x5678);
    const Bytes hello = pattern(100, 3);
    sendReliable(incoming, 0, 1, hello);
    link.raw.send(incoming, link.host->localAddress());
    ENetEvent event;
    ASSERT_TRUE(serviceUntil(*link.host, ENET_EVENT_TYPE_RECEIVE, &event));
    EXPECT_EQ(Bytes(event.packet->data, event.packet->data + event.packet->dataLength), hello);
    EXPECT_EQ(event.channelID, 0);
    enet_packet_destroy(event.packet);
    link.host->flush();
    auto dataAcks = capture(link.raw, 1, [](const Command& c) { return c.number == 1 && c.bytes[1] == 0; }, 900,
                            headerBits);
    ASSERT_EQ(dataAcks.size(), 1u);
    Bytes dataAck;
    acknowledge(dataAck, 0, 1, 0x5678);
    EXPECT_EQ(dataAcks[0].bytes, dataAck);
}

TEST(ReliableUdpWire, BandwidthLimitOfZeroFollowsTheConnect)
{
    ConnectingLink link;
    link.open();
    // Sent by the next run of the bandwidth throttle, within about a second.
    std::vector<Command> limits;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (limits.empty() && Clock::now() < deadline)
    {
        ENetEvent event;
        link.host->service(event, 50);
        while (auto bytes = link.raw.pending())
            for (const Command& c : read(*bytes).commands)
                if (c.number == 10)
                    limits.push_back(c);
    }
    ASSERT_EQ(limits.size(), 1u);
    Bytes expected;
    bandwidthLimit(expected, get16(&limits[0].bytes[2]), 0, 0);
    EXPECT_EQ(limits[0].bytes, expected);
}

TEST(ReliableUdpWire, VerifyAnswersEachKindOfConnect)
{
    struct Row
    {
        const char* name;
        uint32_t mtu, window, channels;
        uint32_t verifyMtu, verifyWindow, verifyChannels;
    };
    const Row rows[] = {
        {"own MTU", 900, 65536, 1, 900, 65536, 1},
        {"larger MTU kept, not lowered to 900", 1400, 65536, 1, 1400, 65536, 1},
        {"MTU below the minimum", 100, 65536, 1, 576, 65536, 1},
        {"MTU above the maximum", 9000, 65536, 1, 4096, 65536, 1},
        {"smaller window", 900, 32768, 1, 900, 32768, 1},
        {"more channels than the one", 900, 65536, 255, 900, 65536, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RawPeer raw;
        auto host = makeHost(raw.address());
        ASSERT_TRUE(host);
        // A CONNECT with no channels is ignored; the one after it is answered.
        Bytes noChannels = header(0x0FFF, 0, true, 0x1110);
        connect(noChannels, {7, 0xFF, 0xFF, row.mtu, row.window, 0, kConnectId - 1, 1});
        raw.send(noChannels, host->localAddress());
        Bytes request = header(0x0FFF, 0, true, 0x1111);
        connect(request, {7, 0xFF, 0xFF, row.mtu, row.window, row.channels, kConnectId, 1});
        raw.send(request, host->localAddress());

        ENetEvent event;
        std::optional<Bytes> answer;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!answer && Clock::now() < deadline)
        {
            EXPECT_EQ(host->service(event, 10), 0);
            answer = raw.pending();
        }
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 48u);
        // Fresh session ids (0xFF offered) become 0 on both sides.
        Bytes expected = header(7, 0, true, get16(&(*answer)[2]));
        verifyConnect(expected, {0, 0, 0, row.verifyMtu, row.verifyWindow, row.verifyChannels, kConnectId, 1});
        EXPECT_EQ(*answer, expected);

        // Acknowledging the verify completes the connect.
        Bytes ack = header(0, 0, false);
        acknowledge(ack, 0xFF, 1, get16(&(*answer)[2]));
        raw.send(ack, host->localAddress());
        ASSERT_TRUE(serviceUntil(*host, ENET_EVENT_TYPE_CONNECT, &event));
        EXPECT_EQ(event.peer->mtu, row.verifyMtu);
    }
}

TEST(ReliableUdpWire, FragmentsFollowTheConnectingSidesLargerMtu)
{
    RawPeer raw;
    auto host = makeHost(raw.address());
    ASSERT_TRUE(host);
    Bytes request = header(0x0FFF, 0, true, 0x1111);
    connect(request, {7, 0xFF, 0xFF, 1400, 65536, 1, kConnectId, 1});
    raw.send(request, host->localAddress());
    const std::optional<Bytes> verify = serviceUntilAnswered(*host, raw);
    ASSERT_TRUE(verify);
    Bytes ack = header(0, 0, false);
    acknowledge(ack, 0xFF, 1, get16(&(*verify)[2]));
    raw.send(ack, host->localAddress());
    ASSERT_TRUE(serviceUntil(*host, ENET_EVENT_TYPE_CONNECT));

    const Bytes data = pattern(1373, 9);
    ASSERT_EQ(host->send(data.data(), data.size()), ReliableUdpHost::SendResult::Queued);
    host->flush();
    auto fragments = capture(raw, 2, commandNumber(8), 1400, 7);
    ASSERT_EQ(fragments.size(), 2u);
    Bytes first, second;
    sendFragment(first, 0, 1, 1, 2, 0, 1373, 0, Bytes(data.begin(), data.begin() + 1372));
    sendFragment(second, 0, 2, 1, 2, 1, 1373, 1372, Bytes(data.begin() + 1372, data.end()));
    EXPECT_EQ(fragments[0].bytes, first);
    EXPECT_EQ(fragments[1].bytes, second);
}

TEST(ReliableUdpWire, ConnectFromAThirdAddressIsDroppedAndLogged)
{
    zvtest::LogCapture log;
    RawPeer raw, stranger;
    auto host = makeHost(raw.address());
    ASSERT_TRUE(host);
    Bytes request = header(0x0FFF, 0, true, 0x1111);
    connect(request, {7, 0xFF, 0xFF, 900, 65536, 1, kConnectId, 1});
    stranger.send(request, host->localAddress());
    raw.send(request, host->localAddress());

    const std::optional<Bytes> verify = serviceUntilAnswered(*host, raw);
    ASSERT_TRUE(verify);
    // Both went through the same receive pass, the stranger's first.
    EXPECT_FALSE(stranger.pending());
    EXPECT_EQ(host->counters().foreignDatagrams, 1u);
    EXPECT_EQ(log.count("datagram(s) from other addresses dropped"), 1u);
}

TEST(ReliableUdpWire, OversizedMalformedAndForeignDatagramsLeaveTheLinkUp)
{
    zvtest::LogCapture log;
    ConnectingLink link;
    link.open();
    RawPeer stranger;
    // Larger than any datagram of the protocol: the library would fail its
    // receive call on these.
    link.raw.send(Bytes(5000, 0x11), link.host->localAddress());
    stranger.send(Bytes(65000, 0x22), link.host->localAddress());
    for (int i = 0; i < 100; ++i)
        stranger.send(Bytes(20, 0x33), link.host->localAddress());
    Bytes unknown = header(0, 1, false);
    unknown.insert(unknown.end(), {0x0D, 0x00, 0x00, 0x01});
    link.raw.send(unknown, link.host->localAddress());

    // The link still carries a packet after all of them.
    Bytes incoming = header(0, 1, true, 0x0100);
    sendReliable(incoming, 0, 1, pattern(10, 4));
    link.raw.send(incoming, link.host->localAddress());
    const auto started = Clock::now();
    ENetEvent event;
    ASSERT_TRUE(serviceUntil(*link.host, ENET_EVENT_TYPE_RECEIVE, &event));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    enet_packet_destroy(event.packet);

    const auto counters = link.host->counters();
    EXPECT_EQ(counters.foreignDatagrams, 100u);
    EXPECT_EQ(counters.malformedDatagrams, 1u);
    // At most one line a second.
    const size_t lines = log.count("from other addresses dropped");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(1 + seconds));
}

TEST(ReliableUdpWire, AFullReceivePassEndsLikeAnEmptyOne)
{
    ConnectingLink link;
    link.open();
    ENetHost* enet = link.host->enetHost();
    const uint32_t before = enet->totalReceivedPackets;
    // 300 pings from the peer wait in the socket: more than one pass reads.
    for (int i = 0; i < 300; ++i)
    {
        Bytes ping = header(0, 1, true, static_cast<uint16_t>(i));
        commandHeader(ping, 0x85, 0xFF, static_cast<uint16_t>(i + 2));
        link.raw.send(ping, link.host->localAddress());
    }
    ENetEvent event;
    EXPECT_EQ(link.host->service(event, 0), 0);
    EXPECT_EQ(enet->totalReceivedPackets - before, 256u);
    EXPECT_EQ(link.host->service(event, 0), 0);
    EXPECT_EQ(enet->totalReceivedPackets - before, 300u);

    Bytes incoming = header(0, 1, true, 0x0100);
    sendReliable(incoming, 0, 1, pattern(10, 5));
    link.raw.send(incoming, link.host->localAddress());
    ASSERT_TRUE(serviceUntil(*link.host, ENET_EVENT_TYPE_RECEIVE, &event));
    enet_packet_destroy(event.packet);
}

TEST(ReliableUdpWire, DestroyingTheHostSendsNothingAndClosesTheSocket)
{
    ConnectingLink link;
    link.open();
    const Bytes data = pattern(2000, 6);
    ASSERT_EQ(link.host->send(data.data(), data.size()), ReliableUdpHost::SendResult::Queued);
    while (link.raw.pending())
    {
    }
    const int fd = link.host->enetHost()->socket;
    link.host->destroy();
    EXPECT_FALSE(link.raw.pending());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(link.host->peer(), nullptr);
    EXPECT_EQ(link.host->send(data.data(), data.size()), ReliableUdpHost::SendResult::NoPeer);
    ENetEvent event;
    EXPECT_EQ(link.host->service(event, 0), -1);
}

TEST(ReliableUdpWire, AdoptedSocketGetsTheLinksOptions)
{
    RawPeer raw;
    const int fd = openLoopbackUdp();
    const sockaddr_in bound = addressOf(fd);
    auto host = ReliableUdpHost::create(fd, sockaddr_in{}, raw.address());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->localAddress().sin_port, bound.sin_port);
    EXPECT_EQ(host->localAddress().sin_addr.s_addr, bound.sin_addr.s_addr);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &length);
    EXPECT_EQ(value, 1);
    // The kernel reports twice what was asked for.
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length);
    EXPECT_GE(value, ReliableUdpHost::kSocketBufferSize);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length);
    EXPECT_GE(value, ReliableUdpHost::kSocketBufferSize);
    EXPECT_EQ(host->enetHost()->mtu, 900u);
    EXPECT_EQ(host->enetHost()->peerCount, 1u);
    EXPECT_EQ(host->enetHost()->channelLimit, 1u);

    // A socket that cannot report its address: the fallback stands in.
    sockaddr_in fallback{};
    fallback.sin_family = AF_INET;
    fallback.sin_port = htons(4711);
    fallback.sin_addr.s_addr = htonl(0x0A000001);
    const int unix = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    auto other = ReliableUdpHost::create(unix, fallback, raw.address());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->localAddress().sin_port, htons(4711));
    EXPECT_EQ(other->localAddress().sin_addr.s_addr, htonl(0x0A000001));

    // No socket at all: no host.
    EXPECT_EQ(ReliableUdpHost::create(-1, fallback, raw.address()), nullptr);
}

TEST(ReliableUdpWire, AWriteOnTheServicingThreadDoesNotWaitForItself)
{
    // The raw peer acknowledges nothing, so the queue only grows; the thread
    // that services the host is the one that would make room.
    ConnectingLink link;
    link.open();
    const Bytes data(1024 * 1024, 0x77);
    const size_t count = ReliableUdpHost::kSendQueueLimit / data.size() + 2;
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(link.host->send(data.data(), data.size()), ReliableUdpHost::SendResult::Queued) << i;
    EXPECT_EQ(link.host->counters().queuedBytes, count * data.size());
}
