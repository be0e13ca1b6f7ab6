#pragma once

#include <sys/socket.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

// A rendezvous path to a server is open (id 93): the UDP socket and what
// the exchange learnt. The socket passes with the event to the service's
// handler; the payload never closes it.
class RendaloRendezvousConnectionAvailablePayload : public wxObject
{
public:
    int socket = -1;
    // The server's address (the source of the hello or answer whose data was
    // taken) and the socket's local address.
    sockaddr_storage remoteAddress{};
    sockaddr_storage localAddress{};
    std::array<uint8_t, 16> peerId{};
    // This side's key and the server's key of the rendezvous.
    std::array<uint8_t, 32> sessionKey{};
    std::array<uint8_t, 32> extraData{};
    // The name the server sent.
    wxString peerName;
    // This side waits for the server's reliable-UDP connect.
    bool clientMode = false;
    // The PIN that the path was asked for with `peerId`, and the rendezvous
    // address as the server list holds it.
    std::array<uint8_t, 4> targetPin{};
    wxString address;
};
