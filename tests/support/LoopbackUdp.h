#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Plain UDP sockets on loopback for the link tests, the test server's end
// of a link and the fuzz targets. Header-only, so that the test server can
// use it without linking the program's libraries.
namespace zvtest {

// A UDP socket on 127.0.0.1 with a port the system picks; -1 on failure.
inline int openLoopbackUdp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local IPv4 address of a socket.
inline sockaddr_in addressOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

} // namespace zvtest
