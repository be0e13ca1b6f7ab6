#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/testserver/RendezvousPeer.h"
#include "tests/testserver/RendezvousServer.h"
#include "tests/testserver/TestServer.h"

namespace zvts {

struct RendezvousRoleOptions
{
    // Where the rendezvous server listens and the server registers from.
    std::string address = "127.0.0.1";
    // The rendezvous server's UDP port (0: a free one).
    uint16_t rendezvousPort = 0;
    // The server's rendezvous identity; its address is "<id>-<PIN>".
    rdv::Id id{{0x5A, 0x76, 0x54, 0x65, 0x73, 0x74, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72, 0x00, 0x00, 0x00, 0x01}};
    rdv::Pin pin{{0x00, 0x12, 0xD6, 0x87}};
    std::string name = "zvtest rendezvous server";
    RendezvousPeerOptions::Style style = RendezvousPeerOptions::Style::Both;
    // Tests only: given a fresh path, may put something between the client
    // and the link (a lossy relay that takes over the path's socket). It
    // returns the socket the link runs on and where the client is to be
    // reached from it; without it the link runs on the path's socket.
    std::function<int(const RendezvousPath& path, sockaddr_in* client)> interpose;
};

// The test server's rendezvous role: a rendezvous server, and the server
// registered with it under a fixed id and PIN. A client that asks for that
// id and PIN gets a path; the server then runs the reliable-UDP link on it
// (connecting, or waiting for the client, as the hello exchange decided)
// and serves a session of `server` over it, plain or TLS as the server is.
class RendezvousRole
{
public:
    RendezvousRole(TestServer& server, RendezvousRoleOptions options);
    ~RendezvousRole();
    RendezvousRole(const RendezvousRole&) = delete;
    RendezvousRole& operator=(const RendezvousRole&) = delete;

    bool ok() const { return rendezvous_.ok(); }
    uint16_t rendezvousPort() const { return rendezvous_.port(); }
    const std::string& rendezvousHost() const { return rendezvous_.host(); }
    // The text a user adds to the client's server list.
    std::string rendezvousAddress() const;
    bool waitRegistered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Paths handed to the link so far.
    size_t pathCount() const;
    bool waitForPaths(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    RendezvousServer& rendezvousServer() { return rendezvous_; }

private:
    void onPath(const RendezvousPath& path);

    TestServer& server_;
    RendezvousRoleOptions options_;
    RendezvousServer rendezvous_;
    std::unique_ptr<RendezvousPeer> peer_;
};

} // namespace zvts
