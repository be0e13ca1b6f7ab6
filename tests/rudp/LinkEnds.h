#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lookup/ReliableUdpHost.h"

// The two ends of a link test: the product's host driven as the transport
// drives it (a service thread, a separate writer thread that sends and
// flushes), and a plain libenet host with the library's own defaults in a
// thread of its own. Each end sends a numbered series of messages and checks
// the series it receives: order, length and every byte.
namespace rudptest {

// The i-th message of a series: sizes from 1 byte to 1 MiB, around the
// fragment sizes of both MTUs; the bytes depend on the series and i.
size_t messageSize(size_t index);
std::vector<uint8_t> message(int series, size_t index);

// Protocol time-outs for a test's ends; the defaults are short, for tests
// that wait for a peer to be given up.
struct PeerTimeouts
{
    uint32_t limit = 32;
    uint32_t minimum = 1000;
    uint32_t maximum = 3000;
};

// What both ends share: counts and the first mismatch, with waits on them.
class EndState
{
public:
    bool waitConnected();
    bool waitReceived(size_t count);
    bool waitSent(size_t count);
    // Both end early once the peer is disconnected.
    // The disconnect's data word, or nothing when none came in time.
    std::optional<uint32_t> waitDisconnected(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    size_t received();
    std::string error();
    ENetAddress connectedFrom();

protected:
    void onConnect(const ENetAddress& from);
    void onReceive(ENetPacket* packet, int series);
    void onDisconnect(uint32_t data);
    void onSent();
    void fail(const std::string& text);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    ENetAddress from_{};
    size_t received_ = 0;
    size_t sent_ = 0;
    std::optional<uint32_t> disconnected_;
    std::string error_;
};

class AdapterEnd : public EndState
{
public:
    // A host on a fresh loopback socket that expects `peer`.
    explicit AdapterEnd(const sockaddr_in& peer);
    ~AdapterEnd();

    sockaddr_in address() const { return address_; }
    ReliableUdpHost& host() { return *host_; }

    // Starts the service thread; `connect`: this end connects. After the
    // connect the writer thread sends `count` messages of series `series`.
    void start(bool connect, int series, size_t count, std::optional<PeerTimeouts> timeouts = std::nullopt);
    // The series goes on for `more` messages.
    void sendMore(size_t more);
    // Ends the service loop and destroys the host (nothing is sent).
    void stop();

private:
    void serviceThreadRoutine(bool connect, int series);
    void writerThreadRoutine(int series);

    std::unique_ptr<ReliableUdpHost> host_;
    sockaddr_in address_{};
    std::optional<PeerTimeouts> timeouts_;
    std::atomic<bool> stop_{false};
    std::thread serviceThread_;
    std::thread writerThread_;
    std::mutex countMutex_;
    std::condition_variable countChanged_;
    size_t count_ = 0;
};

class PlainEnd : public EndState
{
public:
    PlainEnd();
    ~PlainEnd();

    sockaddr_in address() const { return address_; }

    // Starts the host's thread; with `connectTo` this end connects there.
    // After the connect it sends `count` messages of series `series`.
    void start(std::optional<sockaddr_in> connectTo, int series, size_t count,
               std::optional<PeerTimeouts> timeouts = std::nullopt);
    // The series goes on for `more` messages.
    void sendMore(size_t more) { count_ += more; }
    // A clean disconnect with this data word.
    void disconnect(uint32_t data);
    // The host's bandwidths (enet_host_bandwidth_limit), which the library
    // tells the peer at its next bandwidth throttle.
    void limitBandwidth(uint32_t incoming, uint32_t outgoing);
    // The peer's throttle settings (enet_peer_throttle_configure), told to
    // the peer at once.
    void configureThrottle(uint32_t interval, uint32_t acceleration, uint32_t deceleration);
    // Ends the thread and destroys the host without a word to the peer.
    void kill();
    // While paused the host is not serviced: nothing is read or acknowledged.
    void pause(bool paused) { paused_ = paused; }
    uint32_t datagramsReceived() const { return datagramsReceived_; }
    // The number its next connection-level command will carry.
    uint16_t nextSystemSequence() const { return nextSystemSequence_; }

private:
    void threadRoutine(std::optional<sockaddr_in> connectTo, int series);

    ENetHost* host_ = nullptr;
    sockaddr_in address_{};
    std::optional<PeerTimeouts> timeouts_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> disconnectRequested_{false};
    std::atomic<uint32_t> disconnectData_{0};
    std::atomic<bool> bandwidthRequested_{false};
    std::atomic<uint32_t> incomingBandwidth_{0};
    std::atomic<uint32_t> outgoingBandwidth_{0};
    std::atomic<bool> throttleRequested_{false};
    std::atomic<uint32_t> throttleInterval_{0};
    std::atomic<uint32_t> throttleAcceleration_{0};
    std::atomic<uint32_t> throttleDeceleration_{0};
    std::atomic<uint32_t> datagramsReceived_{0};
    std::atomic<uint16_t> nextSystemSequence_{0};
    std::atomic<size_t> count_{0};
    std::thread thread_;
};

} // namespace rudptest
