// A server that writes far more than the client reads: while the reader
// stalls, the client holds a few MiB and the link holds the server back
// (it resends what the client refused); once the reader goes on, every
// byte arrives in order and the link has stayed up.

#include <gtest/gtest.h>

#include <enet/enet.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "tests/rendalo/LinkFixture.h"
#include "tests/support/ProcessStatus.h"

using namespace rdvtest;

namespace {

// Sanitizers keep freed memory (quarantine, shadow): the process's size
// then says nothing about what the link holds.
constexpr bool kMeasureMemory = !zvtest::kSanitized;

constexpr size_t kPacket = 1024 * 1024;
// 256 MiB; a quarter of it under the sanitizers, which are slow.
constexpr size_t kPackets = kMeasureMemory ? 256 : 64;
constexpr size_t kServerQueue = 4 * kPacket; // what the server keeps queued

// Packet n holds kPacket bytes of a fixed random pattern, starting at an
// offset of its own.
const std::vector<uint8_t>& patternBase()
{
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> bytes(2 * kPacket);
        uint32_t state = 1;
        for (uint8_t& byte : bytes)
        {
            state = state * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        return bytes;
    }();
    return base;
}

const uint8_t* patternOf(size_t packet)
{
    return patternBase().data() + (packet * 7919) % kPacket;
}

// The server's end: a plain libenet host with the library's defaults that
// writes kPackets packets of 1 MiB, producing each only when fewer than
// kServerQueue bytes of its own are unacknowledged, so that what it holds
// stays small. Records whether everything was acknowledged, or whether it
// was held back: its oldest unacknowledged command sent a fourth time.
// With `leaveWhenHeld` it then disconnects.
class FloodingServer
{
public:
    explicit FloodingServer(bool leaveWhenHeld = false) : leaveWhenHeld_(leaveWhenHeld)
    {
        ENetAddress bind{};
        bind.host = htonl(INADDR_LOOPBACK);
        host_ = enet_host_create(&bind, 1, 1, 0, 0);
        if (host_ != nullptr)
            address_ = addressOf(host_->socket);
    }
    ~FloodingServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (host_ != nullptr)
            enet_host_destroy(host_);
    }

    bool ok() const { return host_ != nullptr; }
    sockaddr_in address() const { return address_; }

    // With `client`, this side connects there; else it waits.
    void start(std::optional<sockaddr_in> client)
    {
        thread_ = std::thread([this, client] { run(client); });
    }

    std::atomic<bool> allAcknowledged{false};
    std::atomic<bool> heldBack{false};
    std::atomic<bool> disconnected{false};

private:
    static void freed(ENetPacket* packet)
    {
        static_cast<FloodingServer*>(packet->userData)->outstanding_ -= packet->dataLength;
    }

    void run(std::optional<sockaddr_in> client)
    {
        ENetPeer* peer = nullptr;
        if (client)
        {
            ENetAddress to{};
            to.host = client->sin_addr.s_addr;
            to.port = ntohs(client->sin_port);
            peer = enet_host_connect(host_, &to, 1, 0);
        }
        bool connected = false;
        size_t produced = 0;
        while (!stop_)
        {
            ENetEvent event;
            while (enet_host_service(host_, &event, 1) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                {
                    peer = event.peer;
                    connected = true;
                }
                else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                    disconnected = true;
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
            if (!connected || disconnected)
                continue;
            while (produced < kPackets && outstanding_ < kServerQueue)
            {
                ENetPacket* packet = enet_packet_create(patternOf(produced), kPacket, ENET_PACKET_FLAG_RELIABLE);
                packet->userData = this;
                packet->freeCallback = &FloodingServer::freed;
                outstanding_ += kPacket;
                if (enet_peer_send(peer, 0, packet) != 0)
                {
                    enet_packet_destroy(packet);
                    break;
                }
                ++produced;
            }
            if (produced == kPackets && outstanding_ == 0)
                allAcknowledged = true;
            if (!enet_list_empty(&peer->sentReliableCommands))
            {
                const auto* oldest =
                    reinterpret_cast<const ENetOutgoingCommand*>(enet_list_front(&peer->sentReliableCommands));
                if (oldest->sendAttempts >= 4)
                {
                    heldBack = true;
                    if (leaveWhenHeld_)
                        enet_peer_disconnect(peer, 0);
                }
            }
        }
    }

    const bool leaveWhenHeld_;
    ENetHost* host_ = nullptr;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    size_t outstanding_ = 0; // the thread's own
    std::thread thread_;
};

// Resident memory of this process, and its peak since the last reset, in
// bytes.
int64_t statusBytes(const std::string& key)
{
    return static_cast<int64_t>(zvtest::statusKib(::getpid(), key)) * 1024;
}

bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

constexpr int64_t kMiB = 1024 * 1024;

} // namespace

