#pragma once

#include <wx/string.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lookup/ReliableUdpHost.h"

// What the rendezvous step leaves for one server: the UDP socket through
// which both sides already reach each other, its two ends, the server's id
// and the rendezvous keys, and which side waits for the other's connect.
struct RendaloPath
{
    int socket = -1;
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    std::array<uint8_t, 16> peerId{};
    std::array<uint8_t, 32> sessionKey{};
    std::array<uint8_t, 32> extraData{};
    // True: this side waits for the server to connect on the link.
    bool clientMode = false;
};

// The reliable-UDP link of one rendezvous connection: the host on the
// path's socket, the service thread that drives it, and the queue of
// received packets between that thread and the reader.
//
// Every write is one packet; a packet is read either whole, or as a prefix
// and then exactly the rest (the frame reader takes a header and then the
// body, the TLS layer a record header and then the record).
//
// The queue is bounded: while it holds kReceiveQueueLimit bytes or more,
// the service thread keeps the link alive but leaves further packets with
// the layer, whose own limit then holds the server back (it resends what
// the layer refused); a read that brings the queue below the bound wakes
// the service thread to take them. Nothing is dropped and order holds.
//
// Threads: open() on the connect thread; read() and waitReadable() on one
// reading thread at a time; write() from any thread; stop() from any
// thread, also while open() runs, which it then ends. The host object
// lives until the session is destroyed, so a write racing with the end of
// the link finds a destroyed host (and sends nothing), never freed memory.
class RendaloSession
{
public:
    // Starts `routine` on `thread`; false when no thread could be made.
    using ThreadStarter = std::function<bool(std::thread& thread, std::function<void()> routine)>;
    static bool startThread(std::thread& thread, std::function<void()> routine);

    static constexpr int kWouldBlock = -2;

    explicit RendaloSession(const RendaloPath& path);
    // Stops the link; closes the socket when no host ever took it.
    ~RendaloSession();
    RendaloSession(const RendaloSession&) = delete;
    RendaloSession& operator=(const RendaloSession&) = delete;

    // Brings the link up: in client mode waits for the server's connect, in
    // server mode connects to it, for at most `timeout`; then starts the
    // service thread. Empty on success, else the failure text; the host (and
    // with it the socket) is then destroyed.
    wxString open(std::chrono::milliseconds timeout, const ThreadStarter& starter = &RendaloSession::startThread);

    // End of stream for the reader, then the service thread is asked to end
    // and joined (it destroys the host). Idempotent.
    void stop();

    // Reads as the class comment says: `count` bytes, 0 at the end of the
    // stream, -1 (errno EMSGSIZE) when the read does not fit the packet at
    // hand, which is then dropped. Without `wait`, kWouldBlock when nothing
    // has arrived.
    int read(void* buffer, size_t count, bool wait);
    // Until a packet or the end of the stream has arrived (a started packet
    // is not waited for); false when `timeout` passed first. Any thread.
    bool waitReadable(std::chrono::milliseconds timeout);

    // One packet of `count` bytes, sent before the call returns: `count`;
    // 0 (errno ENOTCONN) without a link; -1 when the layer refuses the
    // packet (errno EMSGSIZE above its size limit, else ENOTCONN: the peer
    // is gone).
    int write(const void* buffer, size_t count);

    const RendaloPath& path() const { return path_; }
    // The Base58 text of the server's id, as failure texts name it.
    wxString peerIdText() const;

    // Received bytes waiting in the queue; and the link's host (null before
    // open()), for reading its counters.
    size_t queuedBytes();
    ReliableUdpHost* host() const { return host_.load(); }

    static constexpr size_t kReceiveQueueLimit = 4 * 1024 * 1024;
    // How long a service call of the service thread lasts at most when
    // nothing wakes it (the link's timers, data, stop() and reads do).
    static constexpr uint32_t kServiceWaitMs = 60000;

private:
    void serviceThreadRoutine();
    void push(ENetPacket* packet);
    // False without `wait` when the queue is empty.
    bool pop(ENetPacket** packet, bool wait);
    wxString fail(const wxString& text);

    const RendaloPath path_;
    // The socket until a host takes it.
    std::atomic<int> socket_;

    std::unique_ptr<ReliableUdpHost> hostOwner_;
    std::atomic<ReliableUdpHost*> host_{nullptr};

    // Orders open()'s start of the service thread against stop().
    std::mutex stateMutex_;
    std::atomic<bool> stopRequested_{false};
    bool serviceThreadRunning_ = false;
    std::thread serviceThread_;

    // Received packets in order; null marks the end of the stream.
    std::mutex queueMutex_;
    std::condition_variable itemAvailable_;
    std::deque<ENetPacket*> receiveQueue_;
    size_t queuedBytes_ = 0;

    // The reading thread's own.
    ENetPacket* currentPacket_ = nullptr;
    size_t readOffset_ = 0;
    bool ended_ = false;
};
