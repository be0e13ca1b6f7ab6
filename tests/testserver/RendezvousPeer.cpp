/*
 * Plays one side of a rendezvous over UDP on a background thread: it registers with a server,
 * exchanges greetings with a client, and records the resulting path. Each round uses a new socket,
 * key and token from registerSocket(), which serveExchange() then uses until the path is settled
 * or the peer is stopped. Packets to this peer are enciphered with its own key and packets to the
 * client with the client's key. A mutex and condition variable publish counts and paths to waiting
 * test threads.
 */
#include "tests/testserver/RendezvousPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zvts {

namespace {

// Receives one 90-byte datagram within the time-out; false otherwise.
bool receive(int socket, rdv::Packet* packet, sockaddr_in* from, std::chrono::milliseconds timeout)
{
    // A poll error counts the same as a time-out.
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    // The spare byte exposes oversized datagrams: they read as 91 bytes and fail the size check,
    // where an exact buffer would cut them to a valid-looking 90.
    uint8_t buffer[rdv::kPacketSize + 1];
    socklen_t length = sizeof *from;
    const ssize_t got = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &length);
    if (got != static_cast<ssize_t>(rdv::kPacketSize))
        return false;
    std::memcpy(packet->data(), buffer, rdv::kPacketSize);
    return true;
}

void sendTo(int socket, const rdv::Packet& bytes, const sockaddr_in& to)
{
    ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

} // namespace

RendezvousPeer::RendezvousPeer(RendezvousPeerOptions options) : options_(std::move(options))
{
    // Started in the body so that every member is constructed before run() touches it.
    thread_ = std::thread(&RendezvousPeer::run, this);
}

RendezvousPeer::~RendezvousPeer()
{
    // The thread sees the flag only between waits, so joining can take a few seconds during
    // registration. The kept sockets need no lock afterwards, since the thread that adds to them
    // has ended.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    for (int socket : keptSockets_)
        ::close(socket);
}

void RendezvousPeer::run()
{
    while (!stop_.load())
    {
        rdv::Key key{};
        uint32_t token = 0;
        // A registration serves one exchange. After a finished exchange the socket belongs to the
        // path and the loop registers a new one; a false result means the peer was stopped, and
        // the socket is closed here.
        const int socket = registerSocket(&key, &token);
        if (socket < 0)
        {
            // Pauses so that an absent or refusing server is not flooded with attempts.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (!serveExchange(socket, key, token))
            ::close(socket);
    }
}

// Returns a socket the caller must close or hand on, or -1 after closing it on failure. The key
// and token are meant for use only on success.
int RendezvousPeer::registerSocket(rdv::Key* key, uint32_t* token)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Port 0 lets the system choose a free port; getsockname() then reads back the real one, which
    // the registration packet reports.
    sockaddr_in local = rdv::ipv4(options_.address, 0);
    socklen_t length = sizeof local;
    const sockaddr_in server = rdv::ipv4(options_.serverHost, options_.serverPort);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        ::close(s);
        return -1;
    }

    // The offer and its answer travel unenciphered because no key exists yet. Each side's public
    // value goes into the agreement that produces the key for the packets that follow.
    rdv::KeyPair pair;
    rdv::Packet offer = rdv::packet(rdv::KeyOffer);
    rdv::put(offer, rdv::kPublicValue, pair.publicValue());
    sendTo(s, offer, server);
    rdv::Packet received;
    sockaddr_in from{};
    if (!receive(s, &received, &from, std::chrono::seconds(1)) || received[0] != rdv::KeyAnswer ||
        !pair.agree(rdv::get<32>(received, rdv::kPublicValue), key))
    {
        ::close(s);
        return -1;
    }
    *token = rdv::token(received);

    rdv::Packet registration = rdv::packet(rdv::Register);
    rdv::putToken(registration, *token);
    rdv::put(registration, rdv::kId, options_.id);
    rdv::put(registration, rdv::kPin, options_.pin);
    registration[rdv::kRoleFlag] = options_.roleFlag;
    rdv::putAddress(registration, rdv::kLocalPort, local);
    // Goes to the address the key answer came from, which may differ from the configured server
    // address.
    sendTo(s, rdv::encipher(*key, options_.iv, registration), from);
    if (!receive(s, &received, &from, std::chrono::seconds(1)))
    {
        ::close(s);
        return -1;
    }
    const rdv::Packet answer = rdv::decipher(*key, options_.iv, received);
    if (answer[0] != rdv::RegisterAnswer || answer[rdv::kAccepted] == 0)
    {
        ::close(s);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++registrations_;
    }
    changed_.notify_all();
    return s;
}

