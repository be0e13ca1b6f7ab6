#pragma once

// Name resolution and connecting with a time-out, for the TCP transport's
// plain and TLS connects.

#include <mbedtls/net_sockets.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ResolvedAddress
{
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Resolves like getaddrinfo (same hints, same error codes); the addresses
// in the resolver's order. Tests pass their own to control the list.
using Resolver = std::function<int(const std::string& host, const std::string& port, const addrinfo& hints,
                                   std::vector<ResolvedAddress>* out)>;

int resolveWithGetaddrinfo(const std::string& host, const std::string& port, const addrinfo& hints,
                           std::vector<ResolvedAddress>* out);

// Waits until a non-blocking connect in progress on `fd` completes, for at
// most `timeout` (zero: no limit). 0 when connected, else the error number
// (ETIMEDOUT when the time ran out).
int waitForConnect(int fd, std::chrono::milliseconds timeout);

// A connect over the TLS library's socket context: every resolved address
// is tried in turn, each for at most `timeout` (zero: no limit). 0 with the
// connected, blocking socket stored in `net`; else
// MBEDTLS_ERR_NET_UNKNOWN_HOST, MBEDTLS_ERR_NET_SOCKET_FAILED or
// MBEDTLS_ERR_NET_CONNECT_FAILED. `proto` is MBEDTLS_NET_PROTO_TCP or _UDP.
int connectWithTimeout(mbedtls_net_context* net, const char* host, const char* port, int proto,
                       std::chrono::milliseconds timeout, const Resolver& resolver = Resolver());
