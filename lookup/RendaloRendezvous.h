#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "lookup/RendaloPacket.h"
#include "lookup/RendaloRendezvousQueue.h"
#include "payloads/LogRateLimit.h"

// The rendezvous client core: opens a direct UDP path between this client
// and a server that both registered with the Rendalo rendezvous server. One
// run negotiates a key with the rendezvous server (X25519, then a Register
// enciphered with the agreed key), lets the owner queue its connect request,
// answers the server's PeerInfo with hellos to the peer's two candidate
// addresses, completes the hello/answer/acknowledgement exchange with the
// peer over the same socket and hands the socket to the owner.
//
// Plain style: the owner fills a context and supplies callbacks; the core
// uses neither the bus nor the configuration. It draws its random numbers
// from the process-wide generator (RendaloRandom), which must be held.

// Why the last negotiation of a run found no registration, for the owner to
// tell the user.
enum class RendaloRendezvousFailure : uint8_t
{
    None,
    KeySetup,       // the key pair could not be made (logged by the core)
    NoLocalAddress, // no IPv4 address other than 127.0.0.1 to register from
    Unresolved,     // the rendezvous server's name did not resolve (resolveError)
    NoAnswer,       // the rendezvous server did not answer
    Refused,        // the rendezvous server refused the registration
};

// One packet waiting for the transmit thread; the transmit thread frees it
// after sending, whoever empties the queue frees those left.
struct RendaloRendezvousItem
{
    uint8_t packet[kRendaloPacketSize]; // plain
    sockaddr_storage destination;
    uint8_t key[kRendaloKeySize]; // to encipher with
};

struct RendaloRendezvousContext
{
    // Set by the owner: end after the current negotiation or exchange.
    std::atomic<bool> stop{false};
    // A send or receive error, or a keep-alive time-out; ends the exchange.
    std::atomic<bool> error{false};
    // A PeerHelloAnswer or PeerAck has been sent / received.
    std::atomic<bool> finalSent{false};
    std::atomic<bool> finalReceived{false};

    // Owner's inputs.
    uint8_t roleFlag = 0;         // sent in Register; 0 waits when both sides answered
    uint8_t keepAliveSeconds = 0; // keep-alive period
    void* user = nullptr;
    void (*onWrongPin)(const uint8_t id[kRendaloIdSize], const uint8_t pin[kRendaloPinSize], void* user) = nullptr;
    void (*onLog)(const char* text) = nullptr;
    void (*onRegistered)(void* user) = nullptr;
    void (*onRendezvousEnded)(void* user) = nullptr;
    // The path is ready; the socket belongs to the owner from here on.
    void (*onConnectionAvailable)(int socket, const sockaddr_storage* remoteAddress,
                                  const sockaddr_storage* localAddress, const uint8_t peerId[kRendaloIdSize],
                                  const uint8_t peerName[kRendaloNameSize], const uint8_t ownKey[kRendaloKeySize],
                                  const uint8_t peerKey[kRendaloKeySize], bool clientMode, void* user) = nullptr;
    const char* (*getRoleName)() = nullptr;
    void (*onNegotiated)(void* user, uint8_t* registrationValue, uint8_t accepted) = nullptr;
    uint8_t ownId[kRendaloIdSize] = {};
    uint8_t ownPin[kRendaloPinSize] = {};
    // Sent in Register; replaced by what RegisterAnswer gives.
    uint8_t registrationValue[4] = {};
    RendaloRendezvousQueue* queue = nullptr;
    // The cipher's initialisation vector, shared with the rendezvous server
    // and the servers.
    uint8_t iv[kRendaloIvSize] = {};
    // When set, hellos and answers are taken only from this peer id; others
    // are dropped with a log line.
    bool checkPeerId = false;
    uint8_t expectedPeerId[kRendaloIdSize] = {};
    char serverHost[255] = {}; // NUL-terminated
    char serverPort[9] = {};   // NUL-terminated

    // The core's state. The client thread writes socket, serverAddress,
    // token and ownKey before the exchange threads start; during an exchange
    // the receive thread alone writes the peer's data, which the client
    // thread reads after joining it.
    int socket = -1;
    sockaddr_storage serverAddress = {};
    uint32_t token = 0;
    bool helloReceived = false;
    // This side queued its answer to the peer's hello.
    bool answeredHello = false;
    bool clientMode = false;
    sockaddr_storage remoteAddress = {};
    sockaddr_storage localAddress = {};
    uint8_t peerName[kRendaloNameSize] = {};
    uint8_t peerId[kRendaloIdSize] = {};
    uint8_t peerKey[kRendaloKeySize] = {};
    uint8_t ownKey[kRendaloKeySize] = {};
    // Steady-clock nanoseconds: start of the exchange, then the arrival of
    // the last KeepAliveAnswer.
    std::atomic<int64_t> lastAnswerTime{0};

    // What the last negotiation and the last exchange came to, for the owner
    // once the run has ended: the negotiation's failure (None once it
    // registered) with getaddrinfo's code for Unresolved, and whether the
    // rendezvous server sent the peer's information.
    RendaloRendezvousFailure lastFailure = RendaloRendezvousFailure::None;
    int resolveError = 0;
    bool peerInfoReceived = false;

    // Packets dropped because of where they came from or whom they claim to
    // be from (the receive thread and, before it, the negotiation count
    // them). The lines about them and about unusable peer information: at
    // most one a second of each kind.
    std::atomic<uint64_t> droppedPackets{0};
    LogRateLimit lines;
};

// The client thread's body: negotiates (every 10 seconds while it fails) and
// runs one exchange after each successful negotiation, until `stop`. To end
// it the owner sets `stop`, appends an end marker to the queue and joins it;
// then it empties the queue (rendaloRendezvous_freeItem) and frees queue and
// context. Returns 0.
int rendaloRendezvous_clientThreadRoutine(RendaloRendezvousContext* context);

// Frees a queued RendaloRendezvousItem (the item form the queue functions take).
void rendaloRendezvous_freeItem(void* item);

// A new zero-filled item holding the plain packet, its destination and the
// key to encipher it with; null when the packet cannot be encoded.
RendaloRendezvousItem* rendaloRendezvous_newItem(const RendaloPacket& packet, const sockaddr_storage& destination,
                                                 const uint8_t key[kRendaloKeySize]);

// Formats into a 1024-byte buffer (longer texts are cut) and hands the text
// to the log callback.
void rendaloRendezvous_logf(void (*onLog)(const char* text), const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Inside the core, exposed for tests.
bool rendaloRendezvous_negotiate(RendaloRendezvousContext* context);
void rendaloRendezvous_txThreadRoutine(RendaloRendezvousContext* context);
void rendaloRendezvous_rxThreadRoutine(RendaloRendezvousContext* context);
void rendaloRendezvous_keepAliveThreadRoutine(RendaloRendezvousContext* context);
// Acts on one received datagram of an exchange (the receive thread's step
// after the receive). The rendezvous server's packets (PeerInfo,
// KeepAliveAnswer, WrongPin) count only when they come from `serverAddress`;
// an answer is taken only while this side has no peer yet, or has answered
// the peer's hello itself.
void rendaloRendezvous_handleDatagram(RendaloRendezvousContext* context, const uint8_t* data, size_t size,
                                      const sockaddr_storage& source);
