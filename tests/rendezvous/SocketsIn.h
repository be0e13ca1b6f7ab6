#pragma once

// Plain sockets that connect in to a reverse listener on 127.0.0.1, as
// servers that only connect do, and what the client did with them.

#include <poll.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <cstdint>

#include "payloads/UniqueFd.h"

namespace zvtest {

// A TCP connection to the listener on 127.0.0.1 that says nothing.
inline UniqueFd connectIn(uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

// Whether the client has closed the connection (its end of the stream, or
// a reset); does not wait, and leaves what the client sent unread.
inline bool closedByTheClient(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

} // namespace zvtest