TEST(RendaloReceiveBound, StalledReaderHoldsTheServerBackAndThenGetsEveryByteInOrder)
{
    for (const bool clientMode : {true, false})
    {
        SCOPED_TRACE(clientMode ? "client mode" : "server mode");
        FloodingServer server;
        ASSERT_TRUE(server.ok());
        const int socket = openLoopbackUdp();
        const sockaddr_in clientAddress = addressOf(socket);
        RendaloTransport transport(nullptr, "127.0.0.1", 1, false, pathTo(socket, server.address(), clientMode));

        const int64_t before = statusBytes("VmRSS");
        ASSERT_TRUE(resetPeak());
        server.start(clientMode ? std::optional<sockaddr_in>(clientAddress) : std::nullopt);
        ASSERT_EQ(transport.connect(), "");

        // Nobody reads: the server gets everything acknowledged (an
        // unbounded client) or is held back.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!server.allAcknowledged && !server.heldBack && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(server.allAcknowledged) << "the client took everything although nobody read";
        EXPECT_TRUE(server.heldBack);
        const int64_t stalledPeak = statusBytes("VmHWM");
        std::cout << "resident size grew by " << (stalledPeak - before) / kMiB << " MiB while the reader stalled\n";
        if (kMeasureMemory)
        {
            EXPECT_LT(stalledPeak - before, 32 * kMiB);
        }

        std::vector<uint8_t> buffer(kPacket);
        for (size_t packet = 0; packet < kPackets; ++packet)
        {
            ASSERT_EQ(transport.recv(buffer.data(), buffer.size()), static_cast<int>(kPacket)) << "packet " << packet;
            ASSERT_EQ(std::memcmp(buffer.data(), patternOf(packet), kPacket), 0) << "packet " << packet;
        }
        EXPECT_FALSE(server.disconnected) << "the server gave the client up";
        const int64_t peak = statusBytes("VmHWM");
        std::cout << "and by " << (peak - before) / kMiB << " MiB in all\n";
        if (kMeasureMemory)
        {
            EXPECT_LT(peak - before, 32 * kMiB);
        }
        transport.close();
    }
}

// The server leaves while the client holds its data back: the reader gets
// what the client had taken, then the end of the stream.
TEST(RendaloReceiveBound, ServerLeavingWhileTheReaderStallsEndsTheStream)
{
    FloodingServer server(true);
    ASSERT_TRUE(server.ok());
    const int socket = openLoopbackUdp();
    const sockaddr_in clientAddress = addressOf(socket);
    RendaloTransport transport(nullptr, "127.0.0.1", 1, false, pathTo(socket, server.address(), true));
    server.start(clientAddress);
    ASSERT_EQ(transport.connect(), "");
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!server.heldBack && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server.heldBack);

    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(kPacket);
        size_t packets = 0;
        for (;;)
        {
            const int result = transport.recv(buffer.data(), buffer.size());
            if (result != static_cast<int>(kPacket))
                return std::make_pair(packets, result);
            if (std::memcmp(buffer.data(), patternOf(packets), kPacket) != 0)
                return std::make_pair(packets, -2);
            ++packets;
        }
    });
    const bool ended = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        transport.close(); // lets the reader go
    ASSERT_TRUE(ended) << "no end of stream";
    const auto [packets, last] = reader.get();
    EXPECT_EQ(last, 0) << "after " << packets << " packets";
    EXPECT_GE(packets, 1u);
    EXPECT_LT(packets, kPackets);
    transport.close();
}
