// The rendezvous transport over its reliable-UDP link against a server's
// plain libenet end on loopback: connect in both modes, every write one
// packet, the read rules, the time-outs, close and teardown from any state.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "payloads/Base58.h"
#include "tests/rendalo/LinkFixture.h"

using namespace rdvtest;

namespace {

// A connect that cannot succeed then gives up after 1.5 s, which keeps a broken test short; the
// other options keep their defaults.
RendaloTransport::Options quick()
{
    RendaloTransport::Options options;
    options.connectTimeout = std::chrono::milliseconds(1500);
    return options;
}

// Builds a transport without TLS and without an application object. The socket inside the path
// passes to the transport, which closes it on close, on a failed connect or when destroyed, so a
// test must not close it again.
std::unique_ptr<RendaloTransport> makeTransport(const RendaloPath& path,
                                                RendaloTransport::Options options = quick())
{
    return std::make_unique<RendaloTransport>(nullptr, "127.0.0.1", 1, false, path, options);
}

// The bytes from i * 7 alone would repeat every 256 positions; adding i / 251 shifts each later
// stretch, so misplaced data shows up. With seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1 =
// 1794, which is stored as 2.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// The connect errors name the peer in Base58, so the expected texts are built from the fixture's
// id in the same way.
std::string peerIdText()
{
    const auto id = peerId();
    return base58Encode(id.data(), id.size());
}

// The parameter is true for client mode, where this side waits for the server's connect, and false
// for server mode.
class BothModes : public ::testing::TestWithParam<bool>
{
};

} // namespace

TEST_P(BothModes, ConnectsAndCarriesEveryWriteAsOnePacketEachWay)
{
    const bool clientMode = GetParam();
    RawLink link(clientMode);
    auto transport = makeTransport(link.path(clientMode));
    EXPECT_EQ(transport->getName(), "RendaloTransport");
    EXPECT_TRUE(transport->needsConnect());
    EXPECT_EQ(transport->getTransportId(), peerId());
    ASSERT_EQ(transport->connect(), "");
    ASSERT_TRUE(link.server->waitConnected());

    // Around the fragment size of the link (872 bytes at an MTU of 900).
    const std::vector<size_t> sizes = {1, 8, 871, 872, 873, 1000, 100000};
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        // The index serves as the seed, so two packets that arrive in the wrong order differ in
        // content as well as in size.
        const Bytes data = pattern(sizes[i], static_cast<uint8_t>(i));
        ASSERT_EQ(transport->send(data.data(), data.size(), true), static_cast<int>(data.size()));
    }
    ASSERT_TRUE(link.server->waitReceived(sizes.size()));
    const auto packets = link.server->received();
    // The exact count shows that no write was split or merged: a 873-byte write needs two
    // fragments on the link but must still arrive as one packet.
    ASSERT_EQ(packets.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(packets[i], pattern(sizes[i], static_cast<uint8_t>(i))) << "packet " << i;

    // Seeds from 100 up differ from those of the outgoing packets, so data sent earlier by this
    // side cannot pass for the server's.
    for (size_t i = 0; i < sizes.size(); ++i)
        link.server->sendPacket(pattern(sizes[i], static_cast<uint8_t>(100 + i)));
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        // The buffer has exactly the packet's size, because asking for more than the packet holds
        // would drop it and fail.
        Bytes data(sizes[i]);
        ASSERT_EQ(transport->recv(data.data(), data.size()), static_cast<int>(data.size()));
        EXPECT_EQ(data, pattern(sizes[i], static_cast<uint8_t>(100 + i))) << "packet " << i;
    }
    transport->close();
}

INSTANTIATE_TEST_SUITE_P(RendaloTransport, BothModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& test) {
                             return test.param ? "ClientMode" : "ServerMode";
                         });

