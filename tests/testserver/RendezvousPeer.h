#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testserver/RendezvousWire.h"

namespace zvts {

// A rendezvous path the peer opened to a client. The socket is the one the
// peer registered and exchanged its hellos on; it belongs to whoever
// receives the path.
struct RendezvousPath
{
    int socket = -1;
    sockaddr_in local{};
    // The client's address (where its hello or answer came from).
    sockaddr_in remote{};
    // This side waits for the client's reliable-UDP connect; otherwise it
    // connects to the client.
    bool waits = false;
    rdv::Id clientId{};
    std::string clientName;
    rdv::Key ownKey{};
    rdv::Key clientKey{};
};

struct RendezvousPeerOptions
{
    std::string serverHost = "127.0.0.1";
    uint16_t serverPort = 0;
    // The local address the peer registers from.
    std::string address = "127.0.0.1";
    rdv::Id id{};
    rdv::Pin pin{};
    // The id put into hellos and answers; the registered id when empty
    // (a peer that claims another id plays a forger).
    std::optional<rdv::Id> helloId;
    std::string name = "zvtest rendezvous server";
    uint8_t roleFlag = 1;
    rdv::Iv iv{};

    enum class Style
    {
        // Hellos to the client's candidates, and answers to its hello: who
        // waits then depends on the order in which the packets cross.
        Both,
        // Hellos only, the client's hello stays unanswered: the client
        // answers, this side acknowledges and connects, the client waits.
        HelloOnly,
        // No hellos, only the answer to the client's hello: the client
        // acknowledges and connects, this side waits.
        AnswerOnly,
        // Registered, but neither hellos nor answers: no path opens.
        Silent,
    };
    Style style = Style::Both;
    // Sends its answer once more when the client's acknowledgement of it
    // arrives (as a duplicating network would).
    bool repeatAnswerOnAck = false;
    // Receives every path; the socket passes with it. Without one the peer
    // keeps the paths and closes their sockets when it ends.
    std::function<void(const RendezvousPath&)> onPath;
};

// The server side of the rendezvous for tests: registers with the
// rendezvous server, answers the PeerInfo that a client's connect request
// brings with the hello exchange, hands the socket over and registers anew
// on a fresh socket for the next client. Runs on its own thread.
class RendezvousPeer
{
public:
    explicit RendezvousPeer(RendezvousPeerOptions options);
    ~RendezvousPeer();
    RendezvousPeer(const RendezvousPeer&) = delete;
    RendezvousPeer& operator=(const RendezvousPeer&) = delete;

    // Waits until the peer has registered `n` times in all.
    bool waitRegistered(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForPaths(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The paths opened so far (their sockets stay with the receiver of
    // onPath, or with the peer when there is none).
    std::vector<RendezvousPath> paths() const;
    size_t registrationCount() const;

private:
    void run();
    int registerSocket(rdv::Key* key, uint32_t* token);
    // Serves one registration until a path is open (true) or a stop.
    bool serveExchange(int socket, const rdv::Key& key, uint32_t token);

    RendezvousPeerOptions options_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t registrations_ = 0;
    std::vector<RendezvousPath> paths_;
    std::vector<int> keptSockets_;
};

} // namespace zvts
