// Fuzzes the reliable-UDP host as shipped (the adapter and the system's
// libenet): the input is a series of datagrams that reach a fresh host from
// its expected peer address over loopback, or from a stranger, with the
// host serviced after each and, now and then, connecting or writing. No
// datagram may crash the host or end the link: a service call that fails
// on a healthy socket is a finding.
//
// Input: records of [op][length, 2 bytes big-endian][datagram]; op bit 0:
// the datagram comes from a stranger; bit 1: the host connects first; bit
// 2: the host writes a packet after it; bit 3: the datagram answers as the
// peer would, whose acknowledgements echo the time of the host's last
// datagram and whose VERIFY_CONNECT carries the host's connect id (neither
// can be known in advance, and the host drops what does not match).

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// What the peer learnt from the host's datagrams.
struct Heard
{
    uint8_t sentTime[2] = {};
    uint8_t connectId[4] = {};
};

void drain(int fd, Heard* heard = nullptr)
{
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
    {
        if (heard == nullptr || n < 4 || (buffer[0] & 0x80) == 0)
            continue;
        std::memcpy(heard->sentTime, buffer + 2, 2);
        // A CONNECT right after the header: its connect id.
        if (n >= 4 + 48 && (buffer[4] & 0x0F) == 2)
            std::memcpy(heard->connectId, buffer + 4 + 40, 4);
    }
}

// Writes what the peer heard into the datagram's acknowledgements and
// VERIFY_CONNECTs, walking its commands as the protocol frames them.
void answerAsThePeer(std::vector<uint8_t>& datagram, const Heard& heard)
{
    static const size_t sizes[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
    if (datagram.size() < 2)
        return;
    size_t at = (datagram[0] & 0x80) ? 4 : 2;
    while (at + 4 <= datagram.size())
    {
        const uint8_t number = datagram[at] & 0x0F;
        if (number == 0 || number > 12 || at + sizes[number] > datagram.size())
            return;
        size_t length = sizes[number];
        if (number == 1)
            std::memcpy(&datagram[at + 6], heard.sentTime, 2);
        else if (number == 3)
            std::memcpy(&datagram[at + 40], heard.connectId, 4);
        else if (number == 6)
            length += (datagram[at + 4] << 8) | datagram[at + 5];
        else if (number == 7 || number == 8 || number == 9 || number == 12)
            length += (datagram[at + 6] << 8) | datagram[at + 7];
        at += length;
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

    Heard heard;
    size_t at = 0;
    while (at + 3 <= size)
    {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
        std::vector<uint8_t> datagram(data + at + 3, data + at + 3 + length);
        at += 3 + length;

        if (op & 2)
        {
            host->connect();
            host->flush();
        }
        drain(peer, &heard);
        if (op & 8)
            answerAsThePeer(datagram, heard);
        ::sendto((op & 1) ? stranger : peer, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&hostAddress), sizeof hostAddress);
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