// A packet is read whole, or as a prefix and then exactly the rest; any
// other read drops the packet at hand and fails.
TEST(RendaloTransport, ReadRules)
{
    // One recv call: the bytes asked for, and the expected return, which is that same count or -1.
    struct Read
    {
        size_t count;
        int result;
    };
    struct Case
    {
        const char* name;
        std::vector<size_t> packets;
        std::vector<Read> reads;
    };
    // In the "too much" case a 300-byte packet has 295 bytes left after the first 5. Asking for
    // 296 fails and throws those 295 away, so the next read of 4 gets the second packet from its
    // start.
    const std::vector<Case> cases = {
        {"frame header then body", {8, 1000}, {{8, 8}, {1000, 1000}}},
        {"prefix then exactly the rest", {300}, {{5, 5}, {295, 295}}},
        {"prefix then too little drops the packet", {300, 4}, {{5, 5}, {200, -1}, {4, 4}}},
        {"prefix then too much drops the packet", {300, 4}, {{5, 5}, {296, -1}, {4, 4}}},
        {"more than the packet drops it", {8, 4}, {{10, -1}, {4, 4}}},
    };

    // The cases share one link, so each has to use up or drop its own packets; a leftover would be
    // read by the next case.
    RawLink link(true);
    auto transport = makeTransport(link.path(true));
    ASSERT_EQ(transport->connect(), "");
    ASSERT_TRUE(link.server->waitConnected());
    // Runs on across the cases, giving each packet its own content, so a read that reaches the
    // wrong packet fails the comparison.
    uint8_t seed = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> sent;
        for (size_t size : c.packets)
        {
            sent.push_back(pattern(size, ++seed));
            link.server->sendPacket(sent.back());
        }
        // Which packet each read reaches, and where in it.
        size_t packet = 0, offset = 0;
        for (const Read& read : c.reads)
        {
            Bytes buffer(read.count);
            // Cleared first, so that an EMSGSIZE seen below comes from this read and not from an
            // earlier one.
            errno = 0;
            ASSERT_EQ(transport->recv(buffer.data(), buffer.size()), read.result);
            if (read.result < 0)
            {
                EXPECT_EQ(errno, EMSGSIZE);
                // A failed read discards what was left of the packet, so the next read is expected
                // at the start of the following one.
                ++packet;
                offset = 0;
                continue;
            }
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), sent[packet].begin() + offset));
            offset += read.count;
            // The reads have covered the packet exactly, as 5 + 295 does for 300 bytes, and the
            // next read starts a new one.
            if (offset == sent[packet].size())
            {
                ++packet;
                offset = 0;
            }
        }
    }
    transport->close();
}

TEST(RendaloTransport, ConnectTimesOutWithTheModesTextAndClosesTheSocket)
{
    struct Case
    {
        bool clientMode;
        std::string text;
    };
    for (const Case& c : {Case{true, "(Client Mode) Connection to Rendalo peer " + peerIdText() + " timed out"},
                          Case{false, "(Server Mode) Connection to Rendalo peer " + peerIdText() + " timed out"}})
    {
        // A server that never speaks: a bound socket nobody reads.
        const int silent = openLoopbackUdp();
        const int client = openLoopbackUdp();
        // Taken while the descriptor is still open, since the failed connect closes it and the
        // port is checked afterwards.
        const sockaddr_in clientAddress = addressOf(client);
        RendaloTransport::Options options;
        options.connectTimeout = std::chrono::milliseconds(700);
        auto transport = makeTransport(pathTo(client, addressOf(silent), c.clientMode), options);
        const auto start = Clock::now();
        EXPECT_EQ(transport->connect(), wxString::FromUTF8(c.text.c_str()));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(700));
        EXPECT_FALSE(portInUse(clientAddress)) << "the socket is closed with the failed connect";
        // A write after the failure sends nothing and says so.
        const uint8_t byte = 1;
        // Zero means there is no link to write to; -1 is kept for a packet the link refuses.
        EXPECT_EQ(transport->send(&byte, 1, false), 0);
        transport->close();
        transport->freeSSL();
        ::close(silent);
    }
}

// In client mode only the peer the rendezvous named may connect.
TEST(RendaloTransport, ClientModeIgnoresAConnectFromAnotherAddress)
{
    RawLink link(true);
    // Aims at the same client address as the real server but from a socket of its own, and starts
    // before the transport connects, so it has its chance first.
    zvts::UdpLinkPeer intruder(-1, RawLink::options(true, link.clientAddress));
    intruder.start();
    auto transport = makeTransport(link.path(true));
    ASSERT_EQ(transport->connect(), "");
    EXPECT_TRUE(link.server->waitConnected());
    EXPECT_FALSE(intruder.connected());
    transport->close();
}

