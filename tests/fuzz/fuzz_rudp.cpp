// Fuzzes the reliable-UDP host as shipped (the adapter and the system's
// libenet): the input is a series of datagrams that reach a fresh host from
// its expected peer address over loopback, or from a stranger, with the
// host serviced after each and, now and then, connecting or writing. No
// datagram may crash the host or end the link: a service call that fails
// on a healthy socket is a finding.
//
// Input: records of [op][length, 2 bytes big-endian][datagram]; op bit 0:
// the datagram comes from a stranger; bit 1: the host connects first; bit
// 2: the host writes a packet after it.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lookup/ReliableUdpHost.h"
#include "tests/support/LoopbackUdp.h"

namespace {

int openLoopback()
{
    const int fd = zvtest::openLoopbackUdp();
    if (fd < 0)
        std::abort();
    return fd;
}

using zvtest::addressOf;

void drain(int fd)
{
    uint8_t buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
    {
    }
}

void serviceAll(ReliableUdpHost& host)
{
    ENetEvent event;
    for (int i = 0; i < 4; ++i)
    {
        const int result = host.service(event, 0);
        if (result < 0)
            std::abort();
        if (result == 0)
            return;
        if (event.packet != nullptr)
            enet_packet_destroy(event.packet);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int peer = openLoopback();
    static const int stranger = openLoopback();
    static const sockaddr_in peerAddress = addressOf(peer);
    wxLogNull quiet;

    const int socket = openLoopback();
    const sockaddr_in hostAddress = addressOf(socket);
    auto host = ReliableUdpHost::create(socket, hostAddress, peerAddress);
    if (!host)
        std::abort();

    size_t at = 0;
    while (at + 3 <= size)
    {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
        const uint8_t* datagram = data + at + 3;
        at += 3 + length;

        if (op & 2)
            host->connect();
        ::sendto((op & 1) ? stranger : peer, datagram, length, 0, reinterpret_cast<const sockaddr*>(&hostAddress),
                 sizeof hostAddress);
        serviceAll(*host);
        if (op & 4)
        {
            const std::vector<uint8_t> packet(op, 0xA5);
            if (host->send(packet.data(), packet.size()) == ReliableUdpHost::SendResult::Queued)
                host->flush();
        }
    }
    serviceAll(*host);
    host->destroy();
    drain(peer);
    drain(stranger);
    return 0;
}
