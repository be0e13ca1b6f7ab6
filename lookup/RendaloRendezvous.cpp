/*
 * Registers a UDP socket with the rendezvous server, exchanges hellos with a peer over it and
 * hands the socket to a callback, again and again until told to stop. The client routine
 * negotiates first, then runs three threads on the shared context: the receive thread reads
 * packets and queues replies, the send thread enciphers and sends them, and the keep-alive thread
 * watches the server. An exchange ends when this side's last packet is sent and the peer's has
 * arrived, or on stop or error. A null item in the queue tells the send thread to end.
 */
#include "lookup/RendaloRendezvous.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lookup/RendaloKeyAgreement.h"
#include "lookup/RendaloRandom.h"
#include "payloads/Base58.h"
#include "payloads/UniqueFd.h"

namespace {

constexpr size_t kMaxLocalAddresses = 8;
constexpr auto kStep = std::chrono::milliseconds(500);
constexpr int kRetrySteps = 20; // 10 seconds between failed negotiations

// Taken from the steady clock, so that a change of the system time can neither fake nor hide a
// silence of the server.
int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The mark of a finished exchange: this side's answer or acknowledgement is sent and the peer's
// has come.
bool bothFinal(const RendaloRendezvousContext* c) { return c->finalSent.load() && c->finalReceived.load(); }

bool exchangeGoesOn(const RendaloRendezvousContext* c) { return !c->stop.load() && !c->error.load() && !bothFinal(c); }

// What one exchange with a peer leaves behind; the own key belongs to the
// registration and is set before the exchange.
void clearExchange(RendaloRendezvousContext* c)
{
    c->error.store(false);
    c->finalSent.store(false);
    c->finalReceived.store(false);
    c->helloReceived = false;
    c->answeredHello = false;
    c->clientMode = false;
    std::memset(c->peerKey, 0, sizeof c->peerKey);
}

// The IPv4 addresses of the interfaces, without 127.0.0.1, in the order the
// system lists them, at most eight.
std::vector<sockaddr_in> localAddresses()
{
    std::vector<sockaddr_in> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* entry = list; entry != nullptr && found.size() < kMaxLocalAddresses; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        if (address.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // Port 0 lets bind pick a free port for each socket.
        address.sin_port = 0;
        found.push_back(address);
    }
    ::freeifaddrs(list);
    return found;
}

sockaddr_storage storageOf(const void* address, socklen_t length)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, address, std::min<size_t>(length, sizeof storage));
    return storage;
}

sockaddr_storage socketName(int socket)
{
    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    // A failure leaves family 0, which sameAddress never matches and addressText shows as no IPv4
    // address.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        std::memset(&local, 0, sizeof local);
    return local;
}

// Compares port and address. Anything but two IPv4 addresses is unequal, so an address that is
// still zeroed matches nothing, not even itself.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != AF_INET || b.ss_family != AF_INET)
        return false;
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

std::string idText(const uint8_t id[kRendaloIdSize]) { return base58Encode(id, kRendaloIdSize); }

std::string addressText(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET)
        return "(no IPv4 address)";
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// Kinds of the lines packets cause: anyone can send to the socket, and a
// flood must not flood the log.
enum LineKind : uint64_t
{
    kNotFromServer,
    kNotThePeer,
    kUnexpectedAcknowledgement,
    kNoUsableAddress,
};

// Logs `what` unless a line of its kind was logged within the last second.
void logLine(RendaloRendezvousContext* c, LineKind kind, const std::string& what)
{
    if (const auto note = c->lines.due(kind))
        rendaloRendezvous_logf(c->onLog, "%s%s", what.c_str(), note->c_str());
}

// Counts a dropped packet and tells of it.
void dropPacket(RendaloRendezvousContext* c, LineKind kind, const std::string& what)
{
    c->droppedPackets.fetch_add(1);
    logLine(c, kind, what);
}

const char* packetName(RendaloPacketType type)
{
    switch (type)
    {
    case RendaloPacketType::KeyAnswer: return "key answer";
    case RendaloPacketType::RegisterAnswer: return "registration answer";
    case RendaloPacketType::PeerInfo: return "peer information";
    case RendaloPacketType::KeepAliveAnswer: return "keep-alive answer";
    case RendaloPacketType::WrongPin: return "wrong-PIN refusal";
    default: return "packet";
    }
}

