/*
 * Resolves a host and tries its addresses in order until one connects. Each attempt makes the
 * socket non-blocking, starts the connect, lets waitForConnect collect the outcome within the time
 * limit, then restores blocking mode before handing the descriptor to the TLS context. Helpers
 * report system error numbers, which connectWithTimeout turns into the library's codes.
 */
#include "connection/SocketConnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "payloads/UniqueFd.h"

int resolveWithGetaddrinfo(const std::string& host, const std::string& port, const addrinfo& hints,
                           std::vector<ResolvedAddress>* out)
{
    addrinfo* list = nullptr;
    const int ret = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (ret != 0)
        return ret;
    // Frees the list on every way out, also when push_back throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
    for (const addrinfo* entry = list; entry; entry = entry->ai_next)
    {
        // An address larger than sockaddr_storage would overrun the copy below, so it is left out.
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ResolvedAddress address;
        address.family = entry->ai_family;
        address.socktype = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        out->push_back(address);
    }
    return 0;
}

int waitForConnect(int fd, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the remaining
    // time and not the full timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLOUT;
    for (;;)
    {
        int wait = -1;
        if (timeout.count() > 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A negative value would make poll wait without limit. A remainder under one
            // millisecond rounds to 0 and counts as expired.
            if (left.count() <= 0)
                return ETIMEDOUT;
            wait = static_cast<int>(left.count());
        }
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        // Poll also wakes for a failed connect, so readiness alone proves nothing; SO_ERROR holds
        // the outcome, 0 for success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return errno;
        return error;
    }
}

namespace {

bool setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

} // namespace

int connectWithTimeout(mbedtls_net_context* net, const char* host, const char* port, int proto,
                       std::chrono::milliseconds timeout, const Resolver& resolver)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = proto == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    std::vector<ResolvedAddress> addresses;
    const int resolved = resolver ? resolver(host, port, hints, &addresses)
                                  : resolveWithGetaddrinfo(host, port, hints, &addresses);
    if (resolved != 0 || addresses.empty())
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    // Holds the latest failure: if the first address is refused and no socket can be created for
    // the second, the caller gets MBEDTLS_ERR_NET_SOCKET_FAILED.
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const ResolvedAddress& address : addresses)
    {
        UniqueFd fd(::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol));
        if (!fd)
        {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!setNonBlocking(fd.get(), true))
        {
            net->fd = -1;
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        int error = 0;
        // The connect may succeed at once, leaving error at 0 without a wait. The timeout starts
        // anew for each address, so three silent ones at 5 seconds take about 15.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
            error = errno == EINPROGRESS ? waitForConnect(fd.get(), timeout) : errno;
        if (error != 0)
        {
            // A refused or silent address does not stop the others.
            net->fd = -1;
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        if (!setNonBlocking(fd.get(), false))
        {
            net->fd = -1;
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        // release gives up ownership, so the descriptor outlives fd and belongs to net.
        net->fd = fd.release();
        return 0;
    }
    return result;
}
