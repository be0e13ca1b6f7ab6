/*
 * Receives 90-byte datagrams on one thread and tells senders apart by source address. A plain key
 * offer creates a session with an agreed key and a token; later packets from that address are
 * deciphered with that key. A Register with the right token adds a registration, and a connect
 * request looks up the other party by id and checks its PIN. The records change under mutex_ and
 * the accessors return copies, so a test can read them while the thread runs. Hooks run outside
 * the lock, so they may call the accessors.
 */
#include "tests/testserver/RendezvousServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zvts {

namespace {

std::pair<uint32_t, uint16_t> keyOf(const sockaddr_in& address)
{
    return {address.sin_addr.s_addr, address.sin_port};
}

} // namespace

RendezvousServer::RendezvousServer(RendezvousServerOptions options) : options_(std::move(options))
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in address = rdv::ipv4(options_.address, options_.port);
    socklen_t length = sizeof address;
    // getsockname overwrites the requested address with the bound one, so a requested port 0 has
    // become the port the system picked when port_ is read.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&RendezvousServer::serveLoop, this);
}

RendezvousServer::~RendezvousServer()
{
    // The loop looks at the flag again after at most one 50 ms poll and the packet in hand. The
    // socket is closed only after the join, as the thread uses it until then.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void RendezvousServer::serveLoop()
{
    while (!stop_.load())
    {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        // One byte larger than a packet, so a longer datagram reads as 91 bytes and fails the size
        // test; a 90-byte buffer would cut it and let it pass for a packet.
        uint8_t buffer[rdv::kPacketSize + 1];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got != static_cast<ssize_t>(rdv::kPacketSize))
            continue;
        rdv::Packet datagram;
        std::memcpy(datagram.data(), buffer, rdv::kPacketSize);
        handle(datagram, from);
        changed_.notify_all();
    }
}

void RendezvousServer::send(const rdv::Packet& bytes, const sockaddr_in& to)
{
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RendezvousServer::sendEnciphered(const rdv::Packet& plain, const rdv::Key& key, const sockaddr_in& to)
{
    send(rdv::encipher(key, options_.iv, plain), to);
}

void RendezvousServer::handle(const rdv::Packet& datagram, const sockaddr_in& from)
{
    std::optional<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(keyOf(from));
        if (it != sessions_.end())
            session = it->second;
    }
    if (session)
    {
        // Deciphering always yields some packet, so the type byte decides whether the result is
        // used. With a type not handled here, the raw datagram is still tried as a key offer,
        // which lets a known address agree on a new key.
        const rdv::Packet plain = rdv::decipher(session->key, options_.iv, datagram);
        switch (plain[0])
        {
        case rdv::Register:
        {
            RendezvousRegistration registration;
            registration.id = rdv::get<16>(plain, rdv::kId);
            registration.pin = rdv::get<4>(plain, rdv::kPin);
            registration.registrationValue = rdv::get<4>(plain, rdv::kRegistrationValue);
            registration.roleFlag = plain[rdv::kRoleFlag];
            registration.observed = from;
            registration.local = rdv::getAddress(plain, rdv::kLocalPort);
            registration.key = session->key;
            registration.token = rdv::token(plain);
            // A Register that carries another token than the one given is
            // not this session's: no answer.
            if (registration.token != session->token)
                return;
            rdv::Packet answer = rdv::packet(rdv::RegisterAnswer);
            rdv::put(answer, rdv::kAnswerValue, options_.answerValue);
            answer[rdv::kAccepted] = options_.accepted;
            {
                // Stored before the answer goes out, so a party that has the answer is already in
                // the list. With an accepted byte of zero the answer is still sent, but no
                // registration is kept.
                std::lock_guard<std::mutex> lock(mutex_);
                if (options_.accepted != 0)
                    registrations_.push_back(registration);
            }
            sendEnciphered(answer, session->key, from);
            return;
        }
        case rdv::KeepAlive:
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++keepAlives_;
            }
            if (options_.answerKeepAlives)
                sendEnciphered(rdv::packet(rdv::KeepAliveAnswer), session->key, from);
            return;
        }
        case rdv::ConnectRequest: handleConnectRequest(plain, from, *session); return;
        default: break;
        }
    }
    if (datagram[0] == rdv::KeyOffer)
        handleKeyOffer(datagram, from);
}

