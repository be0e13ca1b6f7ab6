/*
 * Accepts or opens connections for tests and runs a Session on each. The accept thread,
 * connectOut(), adoptStream() and serveLink() all end in addSession(), which copies the current
 * handlers into the session, starts it and lists it in sessions_. mutex_ guards the lists, the
 * handlers and the id counter, but is not held while a starter runs or a thread is joined. Two
 * small classes at the end provide ports where a connect stalls or is refused.
 */
#include "tests/testserver/TestServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zvts {

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The socket address of a numeric IPv4 or IPv6 text; false when it is
// neither.
bool numericAddress(const std::string& text, uint16_t port, sockaddr_storage* out, socklen_t* length)
{
    *out = {};
    // Both views overlay the same storage, so the caller can read the family back from ss_family.
    // The text "::1" fails as IPv4 and is then parsed as IPv6; a host name or an address with a
    // zone fails both.
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// Asks the kernel, since binding to port 0 lets it choose a free one. Gives 0 on failure.
uint16_t boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string peerText(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return std::string();
    return host;
}

} // namespace

TestServer::TestServer(ServerOptions options) : options_(std::move(options))
{
    if (options_.tls)
        tls_ = std::make_unique<TlsServerConfig>(options_.tlsOptions);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0)
    {
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
    }
    if (!options_.listen)
        return;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!numericAddress(options_.bindAddress, options_.port, &address, &length))
    {
        log_.addEvent("listen failed: bad address " + options_.bindAddress);
        return;
    }
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6)
        ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 64) != 0)
    {
        ::close(listenFd_);
        listenFd_ = -1;
        log_.addEvent("listen failed");
        return;
    }
    port_ = boundPort(listenFd_);
    // Started last, because the thread uses tls_, listenFd_ and the pipe without a lock. On the
    // failure paths above it is not started and port_ stays 0.
    acceptThread_ = std::thread(&TestServer::acceptLoop, this);
}

TestServer::~TestServer()
{
    stop();
    if (listenFd_ != -1)
        ::close(listenFd_);
    if (wakeRead_ != -1)
        ::close(wakeRead_);
    if (wakeWrite_ != -1)
        ::close(wakeWrite_);
}

void TestServer::stop()
{
    stop_.store(true);
    if (wakeWrite_ != -1)
    {
        const char byte = 0;
        (void)!::write(wakeWrite_, &byte, 1);
    }
    // Joined first, so that it can't add a session after the lists are emptied.
    if (acceptThread_.joinable())
        acceptThread_.join();
    // The lists are emptied under the lock, but the threads are joined outside it: a handler that
    // is just calling sessions() or setHandler() on this server needs mutex_ and would otherwise
    // never finish.
    std::vector<std::unique_ptr<UdpLinkPeer>> links;
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        links.swap(links_);
        linked_.clear();
        all.swap(sessions_);
    }
    links.clear(); // each ends its thread and closes its socket
    for (auto& session : all)
        session->stop();
}

bool TestServer::tlsOk() const
{
    return !tls_ || tls_->ok();
}

std::string TestServer::tlsError() const
{
    return tls_ ? tls_->error() : std::string();
}

void TestServer::acceptLoop()
{
    while (!stop_.load())
    {
        // The wait has no timeout; the byte from stop() ends it. After a signal revents are still
        // 0, and the loop goes round again.
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (stop_.load())
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        addSession(fd);
    }
}