bool RendezvousPeer::serveExchange(int socket, const rdv::Key& key, uint32_t token)
{
    using Style = RendezvousPeerOptions::Style;
    // A separate id can be shown to the client while the server keeps the registered one.
    const rdv::Id helloId = options_.helloId ? *options_.helloId : options_.id;
    RendezvousPath path;
    path.socket = socket;
    path.ownKey = key;
    socklen_t length = sizeof path.local;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&path.local), &length);
    bool helloReceived = false;
    rdv::Packet sentAnswer{};
    bool finalSent = false;
    bool finalReceived = false;

    // Greeting and answer hold the client's name and key at different offsets, so the caller
    // passes them in.
    const auto takeClient = [&](const rdv::Packet& p, const sockaddr_in& from, size_t nameAt, size_t keyAt) {
        path.remote = from;
        path.clientId = rdv::get<16>(p, rdv::kId);
        path.clientName = rdv::getName(p, nameAt);
        path.clientKey = rdv::get<32>(p, keyAt);
        helloReceived = true;
    };

    // The exchange ends once this side has sent its last packet and received the client's, in
    // either order. The short receive time-out lets a stop request be noticed.
    while (!stop_.load() && !(finalSent && finalReceived))
    {
        rdv::Packet received;
        sockaddr_in from{};
        if (!receive(socket, &received, &from, std::chrono::milliseconds(100)))
            continue;
        const rdv::Packet p = rdv::decipher(key, options_.iv, received);
        switch (p[0])
        {
        case rdv::PeerInfo:
        {
            // These two styles do not open the exchange themselves; they can only react to what
            // the client sends.
            if (options_.style == Style::AnswerOnly || options_.style == Style::Silent)
                break;
            const rdv::Key clientKey = rdv::get<32>(p, rdv::kPeerInfoKey);
            rdv::Packet hello = rdv::packet(rdv::PeerHello);
            rdv::putToken(hello, token);
            rdv::put(hello, rdv::kId, helloId);
            rdv::put(hello, rdv::kHelloKey, key);
            rdv::putName(hello, rdv::kHelloName, options_.name);
            for (size_t at : {rdv::kCandidateA, rdv::kCandidateB})
            {
                const sockaddr_in candidate = rdv::getAddress(p, at);
                // An unused candidate slot has a zero port or address. Both usable candidates are
                // tried, as either may be the one that reaches the client.
                if (candidate.sin_port != 0 && candidate.sin_addr.s_addr != 0)
                    sendTo(socket, rdv::encipher(clientKey, options_.iv, hello), candidate);
            }
            break;
        }
        case rdv::PeerHello:
        {
            // After the first greeting is taken, repeats are ignored, so the client's details and
            // the stored answer do not change midway.
            if (options_.style == Style::HelloOnly || options_.style == Style::Silent || helloReceived)
                break;
            takeClient(p, from, rdv::kHelloName, rdv::kHelloKey);
            rdv::Packet answer = rdv::packet(rdv::PeerHelloAnswer);
            rdv::putToken(answer, token);
            rdv::put(answer, rdv::kId, helloId);
            // The hello's name field goes back unchanged.
            std::memcpy(&answer[rdv::kAnswerName], &p[rdv::kHelloName], rdv::kNameSize);
            rdv::put(answer, rdv::kAnswerKey, key);
            sentAnswer = rdv::encipher(path.clientKey, options_.iv, answer);
            sendTo(socket, sentAnswer, from);
            finalSent = true;
            break;
        }
        case rdv::PeerHelloAnswer:
            finalReceived = true;
            // If this peer has already answered the client's greeting, the two greetings crossed
            // and the role flag decides who waits. Otherwise this answers its own greeting, so it
            // acknowledges and does not wait.
            if (finalSent)
                path.waits = options_.roleFlag == 0;
            else
            {
                takeClient(p, from, rdv::kAnswerName, rdv::kAnswerKey);
                rdv::Packet ack = rdv::packet(rdv::PeerAck);
                rdv::putToken(ack, token);
                sendTo(socket, rdv::encipher(path.clientKey, options_.iv, ack), from);
                finalSent = true;
                path.waits = false;
            }
            break;
        case rdv::PeerAck:
            // The client acknowledged this peer's answer, so this peer is the side that waits. An
            // acknowledgement arriving before anything was answered does not end the loop.
            path.waits = true;
            finalReceived = true;
            if (options_.repeatAnswerOnAck && finalSent)
                sendTo(socket, sentAnswer, path.remote);
            break;
        default: break;
        }
    }
    if (!(finalSent && finalReceived))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
        // Without a callback the peer owns the socket until its destructor. With one, nothing here
        // closes it, so the callback takes over that duty.
        if (!options_.onPath)
            keptSockets_.push_back(socket);
    }
    // Called without the lock, so it may use paths() without deadlock. It runs on the peer's
    // thread, and the next registration waits for it to return.
    if (options_.onPath)
        options_.onPath(path);
    changed_.notify_all();
    return true;
}

// Counts registrations since construction, so waiting for a second round needs n = 2, not 1 again.
bool RendezvousPeer::waitRegistered(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return registrations_ >= n; });
}

bool RendezvousPeer::waitForPaths(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return paths_.size() >= n; });
}

// The copies share socket descriptors with the peer, and those it kept become invalid when it is
// destroyed.
std::vector<RendezvousPath> RendezvousPeer::paths() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

size_t RendezvousPeer::registrationCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

} // namespace zvts