void RendezvousServer::handleKeyOffer(const rdv::Packet& offer, const sockaddr_in& from)
{
    rdv::KeyPair pair;
    Session session;
    if (!pair.agree(rdv::get<32>(offer, rdv::kPublicValue), &session.key))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++keyOffers_;
        session.token = nextToken_++;
        // A repeated offer from one address replaces its session. Registrations made under the old
        // token then no longer count for the asker of a connect request until it registers again.
        sessions_[keyOf(from)] = session;
    }
    if (options_.beforeKeyAnswer)
        options_.beforeKeyAnswer(from);
    rdv::Packet answer = rdv::packet(rdv::KeyAnswer);
    rdv::putToken(answer, session.token);
    rdv::put(answer, rdv::kPublicValue, pair.publicValue());
    send(answer, from);
}

void RendezvousServer::handleConnectRequest(const rdv::Packet& request, const sockaddr_in& from,
                                            const Session& session)
{
    RendezvousConnectRequest record;
    record.from = from;
    record.id = rdv::get<16>(request, rdv::kId);
    record.pin = rdv::get<4>(request, rdv::kPin);
    record.token = rdv::token(request);

    std::optional<RendezvousRegistration> asker;
    std::optional<RendezvousRegistration> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // There is no early exit, so the last match wins: with two registrations of one id, the
        // later PIN, key and addresses are used. Both results are copies, which stay valid once
        // the lock is released.
        for (const auto& registration : registrations_)
        {
            if (rdv::sameAddress(registration.observed, from) && registration.token == session.token)
                asker = registration;
            if (registration.id == record.id)
                target = registration;
        }
    }
    // The asker is judged first, so an unregistered one is recorded as such even when the id is
    // unknown too. These first two outcomes send no packet.
    if (!asker)
        record.outcome = RendezvousConnectRequest::Outcome::Unregistered;
    else if (!target)
        record.outcome = RendezvousConnectRequest::Outcome::UnknownId;
    else if (target->pin != record.pin)
        record.outcome = RendezvousConnectRequest::Outcome::WrongPin;
    else
        record.outcome = RendezvousConnectRequest::Outcome::PeerInfoSent;
    // Recorded before the answer goes out: a test that saw the answer finds
    // the request in the list.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connectRequests_.push_back(record);
    }

    if (record.outcome == RendezvousConnectRequest::Outcome::WrongPin)
    {
        rdv::Packet refusal = rdv::packet(rdv::WrongPin);
        rdv::put(refusal, rdv::kId, record.id);
        rdv::put(refusal, rdv::kPin, record.pin);
        sendEnciphered(refusal, session.key, from);
    }
    else if (record.outcome == RendezvousConnectRequest::Outcome::PeerInfoSent)
    {
        if (options_.beforePeerInfo)
            options_.beforePeerInfo(*asker, *target);
        // Each side gets the other's key and addresses, in a packet enciphered with its own key.
        // The fields lie back to back: the key in bytes 5 to 36, candidate B in 37 to 42,
        // candidate A in 43 to 48.
        rdv::Packet toAsker = rdv::packet(rdv::PeerInfo);
        rdv::put(toAsker, rdv::kPeerInfoKey, target->key);
        rdv::putAddress(toAsker, rdv::kCandidateA, target->observed);
        rdv::putAddress(toAsker, rdv::kCandidateB, target->local);
        rdv::Packet toTarget = rdv::packet(rdv::PeerInfo);
        rdv::put(toTarget, rdv::kPeerInfoKey, asker->key);
        rdv::putAddress(toTarget, rdv::kCandidateA, asker->observed);
        rdv::putAddress(toTarget, rdv::kCandidateB, asker->local);
        sendEnciphered(toTarget, target->key, target->observed);
        sendEnciphered(toAsker, asker->key, from);
    }
}

std::vector<RendezvousRegistration> RendezvousServer::registrations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

std::optional<RendezvousRegistration> RendezvousServer::registrationOf(const rdv::Id& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched backwards, so the newest registration of the id is returned, the same one a connect
    // request would find.
    for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it)
        if (it->id == id)
            return *it;
    return std::nullopt;
}

std::vector<RendezvousConnectRequest> RendezvousServer::connectRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connectRequests_;
}

size_t RendezvousServer::keyOffers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return keyOffers_;
}

size_t RendezvousServer::keepAlives() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return keepAlives_;
}

bool RendezvousServer::waitUntil(const std::function<bool(const RendezvousServer&)>& condition,
                                 std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The condition reads through the locked accessors: checked
        // unlocked, then a short wait for the next packet.
        if (condition(*this))
            return true;
        // Tested after the condition, so even a zero timeout checks once, and a condition met
        // during the last wait still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // A notify can fall between the check and this wait; the 50 ms limit bounds that delay,
        // and may carry the return slightly past the deadline.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

} // namespace zvts
