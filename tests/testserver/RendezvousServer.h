#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testserver/RendezvousWire.h"

namespace zvts {

// A party registered with the rendezvous server: the id and PIN it gave,
// where its packets come from, the local address it reported, and the key
// and token it agreed on with the server.
struct RendezvousRegistration
{
    rdv::Id id{};
    rdv::Pin pin{};
    uint8_t roleFlag = 0;
    std::array<uint8_t, 4> registrationValue{};
    sockaddr_in observed{};
    sockaddr_in local{};
    rdv::Key key{};
    uint32_t token = 0;
};

struct RendezvousConnectRequest
{
    enum class Outcome
    {
        PeerInfoSent,
        WrongPin,
        UnknownId,
        Unregistered, // the asker never registered
    };
    sockaddr_in from{};
    rdv::Id id{};
    rdv::Pin pin{};
    uint32_t token = 0;
    Outcome outcome = Outcome::UnknownId;
};

struct RendezvousServerOptions
{
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: a free port
    rdv::Iv iv{};
    // Registrations are answered with this value and this accepted byte.
    std::array<uint8_t, 4> answerValue{{0x52, 0x56, 0x00, 0x01}};
    uint8_t accepted = 1;
    bool answerKeepAlives = true;
    // Runs on the server's thread right before the PeerInfo pair goes out
    // (a test can slip a packet of its own in first).
    std::function<void(const RendezvousRegistration& asker, const RendezvousRegistration& target)> beforePeerInfo;
    // Runs on the server's thread right before a KeyAnswer goes out to the
    // sender of a key offer (a third party's answer can go first).
    std::function<void(const sockaddr_in& offerer)> beforeKeyAnswer;
};

// The rendezvous server of the tests, on UDP: key offers and answers,
// registrations, keep-alives, and connect requests by id and PIN, which it
// answers with a PeerInfo to both sides (candidate A: where the other's
// packets come from, B: the local address it reported) or with a WrongPin
// when the PIN does not match. A request for an id that never registered
// gets no answer. The last registration of an id replaces earlier ones.
class RendezvousServer
{
public:
    explicit RendezvousServer(RendezvousServerOptions options = {});
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& host() const { return options_.address; }
    uint16_t port() const { return port_; }

    std::vector<RendezvousRegistration> registrations() const;
    std::optional<RendezvousRegistration> registrationOf(const rdv::Id& id) const;
    std::vector<RendezvousConnectRequest> connectRequests() const;
    size_t keyOffers() const;
    size_t keepAlives() const;

    // Waits until the condition over the server's records holds (checked at
    // every packet) or the deadline passes.
    bool waitUntil(const std::function<bool(const RendezvousServer&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Sends a packet as the server would, enciphered with the key of the
    // party registered from `to` (tests use it to act as a third party too).
    void sendEnciphered(const rdv::Packet& plain, const rdv::Key& key, const sockaddr_in& to);

private:
    struct Session
    {
        rdv::Key key{};
        uint32_t token = 0;
    };

    void serveLoop();
    void handle(const rdv::Packet& datagram, const sockaddr_in& from);
    void handleKeyOffer(const rdv::Packet& offer, const sockaddr_in& from);
    void handleConnectRequest(const rdv::Packet& request, const sockaddr_in& from, const Session& session);
    void send(const rdv::Packet& bytes, const sockaddr_in& to);

    RendezvousServerOptions options_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint32_t nextToken_ = 0x10000001;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<uint32_t, uint16_t>, Session> sessions_; // by source address
    std::vector<RendezvousRegistration> registrations_;
    std::vector<RendezvousConnectRequest> connectRequests_;
    size_t keyOffers_ = 0;
    size_t keepAlives_ = 0;
};

} // namespace zvts