// Takes ownership of fd and may run on a caller's thread as well as the accept thread. TLS is used
// only if its configuration is ok; otherwise the session is plain, which a test can tell from
// tlsOk().
std::shared_ptr<Session> TestServer::addSession(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Session::Setup setup;
    setup.fd = fd;
    setup.peerAddress = peerText(fd);
    setup.tls = (tls_ && tls_->ok()) ? tls_.get() : nullptr;
    setup.silent = options_.silent;
    setup.handshakeTimeout = options_.handshakeTimeout;
    setup.log = &log_;
    setup.keepMessages = options_.keepMessages;
    std::function<void(Session&)> starter;
    {
        // The handlers are copied, so later changes reach only new sessions. The starter is copied
        // too, so that it runs without the lock and may call this server.
        std::lock_guard<std::mutex> lock(mutex_);
        setup.id = nextId_++;
        setup.handlers = handlers_;
        setup.defaultHandler = defaultHandler_;
        starter = starter_;
    }
    auto session = std::make_shared<Session>(std::move(setup));
    // Runs before start(), so handlers it sets and messages it queues are in place before the
    // first byte is read.
    if (starter)
        starter(*session);
    session->start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The session already runs here, so a handler can be called before sessions() lists it.
        // When several threads add sessions, the list order can differ from the id order.
        sessions_.push_back(session);
    }
    sessionAdded_.notify_all();
    return session;
}

std::shared_ptr<Session> TestServer::session(size_t index, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!sessionAdded_.wait_for(lock, timeout, [&] { return sessions_.size() > index; }))
        return nullptr;
    return sessions_[index];
}

std::vector<std::shared_ptr<Session>> TestServer::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

std::shared_ptr<Session> TestServer::connectOut(uint16_t port, const std::string& host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only a numeric IPv4 address is accepted; "localhost" gives null without a log entry.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        log_.addEvent("connect out failed");
        return nullptr;
    }
    return addSession(fd);
}

std::shared_ptr<Session> TestServer::adoptStream(int fd)
{
    return addSession(fd);
}

// Joins a link and a session through a local socket pair: the session uses pair[0] as it would a
// TCP connection, and the link is attached to pair[1]. On failure udpSocket is closed here,
// because the server owns it from the call on.
TestServer::LinkedSession TestServer::serveLink(int udpSocket, UdpLinkPeer::Options options)
{
    LinkedSession linked;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        if (udpSocket != -1)
            ::close(udpSocket);
        log_.addEvent("link: no socket pair");
        return linked;
    }
    auto link = std::make_unique<UdpLinkPeer>(udpSocket, options);
    // Has to match the choice in addSession(), since it tells the link whether the stream holds
    // TLS records or plain frames.
    const bool tls = tls_ && tls_->ok();
    link->attachStream(pair[1], tls ? UdpLinkPeer::Framing::Records : UdpLinkPeer::Framing::Frames);
    linked.link = link.get();
    linked.session = addSession(pair[0]);
    link->start();
    // Locked only now, as addSession() takes the same mutex. linked.link points to an object owned
    // by links_ and is no longer valid after stop().
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(std::move(link));
    linked_.push_back(linked);
    return linked;
}

std::vector<TestServer::LinkedSession> TestServer::linkedSessions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return linked_;
}

void TestServer::setHandler(uint8_t type, Session::Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[type] = std::move(handler);
}

void TestServer::setDefaultHandler(Session::Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    defaultHandler_ = std::move(handler);
}

void TestServer::setSessionStarter(std::function<void(Session&)> starter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    starter_ = std::move(starter);
}

StalledListener::StalledListener()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 0) != 0)
        return;
    port_ = boundPort(listenFd_);
    // Fill the queue (nobody accepts) until a connect no longer completes.
    address = loopback(port_);
    // A filler that becomes writable within 300 ms has its outcome, and the next one is tried. The
    // first that does not shows that the queue is full and sets ok_; after 16 tries without that,
    // ok_ stays false.
    for (int i = 0; i < 16 && !ok_; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 300) == 0)
            ok_ = true;
    }
}

StalledListener::~StalledListener()
{
    for (int fd : fillers_)
        ::close(fd);
    if (listenFd_ != -1)
        ::close(listenFd_);
}

RefusingPort::RefusingPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    // port_ stays 0 when no socket could be bound, so a test can tell that there is no port to
    // use.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        port_ = boundPort(fd_);
}

RefusingPort::~RefusingPort()
{
    if (fd_ != -1)
        ::close(fd_);
}

} // namespace zvts