// The rendezvous server's own packets count only from its address.
bool fromServer(RendaloRendezvousContext* c, const RendaloPacket& packet, const sockaddr_storage& source)
{
    if (sameAddress(source, c->serverAddress))
        return true;
    dropPacket(c, kNotFromServer,
               std::string("Rendalo ") + packetName(packet.type) + " from " + addressText(source) +
                   " dropped: it does not come from the rendezvous server " + addressText(c->serverAddress));
    return false;
}

// Receives the rendezvous server's next datagram within one second: it
// must be exactly 90 bytes (a longer one is cut to its first 90). Datagrams
// from any other address are dropped and the wait goes on. False on the
// time-out, an error or a shorter datagram from the server.
bool receiveFromServer(RendaloRendezvousContext* c, int socket, const sockaddr_storage& server,
                       RendaloPacketType expected, uint8_t packet[kRendaloPacketSize])
{
    // The deadline is fixed: datagrams from elsewhere make the loop wait again, but only for what
    // is left of the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        sockaddr_storage source;
        std::memset(&source, 0, sizeof source);
        socklen_t length = sizeof source;
        // poll can report a datagram that is gone by the time it is read, so the read must not
        // block; the loop goes back to waiting instead.
        const ssize_t got = ::recvfrom(socket, packet, kRendaloPacketSize, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &length);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got >= 0 && !sameAddress(source, server))
        {
            dropPacket(c, kNotFromServer,
                       std::string("Rendalo ") + packetName(expected) + " awaited, datagram from " +
                           addressText(source) + " dropped: it does not come from the rendezvous server " +
                           addressText(server));
            continue;
        }
        return got == static_cast<ssize_t>(kRendaloPacketSize);
    }
}

bool sendPacket(int socket, const uint8_t packet[kRendaloPacketSize], const void* destination, socklen_t length)
{
    const ssize_t sent =
        ::sendto(socket, packet, kRendaloPacketSize, MSG_NOSIGNAL, static_cast<const sockaddr*>(destination), length);
    return sent == static_cast<ssize_t>(kRendaloPacketSize);
}

// Encodes the packet now but leaves the enciphering to the send thread, so the item carries its
// own copy of the key its reader will use. Nothing is queued when the type cannot be encoded.
void queuePacket(RendaloRendezvousContext* c, const RendaloPacket& packet, const sockaddr_storage& destination,
                 const uint8_t key[kRendaloKeySize])
{
    if (RendaloRendezvousItem* item = rendaloRendezvous_newItem(packet, destination, key))
        rendaloRendezvous_enqueue(c->queue, item);
}