// Two kinds of failure are told apart: 0 before the connect and after the close, when there is no
// link, and -1 for a packet one byte over the maximum, which leaves the link usable.
TEST(RendaloTransport, WritesThatTheLinkCannotCarry)
{
    RawLink link(false);
    auto transport = makeTransport(link.path(false));
    const Bytes small = pattern(10, 1);
    EXPECT_EQ(transport->send(small.data(), small.size(), false), 0) << "before the connect";
    ASSERT_EQ(transport->connect(), "");
    const Bytes huge(ReliableUdpHost::kMaximumPacketSize + 1, 0x5a);
    EXPECT_EQ(transport->send(huge.data(), huge.size(), false), -1);
    EXPECT_EQ(transport->send(small.data(), small.size(), false), 10);
    ASSERT_TRUE(link.server->waitReceived(1));
    EXPECT_EQ(link.server->received().size(), 1u) << "the refused packet sent nothing";
    transport->close();
    EXPECT_EQ(transport->send(small.data(), small.size(), false), 0) << "after the close";
}

TEST(RendaloTransport, PeerNameIsTheRendezvousAddress)
{
    const int client = openLoopbackUdp();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(4321);
    server.sin_addr.s_addr = htonl(0x0a000102);
    RendaloTransport transport(nullptr, "10.0.1.2", 4321, false, pathTo(client, server, true));

    sockaddr_storage out{};
    // One byte less than the 128 of a sockaddr_storage, so the call has to refuse it.
    socklen_t length = 127;
    EXPECT_EQ(transport.getPeerName(reinterpret_cast<sockaddr*>(&out), &length), -1);
    length = sizeof out;
    ASSERT_EQ(transport.getPeerName(reinterpret_cast<sockaddr*>(&out), &length), 0);
    // The length returned is that of the whole sockaddr_storage, not the shorter sockaddr_in that
    // the address occupies.
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(std::memcmp(&out, &server, sizeof server), 0);
    EXPECT_EQ(addressToString(&transport), "10.0.1.2");
    EXPECT_EQ(transport.getPeerCertificateInfo(), "") << "no TLS, no certificate";
}

TEST(RendaloTransport, EndOfStreamReachesAWaitingReader)
{
    struct Case
    {
        const char* name;
        bool byClose; // else the server disconnects
    };
    for (const Case& c : {Case{"close", true}, Case{"peer disconnect", false}})
    {
        SCOPED_TRACE(c.name);
        RawLink link(true);
        auto transport = makeTransport(link.path(true));
        ASSERT_EQ(transport->connect(), "");
        ASSERT_TRUE(link.server->waitConnected());
        // The reader may enter recv before or after the link ends; both orders must give 0, the
        // end of the stream.
        auto reader = std::async(std::launch::async, [&] {
            uint8_t buffer[8];
            return transport->recv(buffer, sizeof buffer);
        });
        if (c.byClose)
            transport->close();
        else
            link.server->disconnect(7);
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0);
        uint8_t buffer[8];
        EXPECT_EQ(transport->recv(buffer, sizeof buffer), 0) << "the end stays the end";
        // In the close case this is the second close, so closing again must do no harm.
        transport->close();
        EXPECT_FALSE(portInUse(link.clientAddress)) << "closing ended the link and closed the socket";
    }
}

