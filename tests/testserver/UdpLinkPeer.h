#pragma once

#include <enet/enet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zvts {

// The server's end of a reliable-UDP link (ENet 1.3, plain libenet with its
// own defaults, as a server would run it) on a UDP socket through which the
// client can already be reached. One thread drives the host.
//
// Two uses: raw, where a test sends packets and reads what arrived; and
// bridged, where the link carries the byte stream of a test-server session
// (attachStream): every packet from the client is appended to the stream,
// and the session's output is cut into packets the way a server writes
// them: a frame as its 8-byte header and then its body, a TLS record whole.
class UdpLinkPeer
{
public:
    struct Options
    {
        // Where the client is. This side connects to it when `connect` is
        // set (the client then waits), else it waits for the client.
        sockaddr_in client{};
        bool connect = false;
        // Short protocol time-outs, so that a client that went away is
        // noticed within seconds (the library's own maximum is 30 s).
        bool quickTimeouts = true;
    };

    enum class Framing
    {
        Frames,  // plain server protocol
        Records, // TLS
    };

    // Takes `socket` (closed with the peer). A socket of -1 makes a fresh
    // one on 127.0.0.1.
    UdpLinkPeer(int socket, Options options);
    ~UdpLinkPeer();
    UdpLinkPeer(const UdpLinkPeer&) = delete;
    UdpLinkPeer& operator=(const UdpLinkPeer&) = delete;

    bool ok() const { return host_ != nullptr; }
    // Whether this side connects (the client waits).
    bool connects() const { return options_.connect; }
    sockaddr_in address() const { return address_; }

    // Bridges the link to `fd` (a stream socket; closed with the peer).
    // Call before start().
    void attachStream(int fd, Framing framing);
    void start();

    // Raw use: one packet to the client (sent once connected).
    void sendPacket(std::vector<uint8_t> bytes);
    std::vector<std::vector<uint8_t>> received() const;
    bool waitReceived(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The client disconnected or was given up.
    bool waitDisconnected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool connected() const;
    bool disconnected() const;

    // A clean protocol disconnect.
    void disconnect(uint32_t data = 0);
    // Ends the thread and the host without a word to the client.
    void kill();

private:
    void run();
    void handle(const ENetEvent& event);
    bool pumpStreamIn();  // false when the stream ended
    void pumpStreamOut();
    void sendNow(const uint8_t* bytes, size_t count);
    void notify();

    Options options_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    sockaddr_in address_{};
    int streamFd_ = -1;
    Framing framing_ = Framing::Frames;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> disconnectRequested_{false};
    std::atomic<uint32_t> disconnectData_{0};
    std::thread thread_;

    // Thread-only stream buffers.
    std::vector<uint8_t> fromStream_;
    std::vector<uint8_t> toStream_;
    bool streamOpen_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> outgoing_;
    std::vector<std::vector<uint8_t>> received_;
    bool connected_ = false;
    bool disconnected_ = false;
};

} // namespace zvts