bool startThread(std::thread& thread, void (*routine)(RendaloRendezvousContext*), RendaloRendezvousContext* c)
{
    try
    {
        thread = std::thread(routine, c);
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

// What one local address gave: a registered socket, a refusal (go on with
// the next local address) or nothing (go on with the next resolved one).
enum class AttemptResult
{
    Registered,
    Refused,
    Failed
};

// Registers with one server address: key offer, key answer, enciphered Register, registration
// answer, with up to one second for each reply. The socket must be bound, and the caller keeps
// owning it unless the result is Registered. The context takes the new key, token, value and
// socket only after acceptance, so a failed attempt leaves those fields as they were.
AttemptResult registerAt(RendaloRendezvousContext* c, int socket, RendaloKeyPair* pair,
                         const uint8_t offer[kRendaloPacketSize], const addrinfo* server)
{
    if (!sendPacket(socket, offer, server->ai_addr, server->ai_addrlen))
        return AttemptResult::Failed;
    // The exchange's receive thread wakes by this time-out to look at its
    // flags.
    timeval timeout{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Everything of the registration comes from where the key offer went:
    // a key answer from elsewhere would have the Register sent to whoever
    // sent it.
    const sockaddr_storage keySource = storageOf(server->ai_addr, server->ai_addrlen);
    uint8_t received[kRendaloPacketSize];
    RendaloPacket answer;
    if (!receiveFromServer(c, socket, keySource, RendaloPacketType::KeyAnswer, received) ||
        !rendaloPacket_decode(received, sizeof received, &answer) || answer.type != RendaloPacketType::KeyAnswer)
        return AttemptResult::Failed;

    uint8_t agreed[kRendaloKeySize];
    // Both sides now hold the same 32 bytes. They encipher the Register and, once it is accepted,
    // become the own key.
    if (rendaloKeyPair_agree(pair, answer.publicValue, rendaloRandom_draw, nullptr, agreed) != 0)
        return AttemptResult::Failed;
    // Kept aside because `answer` is filled again by the registration answer, which carries no
    // token.
    const uint32_t token = answer.token;

    RendaloPacket registration = rendaloPacket_make(RendaloPacketType::Register);
    registration.token = token;
    std::memcpy(registration.id, c->ownId, sizeof registration.id);
    std::memcpy(registration.pin, c->ownPin, sizeof registration.pin);
    std::memcpy(registration.registrationValue, c->registrationValue, sizeof registration.registrationValue);
    registration.roleFlag = c->roleFlag;
    // The socket was bound to port 0 and got its real port there, so it is asked for its name. If
    // that fails, the local fields go out as zeros.
    const sockaddr_storage local = socketName(socket);
    if (local.ss_family == AF_INET)
        registration.local = reinterpret_cast<const sockaddr_in&>(local);
    uint8_t plain[kRendaloPacketSize];
    uint8_t enciphered[kRendaloPacketSize];
    rendaloPacket_encode(registration, plain);
    if (rendaloRendezvous_encrypt(agreed, c->iv, plain, enciphered) != 0 ||
        !sendPacket(socket, enciphered, &keySource, sizeof keySource))
        return AttemptResult::Failed;

    if (!receiveFromServer(c, socket, keySource, RendaloPacketType::RegisterAnswer, received) ||
        rendaloRendezvous_decrypt(agreed, c->iv, received, plain) != 0 ||
        !rendaloPacket_decode(plain, sizeof plain, &answer) || answer.type != RendaloPacketType::RegisterAnswer)
        return AttemptResult::Failed;

    // On a refusal the callback gets the value that was sent, with 0 for accepted.
    if (answer.accepted == 0)
    {
        if (c->onNegotiated)
            c->onNegotiated(c->user, c->registrationValue, 0);
        return AttemptResult::Refused;
    }
    std::memcpy(c->registrationValue, answer.registrationValue, sizeof c->registrationValue);
    std::memcpy(c->ownKey, agreed, sizeof c->ownKey);
    c->token = token;
    c->socket = socket;
    c->serverAddress = keySource;
    if (c->onNegotiated)
        c->onNegotiated(c->user, c->registrationValue, answer.accepted);
    return AttemptResult::Registered;
}

// The source of the packet, not a candidate from the peer information, becomes the peer's address,
// so it is one that packets really arrive from. This must run before anything is queued with
// c->peerKey, which it sets.
void takePeerData(RendaloRendezvousContext* c, const sockaddr_storage& source, const RendaloPacket& packet)
{
    c->remoteAddress = source;
    c->localAddress = socketName(c->socket);
    std::memcpy(c->peerId, packet.id, sizeof c->peerId);
    std::memcpy(c->peerName, packet.name, sizeof c->peerName);
    std::memcpy(c->peerKey, packet.key, sizeof c->peerKey);
}

bool fromExpectedPeer(RendaloRendezvousContext* c, const RendaloPacket& packet, const char* what)
{
    if (!c->checkPeerId || std::memcmp(packet.id, c->expectedPeerId, kRendaloIdSize) == 0)
        return true;
    dropPacket(c, kNotThePeer,
               std::string("Rendalo ") + what + " from peer " + idText(packet.id) +
                   " dropped: it is not the requested peer " + idText(c->expectedPeerId));
    return false;
}

// Queues a hello for each usable candidate, A first, enciphered with the key from the peer
// information. The hello carries this side's own key, which the peer needs to encipher its answer.
void sendHellos(RendaloRendezvousContext* c, const RendaloPacket& info)
{
    RendaloPacket hello = rendaloPacket_make(RendaloPacketType::PeerHello);
    hello.token = c->token;
    std::memcpy(hello.id, c->ownId, sizeof hello.id);
    std::memcpy(hello.key, c->ownKey, sizeof hello.key);
    // At most 36 bytes of the role name are copied, so the zeroed field still ends with a NUL.
    // Without a role name the field stays zero.
    const char* role = c->getRoleName ? c->getRoleName() : nullptr;
    if (role != nullptr)
        std::memcpy(hello.name, role, strnlen(role, kRendaloNameSize - 1));

    bool sent = false;
    for (const sockaddr_in* candidate : {&info.candidateA, &info.candidateB})
    {
        if (candidate->sin_family != AF_INET)
            continue;
        queuePacket(c, hello, storageOf(candidate, sizeof *candidate), info.key);
        sent = true;
    }
    if (!sent)
        logLine(c, kNoUsableAddress, "Rendalo peer information without a usable address ignored");
}

} // namespace

void rendaloRendezvous_logf(void (*onLog)(const char* text), const char* format, ...)
{
    if (onLog == nullptr)
        return;
    std::vector<char> buffer(1024);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    buffer.back() = '\0';
    onLog(buffer.data());
}

void rendaloRendezvous_freeItem(void* item) { delete static_cast<RendaloRendezvousItem*>(item); }

// Gives a heap item with its own copies of packet, destination and key, which the caller owns
// until it is queued; the send thread deletes it after use. Null when the packet cannot be
// encoded.
RendaloRendezvousItem* rendaloRendezvous_newItem(const RendaloPacket& packet, const sockaddr_storage& destination,
                                                 const uint8_t key[kRendaloKeySize])
{
    auto* item = new RendaloRendezvousItem();
    if (!rendaloPacket_encode(packet, item->packet))
    {
        delete item;
        return nullptr;
    }
    item->destination = destination;
    std::memcpy(item->key, key, sizeof item->key);
    return item;
}

// Makes one key pair, then tries the server's addresses from each local address in turn until a
// registration is accepted, which leaves the bound socket in the context. The key pair and the
// offer stay the same for the whole call. lastFailure tells what went wrong at the last local
// address that got as far as resolving the server. c->socket must be -1 on entry, since the last
// line reads it.
bool rendaloRendezvous_negotiate(RendaloRendezvousContext* c)
{
    c->lastFailure = RendaloRendezvousFailure::KeySetup;
    c->resolveError = 0;
    RendaloKeyPair pair;
    rendaloKeyPair_init(&pair);
    uint8_t publicValue[kRendaloKeySize];
    int result = rendaloKeyPair_loadGroup(&pair);
    if (result != 0)
        rendaloRendezvous_logf(c->onLog, "Error %d loading 22219 group", result);
    else if ((result = rendaloKeyPair_generate(&pair, rendaloRandom_draw, nullptr)) != 0)
        rendaloRendezvous_logf(c->onLog, "Error %d generating public key", result);
    else if ((result = rendaloKeyPair_writePublic(&pair, publicValue)) != 0)
        rendaloRendezvous_logf(c->onLog, "Error %d writing public key", result);
    if (result != 0)
    {
        rendaloKeyPair_free(&pair);
        return false;
    }

    RendaloPacket offerPacket = rendaloPacket_make(RendaloPacketType::KeyOffer);
    std::memcpy(offerPacket.publicValue, publicValue, sizeof publicValue);
    uint8_t offer[kRendaloPacketSize];
    rendaloPacket_encode(offerPacket, offer);

    const std::vector<sockaddr_in> locals = localAddresses();
    // What the last local address came to, unless a better reason is found.
    c->lastFailure = locals.empty() ? RendaloRendezvousFailure::NoLocalAddress : RendaloRendezvousFailure::NoAnswer;
    for (const sockaddr_in& local : locals)
    {
        // An attempt may try many addresses, one second each: a stop ends it
        // at the next address rather than after all of them.
        if (c->stop.load())
            break;
        UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Failing to open or bind a socket skips this address and keeps the reason noted before.
        if (!s)
            continue;
        const int one = 1;
        if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            continue;
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM; // one entry per address
        addrinfo* servers = nullptr;
        const int resolved = ::getaddrinfo(c->serverHost, c->serverPort, &hints, &servers);
        if (resolved != 0 || servers == nullptr)
        {
            if (servers != nullptr)
                ::freeaddrinfo(servers);
            c->lastFailure = RendaloRendezvousFailure::Unresolved;
            c->resolveError = resolved != 0 ? resolved : EAI_NONAME;
            continue;
        }
        AttemptResult outcome = AttemptResult::Failed;
        for (const addrinfo* server = servers; server != nullptr && !c->stop.load(); server = server->ai_next)
        {
            // With 2 local and 3 server addresses, silence everywhere costs about 6 seconds: one
            // for each key answer that does not come.
            outcome = registerAt(c, s.get(), &pair, offer, server);
            // A refusal leaves the server list too: the next try is made from another local
            // address.
            if (outcome != AttemptResult::Failed)
                break;
        }
        ::freeaddrinfo(servers);
        if (outcome == AttemptResult::Registered)
        {
            s.release(); // the context's socket now
            rendaloKeyPair_free(&pair);
            c->lastFailure = RendaloRendezvousFailure::None;
            return true;
        }
        c->lastFailure =
            outcome == AttemptResult::Refused ? RendaloRendezvousFailure::Refused : RendaloRendezvousFailure::NoAnswer;
    }
    rendaloKeyPair_free(&pair);
    // A success has returned above, and registerAt sets the socket only then, so this is false for
    // a context that came in with -1.
    return c->socket != -1;
}

// Sends the queued packets in turn, each enciphered with its item's key, until the flags end the
// exchange or a null item comes. The context's socket and vector must stay as they are while it
// runs.
void rendaloRendezvous_txThreadRoutine(RendaloRendezvousContext* c)
{
    while (exchangeGoesOn(c))
    {
        auto* item = static_cast<RendaloRendezvousItem*>(rendaloRendezvous_dequeue(c->queue));
        if (item == nullptr)
            return;
        uint8_t enciphered[kRendaloPacketSize];
        const bool sent = rendaloRendezvous_encrypt(item->key, c->iv, item->packet, enciphered) == 0 &&
                          sendPacket(c->socket, enciphered, &item->destination, sizeof item->destination);
        // The type is read from the plain bytes. An answer or an acknowledgement is this side's
        // last packet; hellos and keep-alives are not. The flag is raised only after the send, so
        // the socket is not handed over with that packet still waiting.
        if (!sent)
            c->error.store(true);
        else if (item->packet[0] == static_cast<uint8_t>(RendaloPacketType::PeerHelloAnswer) ||
                 item->packet[0] == static_cast<uint8_t>(RendaloPacketType::PeerAck))
            c->finalSent.store(true);
        delete item;
    }
}

// Deciphers one datagram with the own key, which both the server and the peers use towards this
// side, and moves the exchange on. A wrong size, a cipher failure or a type outside 1 to 12 is
// dropped without a word. It runs on the receive thread, which alone changes helloReceived and
// answeredHello during an exchange.
void rendaloRendezvous_handleDatagram(RendaloRendezvousContext* c, const uint8_t* data, size_t size,
                                      const sockaddr_storage& source)
{
    if (size != kRendaloPacketSize)
        return;
    uint8_t plain[kRendaloPacketSize];
    RendaloPacket packet;
    if (rendaloRendezvous_decrypt(c->ownKey, c->iv, data, plain) != 0 ||
        !rendaloPacket_decode(plain, sizeof plain, &packet))
        return;

    switch (packet.type)
    {
    case RendaloPacketType::PeerInfo:
        if (!fromServer(c, packet, source))
            break;
        c->peerInfoReceived = true;
        sendHellos(c, packet);
        break;

    case RendaloPacketType::PeerHello:
    {
        // Just the first hello counts: one sent to both candidates may arrive twice, and once an
        // answer was acknowledged the roles are settled.
        if (!fromExpectedPeer(c, packet, "hello") || c->helloReceived)
            break;
        takePeerData(c, source, packet);
        RendaloPacket answer = rendaloPacket_make(RendaloPacketType::PeerHelloAnswer);
        answer.token = c->token;
        std::memcpy(answer.id, c->ownId, sizeof answer.id);
        std::memcpy(answer.name, c->peerName, sizeof answer.name);
        std::memcpy(answer.key, c->ownKey, sizeof answer.key);
        queuePacket(c, answer, source, c->peerKey);
        c->helloReceived = true;
        // Tells this path from the one where the peer's data came with an answer, which sets
        // helloReceived alone.
        c->answeredHello = true;
        break;
    }

    case RendaloPacketType::PeerHelloAnswer:
        if (!fromExpectedPeer(c, packet, "answer"))
            break;
        // This side took the peer's data from an earlier answer and
        // acknowledged it, and answered no hello: the peer waits for this
        // side's connect. A repeat of that answer must not turn the decision
        // into "both answered", which could leave both sides waiting.
        if (c->helloReceived && !c->answeredHello)
            break;
        // Two cases follow. If the hellos crossed, both sides answer and the role flag decides:
        // the side with flag 0 connects, the other waits. If just this side's hello arrived, this
        // side waits, and its acknowledgement makes the peer the client.
        c->finalReceived.store(true);
        // Both sides answered each other's hellos, also when this side's
        // answer is still queued: it goes out before the end marker, and
        // the peer, receiving it after its own, decides the same way.
        // Acknowledging here instead would leave both sides connecting.
        if (c->finalSent.load() || c->answeredHello)
        {
            c->clientMode = c->roleFlag == 0;
            rendaloRendezvous_enqueue(c->queue, nullptr);
        }
        else
        {
            takePeerData(c, source, packet);
            c->helloReceived = true;
            c->clientMode = false;
            RendaloPacket ack = rendaloPacket_make(RendaloPacketType::PeerAck);
            ack.token = c->token;
            // No end marker is needed here: sending this packet sets finalSent, and with
            // finalReceived already set the send thread's loop ends by itself.
            queuePacket(c, ack, source, c->peerKey);
        }
        break;

    case RendaloPacketType::KeepAliveAnswer:
        if (fromServer(c, packet, source))
            c->lastAnswerTime.store(nowNanos());
        break;

    case RendaloPacketType::PeerAck:
        // Only the peer whose hello this side answered acknowledges; before
        // that there is no peer to hand over.
        if (!c->helloReceived || !sameAddress(source, c->remoteAddress))
        {
            dropPacket(c, kUnexpectedAcknowledgement, "Rendalo acknowledgement from an unexpected address dropped");
            break;
        }
        c->clientMode = true;
        c->finalReceived.store(true);
        // If the answer is not marked as sent yet, no marker is needed: the send thread sets
        // finalSent and then finds both flags set. Each thread sets its own flag before it reads
        // the other's, so at least one of them sees the end.
        if (c->finalSent.load())
            rendaloRendezvous_enqueue(c->queue, nullptr);
        break;

    case RendaloPacketType::WrongPin:
        if (fromServer(c, packet, source) && c->onWrongPin)
            c->onWrongPin(packet.id, packet.pin, c->user);
        break;

    default: break;
    }
}

void rendaloRendezvous_rxThreadRoutine(RendaloRendezvousContext* c)
{
    while (exchangeGoesOn(c))
    {
        uint8_t data[kRendaloPacketSize];
        sockaddr_storage source;
        socklen_t length = sizeof source;
        std::memset(&source, 0, sizeof source);
        // Returns at least once a second through the time-out set in registerAt, so the loop gets
        // to see the flags.
        const ssize_t got = ::recvfrom(c->socket, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (got != static_cast<ssize_t>(sizeof data))
        {
            // Time-outs, signals and short datagrams just go round again; another error ends the
            // exchange for all three threads.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                c->error.store(true);
            continue;
        }
        rendaloRendezvous_handleDatagram(c, data, sizeof data, source);
    }
}

// Queues a keep-alive after each full interval and fails the exchange once the server has been
// silent for one and a half intervals. The silence is tested once a round, after the wait. With 20
// seconds there are 40 steps and a keep-alive at 20; if nothing comes back, the test at 40 finds
// 40 seconds against a limit of 30 and sets the error.
void rendaloRendezvous_keepAliveThreadRoutine(RendaloRendezvousContext* c)
{
    if (c->stop.load())
        return;
    for (;;)
    {
        if (c->error.load() || bothFinal(c))
            return;
        bool waitedOut = true;
        for (int step = 0; step < 2 * c->keepAliveSeconds; ++step)
        {
            if (c->error.load() || bothFinal(c))
            {
                waitedOut = false;
                break;
            }
            std::this_thread::sleep_for(kStep);
            if (c->stop.load())
            {
                waitedOut = false;
                break;
            }
        }
        if (waitedOut && !c->error.load() && !bothFinal(c))
        {
            RendaloPacket keepAlive = rendaloPacket_make(RendaloPacketType::KeepAlive);
            keepAlive.token = c->token;
            queuePacket(c, keepAlive, c->serverAddress, c->ownKey);
        }
        const int64_t silentSeconds = (nowNanos() - c->lastAnswerTime.load()) / 1000000000;
        // Doubling both sides avoids the half: with an interval of 20, 29 seconds give 58 against
        // 60 and pass, while 30 fail. keepAliveSeconds must be above zero, or this holds at once.
        if (silentSeconds * 2 >= 3 * static_cast<int64_t>(c->keepAliveSeconds))
            c->error.store(true);
        if (c->stop.load())
            return;
    }
}

// Runs until stop is set, then returns 0. A round is one registration and one exchange; after a
// handover or a failed exchange the next round starts at once, while a failed negotiation waits
// first.
int rendaloRendezvous_clientThreadRoutine(RendaloRendezvousContext* c)
{
    c->socket = -1;
    while (!c->stop.load())
    {
        rendaloRendezvous_negotiate(c);
        if (c->socket == -1)
        {
            for (int step = 0; step < kRetrySteps; ++step)
            {
                if (c->stop.load())
                    return 0;
                if (c->error.load())
                    break;
                std::this_thread::sleep_for(kStep);
            }
            if (c->stop.load())
                return 0;
            continue;
        }

        // Must come before the threads start, since flags left set would end them at once.
        clearExchange(c);
        c->peerInfoReceived = false;
        // No keep-alive answer has come yet, so the silence is counted from the registration.
        c->lastAnswerTime.store(nowNanos());
        if (c->onRegistered)
            c->onRegistered(c->user);

        std::thread tx, rx, keepAlive;
        // A thread that cannot start fails the exchange; the others see the
        // error and end.
        if (!startThread(tx, rendaloRendezvous_txThreadRoutine, c) ||
            !startThread(rx, rendaloRendezvous_rxThreadRoutine, c) ||
            !startThread(keepAlive, rendaloRendezvous_keepAliveThreadRoutine, c))
            c->error.store(true);
        // The threads that queue packets are joined first, so the null item after them is the last
        // thing they leave for the send thread, which then ends. A thread that never started is
        // not joinable and is passed over.
        if (rx.joinable())
            rx.join();
        if (keepAlive.joinable())
            keepAlive.join();
        rendaloRendezvous_enqueue(c->queue, nullptr);
        if (tx.joinable())
            tx.join();
        // Items and end markers left over must not reach the next exchange: a stale null would end
        // its send thread at once.
        rendaloRendezvous_drainQueue(c->queue, rendaloRendezvous_freeItem);

        // Setting the context's socket back to -1 is what lets a failed next negotiation be
        // noticed.
        UniqueFd socket(std::exchange(c->socket, -1));
        // The two final flags decide, even if an error was set as well. The callback takes over
        // the socket, but the addresses, the id, the name and the keys point into the context,
        // where both keys are wiped just below: it must copy what it keeps.
        if (bothFinal(c) && c->onConnectionAvailable)
            c->onConnectionAvailable(socket.release(), &c->remoteAddress, &c->localAddress, c->peerId, c->peerName,
                                     c->ownKey, c->peerKey, c->clientMode, c->user);
        else
            ::shutdown(socket.get(), SHUT_RDWR);
        socket.reset();
        clearExchange(c);
        std::memset(c->ownKey, 0, sizeof c->ownKey);
        if (c->onRendezvousEnded)
            c->onRendezvousEnded(c->user);
    }
    return 0;
}