TEST(RendaloTransport, CloseDuringConnectEndsItPromptly)
{
    const int silent = openLoopbackUdp();
    for (bool clientMode : {true, false})
    {
        RendaloTransport::Options options;
        // Far longer than the 5 s allowed below, so a pass means the close ended the connect and
        // not its own time-out.
        options.connectTimeout = std::chrono::seconds(20);
        auto transport = makeTransport(pathTo(openLoopbackUdp(), addressOf(silent), clientMode), options);
        const auto start = Clock::now();
        auto connect = std::async(std::launch::async, [&] { return transport->connect(); });
        // Nothing waits for the worker to get into connect, so the close may come first; the text
        // is the same either way and, unlike the time-out text, names no mode.
        transport->close();
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(connect.get(), "Connection to Rendalo peer " + peerIdText() + " closed while connecting");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    ::close(silent);
}

TEST(RendaloTransport, ServiceThreadThatCannotStartFailsTheConnect)
{
    RawLink link(true);
    RendaloTransport::Options options = quick();
    // Reports failure without running the function it was given, so the link never gets its
    // service thread.
    options.startThread = [](std::thread&, std::function<void()>) { return false; };
    auto transport = makeTransport(link.path(true), options);
    EXPECT_EQ(transport->connect(), "Rendalo link to peer " + peerIdText() +
                                        " cannot run: its thread could not be started");
    EXPECT_FALSE(portInUse(link.clientAddress));
    transport->close();
}

TEST(RendaloTransport, DestroyedWithoutConnectingClosesTheSocket)
{
    const int client = openLoopbackUdp();
    const sockaddr_in address = addressOf(client);
    // Nothing is ever sent to this address, so the client's own one will do.
    sockaddr_in server = address;
    {
        RendaloTransport transport(nullptr, "127.0.0.1", 1, false, pathTo(client, server, false));
        // Shows that the port was held until here, which gives the check after the scope its
        // meaning.
        EXPECT_TRUE(portInUse(address));
    }
    EXPECT_FALSE(portInUse(address));
}

// A connection closed before its connect thread reached the link: the
// socket is freed by the close, and the connect that comes after ends at once.
TEST(RendaloTransport, ClosedBeforeConnectingClosesTheSocketAtOnce)
{
    const int client = openLoopbackUdp();
    const sockaddr_in address = addressOf(client);
    RendaloTransport transport(nullptr, "127.0.0.1", 1, false, pathTo(client, address, true));
    transport.close();
    EXPECT_FALSE(portInUse(address));
    // The socket is already gone, so the connect must report the close without using it.
    EXPECT_EQ(transport.connect(), "Connection to Rendalo peer " + peerIdText() + " closed while connecting");
}

// Writers on other threads while the link ends under them, from the peer's
// side and by the close: every write returns, and none touches a freed
// host (the sanitizer builds check that).
TEST(RendaloTransport, WritersRaceTheEndOfTheLink)
{
    for (bool peerLeaves : {true, false})
    {
        SCOPED_TRACE(peerLeaves ? "peer disconnects" : "close");
        RawLink link(false);
        auto transport = makeTransport(link.path(false));
        ASSERT_EQ(transport->connect(), "");
        ASSERT_TRUE(link.server->waitConnected());
        std::atomic<bool> stop{false};
        std::atomic<int> ended{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w)
            writers.emplace_back([&, w] {
                // At 1500, 1600 and 1700 bytes each write takes more than one fragment on the
                // link.
                const Bytes data = pattern(1500 + 100 * w, static_cast<uint8_t>(w));
                bool sawEnd = false;
                // The loop goes on after the end was seen, so sends keep arriving while the close
                // tears the link down.
                while (!stop.load())
                {
                    const int result = transport->send(data.data(), data.size(), false);
                    EXPECT_TRUE(result == static_cast<int>(data.size()) || result == 0 || result == -1);
                    // Each writer counts itself once, so ended stops at 3 however many sends fail.
                    if (result <= 0 && !sawEnd)
                    {
                        sawEnd = true;
                        ++ended;
                    }
                }
            });
        // Fifty packets received prove that writes are flowing before the link is ended under
        // them.
        ASSERT_TRUE(link.server->waitReceived(50));
        if (peerLeaves)
            link.server->disconnect(0);
        // After a peer disconnect this follows at once, so both endings can overlap with the
        // writes.
        transport->close();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (ended.load() < 3 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set even when the deadline has passed, so the joins return and a writer that missed the
        // end shows up as a failed count, not a hang.
        stop = true;
        for (auto& writer : writers)
            writer.join();
        EXPECT_EQ(ended.load(), 3) << "every writer saw the link end";
    }
}
