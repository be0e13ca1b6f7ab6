#pragma once

#include <enet/enet.h>
#include <enet/time.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lookup/ReliableUdpDatagram.h"
#include "payloads/LogRateLimit.h"
#include "payloads/UniqueFd.h"

// A reliable, ordered, message-preserving link to one peer over a UDP socket
// that the rendezvous step handed over: an ENet 1.3 host (libenet) with one
// peer slot, one channel, an MTU of 900, unlimited bandwidth, no checksum
// and no compression.
//
// The host adopts the socket: it never binds or connects it, switches it to
// non-blocking with broadcast allowed and 256 KiB buffers, and closes it when
// it is destroyed (or when creation fails). Only the expected peer address
// gets through to the protocol: datagrams from any other source, a CONNECT
// included, are dropped before the library reads them. Datagrams larger than
// any the protocol sends are dropped by the kernel, so that they cannot fail
// a receive. Dropped and malformed datagrams are logged at most once a
// second.
//
// A datagram from the peer's address that would end or reset the link is
// honoured only when it shows that it belongs to the session (see
// rudp::judgeDatagram): a reliable DISCONNECT numbered just ahead of the
// last connection-level command seen from the peer, while connecting a
// VERIFY_CONNECT with our connect id. Others are dropped and counted; the
// peer that really went away is then found by the protocol's time-out. The
// peer's bandwidth and throttle settings count under the DISCONNECT's rule
// (a resent one is acknowledged, not applied again). An acknowledgement
// must echo the time of a send of the command it names: the host notes the
// time of every send of its reliable commands until they are acknowledged.
// One of a command no longer outstanding is cut out of its datagram (the
// rest of which is read), so that it cannot feed the round-trip time.
//
// Threads. One thread drives the host: it calls service() in a loop and, at
// the end, destroy(). Any other thread may call send(), flush(), connect(),
// resetPeer(), wake() and the accessors. Every libenet call on the host or
// its peer runs under the host mutex; service() releases it only while it
// waits, so a writer waits for it only while the protocol works. That wait
// ends when the socket is readable, wake() is called, the caller's time-out
// passes, or the protocol's next timer is due (a retransmission, a ping, the
// bandwidth limit after a connect): an idle link sleeps between its pings. A
// flush() that puts a retransmission timer before that wait's end wakes the
// service call, so a lost datagram is resent on time. Both sides ping every
// half second when idle; this side's ping goes out with the answer to the
// peer's when it is due within kPingSlackMs either way, so that an idle link
// wakes the thread twice per ping interval (the peer's ping, the answer to
// ours) rather than three times.
// Received packets (event.packet of a receive event) belong to the caller,
// who frees them with enet_packet_destroy; that needs no lock.
//
// Received packets that the caller has not taken yet may total
// kMaximumWaitingData; past that the library refuses (does not acknowledge)
// the next packet, and the peer sends it again later. A caller that cannot
// take more calls service() without delivering, which runs the protocol
// (acknowledgements, pings, resends) and leaves packets with the library.
// The peer gives a refused packet up after its own time-out (seconds at
// least): a caller that takes nothing for that long loses the link, one that
// keeps taking lets the resent packet in before then.
//
// The send queue is bounded: send() waits while more than kSendQueueLimit
// bytes are queued or in flight and not yet acknowledged, until the service
// thread sees acknowledgements, the peer is lost or the host is destroyed.
// (A send() on the thread that last called service() does not wait.)
class ReliableUdpHost
{
public:
    static constexpr uint32_t kMtu = 900;
    static constexpr int kSocketBufferSize = 262144;
    static constexpr size_t kMaximumPacketSize = 33554432;
    static constexpr size_t kMaximumWaitingData = 4 * 1024 * 1024;
    static constexpr size_t kSendQueueLimit = 4 * 1024 * 1024;
    static constexpr uint32_t kPingSlackMs = 100;

    enum class SendResult
    {
        Queued,  // the layer took the packet; call flush() so its datagrams leave now
        Refused, // the peer is not connected, or the packet is above 32 MiB
        NoPeer,  // the host is destroyed
    };

    // A host on `socket` (IPv4 UDP, ownership passes to the host in every
    // case). Its local address is read from the socket, else taken from
    // `fallbackLocalAddress`. Only `expectedPeerAddress` may connect to it,
    // and only from there are datagrams read. Null when libenet cannot
    // create a host (the socket is then closed).
    static std::unique_ptr<ReliableUdpHost> create(int socket, const sockaddr_in& fallbackLocalAddress,
                                                   const sockaddr_in& expectedPeerAddress);

    ~ReliableUdpHost();
    ReliableUdpHost(const ReliableUdpHost&) = delete;
    ReliableUdpHost& operator=(const ReliableUdpHost&) = delete;

    // The connecting side: queues a CONNECT (one channel, data 0) to the
    // expected peer address; it leaves with the next service() or flush().
    // The peer, or null when the slot is taken or the host is destroyed.
    ENetPeer* connect();

