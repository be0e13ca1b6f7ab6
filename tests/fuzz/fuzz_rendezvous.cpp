// Fuzzes the rendezvous packet reader and the receive step of an exchange.
// The input is a sequence of plain 90-byte packets (a shorter rest is sent
// as it is): each is read on its own, then enciphered with the context's key
// and handed to the receive step in order, as if the peer (odd packets) or
// the rendezvous server (even ones) had sent it. What the step queues must
// be sendable packets to IPv4 destinations, hellos only after the server's
// own peer information, and reading must be stable under writing it back.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lookup/RendaloPacket.h"
#include "lookup/RendaloRendezvous.h"

namespace {

void checkRoundTrip(const uint8_t* data, size_t size)
{
    RendaloPacket packet;
    if (!rendaloPacket_decode(data, size, &packet))
        return;
    uint8_t once[kRendaloPacketSize];
    uint8_t twice[kRendaloPacketSize];
    if (!rendaloPacket_encode(packet, once))
        std::abort();
    RendaloPacket again;
    if (!rendaloPacket_decode(once, sizeof once, &again) || !rendaloPacket_encode(again, twice) ||
        std::memcmp(once, twice, sizeof once) != 0)
        std::abort();
}

void wrongPin(const uint8_t*, const uint8_t*, void*) {}

const char* role() { return "client"; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RendaloRendezvousContext context;
    context.queue = rendaloRendezvous_newQueue();
    context.onWrongPin = wrongPin;
    context.getRoleName = role;
    context.token = 0x01020304;
    context.checkPeerId = true;
    for (size_t i = 0; i < kRendaloIdSize; ++i)
    {
        context.ownId[i] = static_cast<uint8_t>(0x10 + i);
        context.expectedPeerId[i] = static_cast<uint8_t>(0x60 + i);
    }
    std::memset(context.ownKey, 0x33, sizeof context.ownKey);

    sockaddr_storage peer{};
    auto* from = reinterpret_cast<sockaddr_in*>(&peer);
    from->sin_family = AF_INET;
    from->sin_port = htons(6000);
    from->sin_addr.s_addr = htonl(0xCB007105);
    auto* server = reinterpret_cast<sockaddr_in*>(&context.serverAddress);
    server->sin_family = AF_INET;
    server->sin_port = htons(4443);
    server->sin_addr.s_addr = htonl(0x0A090807);

    bool serverSentPeerInfo = false;
    for (size_t at = 0; at < size; at += kRendaloPacketSize)
    {
        const size_t length = size - at < kRendaloPacketSize ? size - at : kRendaloPacketSize;
        std::vector<uint8_t> chunk(data + at, data + at + length);
        const bool fromServer = (at / kRendaloPacketSize) % 2 == 0;
        const sockaddr_storage& source = fromServer ? context.serverAddress : peer;
        serverSentPeerInfo = serverSentPeerInfo || (fromServer && length == kRendaloPacketSize &&
                                                    chunk[0] == static_cast<uint8_t>(RendaloPacketType::PeerInfo));
        checkRoundTrip(chunk.data(), chunk.size());
        if (length == kRendaloPacketSize)
        {
            uint8_t enciphered[kRendaloPacketSize];
            rendaloRendezvous_encrypt(context.ownKey, context.iv, chunk.data(), enciphered);
            rendaloRendezvous_handleDatagram(&context, enciphered, sizeof enciphered, source);
        }
        else
        {
            rendaloRendezvous_handleDatagram(&context, chunk.data(), chunk.size(), source);
        }
    }

    for (auto* node = context.queue->head; node != nullptr; node = node->next)
    {
        const auto* item = static_cast<const RendaloRendezvousItem*>(node->item);
        if (item == nullptr)
            continue;
        if (item->destination.ss_family != AF_INET)
            std::abort();
        const uint8_t type = item->packet[0];
        if (type == static_cast<uint8_t>(RendaloPacketType::PeerHello) && !serverSentPeerInfo)
            std::abort();
        if (type != static_cast<uint8_t>(RendaloPacketType::PeerHello) &&
            type != static_cast<uint8_t>(RendaloPacketType::PeerHelloAnswer) &&
            type != static_cast<uint8_t>(RendaloPacketType::PeerAck))
            std::abort();
    }
    // A peer's data is only ever taken from the requested peer.
    if (context.helloReceived && std::memcmp(context.peerId, context.expectedPeerId, kRendaloIdSize) != 0)
        std::abort();
    rendaloRendezvous_freeQueue(context.queue, rendaloRendezvous_freeItem);
    return 0;
}
