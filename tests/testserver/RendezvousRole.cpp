/*
 * Runs a rendezvous server and a peer registered with it, and turns each path the peer opens into
 * a link that the test server serves. The rendezvous server comes up first because the peer needs
 * the port it really got; if it cannot bind, no peer is made and the waiting methods return false
 * at once. Paths arrive through a callback that holds a pointer to this role, so the peer must end
 * before the rest of the role does.
 */
#include "tests/testserver/RendezvousRole.h"

#include <unistd.h>

#include <vector>

namespace zvts {

namespace {

RendezvousServerOptions serverOptions(const RendezvousRoleOptions& options)
{
    RendezvousServerOptions server;
    server.address = options.address;
    server.port = options.rendezvousPort;
    return server;
}

// Base58 with the alphabet that leaves out 0, O, I and l; each leading zero
// byte becomes one '1'.
std::string base58(const uint8_t* bytes, size_t size)
{
    static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    size_t zeros = 0;
    while (zeros < size && bytes[zeros] == 0)
        ++zeros;
    std::vector<uint8_t> digits; // least significant first
    for (size_t i = zeros; i < size; ++i)
    {
        // Multiplies the number so far by 256 and adds this byte, in base 58. Bytes 00 01 00 count
        // one leading zero; 01 gives the digits {1}; the next 00 makes 256, so 24 stays and 4 is
        // carried into a new digit. {24, 4} reads backwards as "5R", and the text is "15R".
        unsigned carry = bytes[i];
        for (uint8_t& digit : digits)
        {
            carry += 256u * digit;
            digit = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0)
        {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text += kAlphabet[*it];
    return text;
}

} // namespace

RendezvousRole::RendezvousRole(TestServer& server, RendezvousRoleOptions options)
    : server_(server), options_(std::move(options)), rendezvous_(serverOptions(options_))
{
    if (!rendezvous_.ok())
        return;
    RendezvousPeerOptions peer;
    peer.serverHost = options_.address;
    peer.serverPort = rendezvous_.port();
    peer.address = options_.address;
    peer.id = options_.id;
    peer.pin = options_.pin;
    peer.name = options_.name;
    peer.style = options_.style;
    peer.onPath = [this](const RendezvousPath& path) { onPath(path); };
    peer_ = std::make_unique<RendezvousPeer>(std::move(peer));
}

RendezvousRole::~RendezvousRole()
{
    // First the peer, whose thread hands paths to the server.
    peer_.reset();
}

std::string RendezvousRole::rendezvousAddress() const
{
    return base58(options_.id.data(), options_.id.size()) + "-" + base58(options_.pin.data(), options_.pin.size());
}

bool RendezvousRole::waitRegistered(std::chrono::milliseconds timeout) const
{
    return peer_ && peer_->waitRegistered(1, timeout);
}

size_t RendezvousRole::pathCount() const
{
    return peer_ ? peer_->paths().size() : 0;
}

bool RendezvousRole::waitForPaths(size_t n, std::chrono::milliseconds timeout) const
{
    return peer_ && peer_->waitForPaths(n, timeout);
}

void RendezvousRole::onPath(const RendezvousPath& path)
{
    UdpLinkPeer::Options link;
    // Set before the interpose hook runs, since the hook may overwrite it with the address of a
    // relay.
    link.client = path.remote;
    // The hello exchange decided who connects on the link.
    link.connect = !path.waits;
    int socket = path.socket;
    if (options_.interpose)
        socket = options_.interpose(path, &link.client);
    server_.serveLink(socket, link);
}

} // namespace zvts
