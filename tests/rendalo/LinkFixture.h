#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "lookup/RendaloSession.h"
#include "lookup/RendaloTransport.h"
#include "tests/support/LoopbackUdp.h"
#include "tests/testserver/TestServer.h"
#include "tests/testserver/UdpLinkPeer.h"

namespace rdvtest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using zvtest::addressOf;
using zvtest::openLoopbackUdp;

// Whether a socket still holds the UDP port: a new one cannot bind it.
inline bool portInUse(const sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool inUse = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return inUse;
}

inline std::array<uint8_t, 16> peerId()
{
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(0x10 + i);
    return id;
}

// The rendezvous result for a client socket and a server at `server`.
inline RendaloPath pathTo(int clientSocket, const sockaddr_in& server, bool clientMode)
{
    RendaloPath path;
    path.socket = clientSocket;
    const sockaddr_in local = addressOf(clientSocket);
    std::memcpy(&path.localAddress, &local, sizeof local);
    std::memcpy(&path.remoteAddress, &server, sizeof server);
    path.peerId = peerId();
    path.clientMode = clientMode;
    return path;
}

// A client socket and the server's raw end of the link. In client mode the
// server connects once started; otherwise it waits for the client.
struct RawLink
{
    explicit RawLink(bool clientMode)
        : clientSocket(openLoopbackUdp()), clientAddress(addressOf(clientSocket)),
          server(std::make_unique<zvts::UdpLinkPeer>(-1, options(clientMode, clientAddress)))
    {
        server->start();
    }

    static zvts::UdpLinkPeer::Options options(bool clientMode, const sockaddr_in& client)
    {
        zvts::UdpLinkPeer::Options options;
        options.client = client;
        options.connect = clientMode;
        return options;
    }

    RendaloPath path(bool clientMode) const { return pathTo(clientSocket, server->address(), clientMode); }

    int clientSocket;
    sockaddr_in clientAddress;
    std::unique_ptr<zvts::UdpLinkPeer> server;
};

} // namespace rdvtest