    // Runs the protocol for at most `timeoutMs`: 1 with an event (connect,
    // disconnect, or receive with its packet), 0 when the time passed
    // without one or wake() was called, -1 when a socket call failed or the
    // host is destroyed. Without `deliver` no packet is returned (they stay
    // with the library, up to its waiting-data limit); a disconnect still is.
    int service(ENetEvent& event, uint32_t timeoutMs, bool deliver = true);

    // Ends the current or the next wait of service() at once. Any thread,
    // also after destroy().
    void wake();

    // Copies `length` bytes into a reliable packet for the peer on channel 0.
    // May wait for room in the send queue (see above).
    SendResult send(const void* data, size_t length);

    // Sends everything queued for the peer now, without time-out checks and
    // without events; wakes the service call when its wait would outlast
    // the retransmission timer this sets.
    void flush();

    // Forgets the peer without telling it: its queues are dropped and the
    // slot is free for a new connect.
    void resetPeer();

    // Destroys the library host and closes the socket; nothing is sent to the
    // peer. Later calls find no host: send() gives NoPeer, service() -1.
    // Must not overlap service() (the service thread calls it itself).
    void destroy();

    // Local address as read at creation (or the fallback).
    sockaddr_in localAddress() const { return localAddress_; }
    sockaddr_in expectedPeerAddress() const { return expectedPeer_; }

    // The peer slot; null once the host is destroyed. Read or change it
    // (enet_peer_timeout, ...) only while no other thread uses the host.
    ENetPeer* peer();
    // The library host, for reading counters and for tests; same rule.
    ENetHost* enetHost() { return host_; }

    struct Counters
    {
        uint64_t foreignDatagrams = 0;   // dropped: from another address
        uint64_t malformedDatagrams = 0; // from the peer, not framed as the protocol says
        uint64_t forgedDatagrams = 0;    // dropped: would end or reset the link, not of the session
        uint64_t forgedAcknowledgements = 0; // dropped: an acknowledgement of a send that never was
        uint64_t forgedSettings = 0;         // dropped: a bandwidth or throttle setting out of sequence
        uint64_t staleAcknowledgements = 0;  // cut out: acknowledged nothing outstanding
        uint64_t repeatedSettings = 0;       // a setting resent by the peer: acknowledged, not applied again
        size_t waitingBytes = 0;         // received, not yet returned by service()
        size_t queuedBytes = 0;          // written and not yet acknowledged
        uint32_t roundTripTime = 0;      // the peer's smoothed round trip, ms
        uint32_t packetThrottle = 0;     // the peer's packet throttle, of 32
        // What the peer's settings made of this side's sending: the peer's
        // bandwidths (0: unlimited), the window of reliable data in flight,
        // the throttle's interval and steps.
        uint32_t peerIncomingBandwidth = 0;
        uint32_t peerOutgoingBandwidth = 0;
        uint32_t windowSize = 0;
        uint32_t throttleInterval = 0;
        uint32_t throttleAcceleration = 0;
        uint32_t throttleDeceleration = 0;
    };
    Counters counters();

private:
    ReliableUdpHost(ENetHost* host, UniqueFd wake, const sockaddr_in& localAddress, const sockaddr_in& expectedPeer);

    static int intercept(ENetHost* host, ENetEvent* event);
    static void packetFreed(ENetPacket* packet);
    int serviceOnce(ENetEvent& event, bool deliver);
    // When the protocol next has work without a datagram arriving, in the
    // layer's clock; nothing when only a datagram can give it work.
    std::optional<uint32_t> nextTimer() const;
    // After the peer's ping: sends this side's own when it is nearly due.
    void pingAlong();
    // Records the times of the reliable commands' sends since the last
    // call; after every library call that sends.
    void noteSends();
    void noteDropped(const char* last);

    mutable std::mutex mutex_; // the host mutex
    std::condition_variable room_;
    ENetHost* host_;
    const UniqueFd wake_; // eventfd that ends the service call's wait
    const sockaddr_in localAddress_;
    const sockaddr_in expectedPeer_;
    std::thread::id serviceThread_;
    size_t queuedBytes_ = 0;
    bool packetsFreed_ = false;
    // The service call's wait: whether one runs, and until when.
    bool waiting_ = false;
    uint32_t waitUntil_ = 0;
    // Of the last reliable system-channel command seen from the peer.
    uint16_t lastSystemSequence_ = 0;
    bool peerPinged_ = false; // in the current service pass
    // Our reliable commands the peer may acknowledge, and the times of
    // their sends; current when sendsNoted_ (the library sends nothing
    // while it reads datagrams).
    rudp::SentCommands sent_;
    rudp::SentCommands sentSpare_;
    bool sendsNoted_ = false;
    Counters counters_;
    uint64_t loggedForeign_ = 0;
    uint64_t loggedMalformed_ = 0;
    uint64_t loggedForged_ = 0;
    uint64_t loggedForgedAcknowledgements_ = 0;
    uint64_t loggedForgedSettings_ = 0;
    // One line a second: each line counts what it tells of itself.
    LogRateLimit dropLines_;
};
