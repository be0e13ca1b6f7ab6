/*
 * Listens on a TCP port and turns connections that servers make to this client into TCP
 * transports. The lookup thread opens the listening socket, then loops on poll and accept until a
 * stop is requested or an error ends the loop. A plain connection is handed on from that thread,
 * while a TLS one first gets an entry in setUps_ and a thread that runs its handshake and then
 * hands it on. The mutex guards that list, because the listener, the set-up threads and a stop all
 * reach into it. On the way out the listening socket is closed first, then the set-up threads are
 * joined.
 */
#include "lookup/ReverseListenerService.h"

#include <wx/log.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "payloads/Application.h"
#include "payloads/SystemError.h"

namespace {

constexpr int kBacklog = 10;
// Upper bound of one wait. A stop does not depend on it, since the wake descriptor is polled too.
constexpr int kWaitMs = 1000;

// Errors of one connection that went away between the wait and the accept:
// the listener goes on.
bool isTransientAcceptError(int error)
{
    switch (error)
    {
    // The listening socket is non-blocking, so an accept that finds its connection already gone
    // reports this instead of hanging the thread.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Guarded because two case labels of equal value do not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

ReverseListenerService::ReverseListenerService(Application* application, const wxString& name,
                                               const wxString& description, const wxString& portKey,
                                               long defaultPort, bool secure, Options options)
    : LookupService(application, name, description), portKey_(portKey), defaultPort_(defaultPort), secure_(secure),
      options_(std::move(options))
{
}

ReverseListenerService::~ReverseListenerService()
{
    // The thread's routine uses this class's members, so it must have ended before they are
    // destroyed.
    stopLookupThread();
}

void ReverseListenerService::start()
{
    startLookupThread([this] { lookupThreadRoutine(); });
}

void ReverseListenerService::stop()
{
    stopLookupThread();
}

void ReverseListenerService::onStopRequested()
{
    // The lock keeps each number valid during its shutdown: a set-up's thread must take the same
    // lock to write -1 before its transport may be closed. Shutting down without closing leaves
    // the descriptor with its owner, whose handshake then fails.
    std::lock_guard<std::mutex> lock(setUpsMutex_);
    for (const TlsSetUp& setUp : setUps_)
        if (setUp.socket != -1)
            ::shutdown(setUp.socket, SHUT_RDWR);
}

wxString ReverseListenerService::className() const
{
    return secure_ ? "SSLReverseLookupService" : "ReverseLookupService";
}

const char* ReverseListenerService::sslWord() const
{
    // Carries its own trailing space, so formats put it directly before the next word: "%sserver
    // socket" gives "SSL server socket" or "server socket".
    return secure_ ? "SSL " : "";
}

wxString ReverseListenerService::peerHostText(const std::string& numericHost)
{
    // Upper-casing comes first because getnameinfo writes hex digits in lower case, and the prefix
    // test below looks for capitals.
    wxString host = wxString::FromUTF8(numericHost.c_str()).Upper();
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    return host;
}

void ReverseListenerService::lookupThreadRoutine()
{
    // Empty when no address could be listened on; the reason is logged by then, and the thread
    // just ends.
    UniqueFd listener = setupTCPServer();
    if (!listener)
        return;
    serveSockets(std::move(listener));
}

UniqueFd ReverseListenerService::setupTCPServer()
{
    const long port = application_->readLong(portKey_, defaultPort_);
    const std::string portText = std::to_string(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_PASSIVE makes a null host mean the wildcard address, and AI_ADDRCONFIG leaves out
    // families for which this machine has no address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int ret = ::getaddrinfo(options_.bindHost.empty() ? nullptr : options_.bindHost.c_str(),
                                  port == 0 ? nullptr : portText.c_str(), &hints, &list);
    if (ret != 0)
    {
        wxLogMessage("Error '%s' trying to getaddrinfo for %sreverse socket server", ::gai_strerror(ret), sslWord());
        wxLogError("Failed to initialize the %s due to an error: port %s: %s", className(), portText,
                   ::gai_strerror(ret));
        return UniqueFd();
    }

    const addrinfo* begin = list;
    // Entries before the first IPv6 one are skipped for good, not tried later. With no IPv6 entry
    // the walk starts at the head as usual.
    if (application_->isPreferIPv6())
    {
        for (const addrinfo* entry = list; entry; entry = entry->ai_next)
            if (entry->ai_family == AF_INET6)
            {
                begin = entry;
                break;
            }
    }

    UniqueFd listener;
    int family = AF_UNSPEC;
    char boundPort[32] = {};
    // The first failure says why: with the port taken, every entry fails
    // alike at bind.
    const char* failedStep = nullptr;
    int failure = 0;
    // Returns false so that it can end an "or" in the chain below, and reads errno before another
    // call can change it.
    const auto failed = [&](const char* step) {
        if (!failedStep)
        {
            failedStep = step;
            failure = errno;
        }
        return false;
    };
    for (const addrinfo* entry = begin; entry && !listener; entry = entry->ai_next)
    {
        // Non-blocking because a connection may vanish between poll and accept, which would
        // otherwise block the thread and delay a stop.
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
        if (!fd)
        {
            failed("socket");
            continue;
        }
        const int off = 0, on = 1;
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        // Stops at the first step that fails. IPV6_V6ONLY is turned off so that one IPv6 socket
        // also takes IPv4 peers, and both options must be set before bind to count. A getnameinfo
        // failure records no step, hence the shorter error text further down.
        const bool ok =
            (entry->ai_family == AF_INET || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 ||
             failed("setsockopt IPV6_V6ONLY")) &&
            (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ||
             failed("setsockopt SO_REUSEADDR")) &&
            (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0 || failed("bind")) &&
            (::listen(fd.get(), kBacklog) == 0 || failed("listen")) &&
            (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 ||
             failed("getsockname")) &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), boundLength, nullptr, 0, boundPort, sizeof boundPort,
                          NI_NUMERICSERV) == 0;
        if (!ok)
            continue;
        listener = std::move(fd);
        family = entry->ai_family;
    }
    ::freeaddrinfo(list);
    if (!listener)
    {
        if (failedStep)
            wxLogError("Failed to initialize the %s due to an error: port %s: %s error %lu (%s)", className(), portText,
                       failedStep, syserr::number(failure), syserr::text(failure));
        else
            wxLogError("Failed to initialize the %s due to an error: port %s", className(), portText);
        return UniqueFd();
    }
    wxLogMessage("%s listening on port %s %s", className(), boundPort, family == AF_INET6 ? "(IPv6 dual-stack)" : "");
    listeningPort_.store(static_cast<uint16_t>(std::atoi(boundPort)));
    return listener;
}

void ReverseListenerService::serveSockets(UniqueFd listener)
{
    // The second entry exists to end the wait; its result is not looked at, since the loop
    // condition asks for the stop itself.
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wakeDescriptor(), POLLIN, 0}};
    while (!isStopRequested())
    {
        waits[0].revents = waits[1].revents = 0;
        const int ready = ::poll(waits, 2, kWaitMs);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            wxLogError("Error selecting %sserver socket, error", sslWord());
            break;
        }
        // Error and hang-up go on to the accept as well, whose errno then decides whether the loop
        // continues.
        if (ready == 0 || !(waits[0].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;

        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // On Linux the accepted socket does not inherit O_NONBLOCK, so the transport gets a
        // blocking one.
        UniqueFd client(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!client)
        {
            const int error = errno;
            if (isTransientAcceptError(error))
                continue;
            wxLogError("Error %d for %sreverse socket accept", error, sslWord());
            break;
        }
        serveConnection(std::move(client), reinterpret_cast<const sockaddr*>(&peer), peerLength);
    }
    ::shutdown(listener.get(), SHUT_RDWR);
    // Closed before the joins, so no further peers are taken in while the last set-ups end.
    listener.reset();
    // A stop has cut the set-ups short; otherwise they end within their limit.
    joinTlsSetUps(true);
    listeningPort_.store(0);
    wxLogMessage("%s stopped", className());
}

void ReverseListenerService::serveConnection(UniqueFd client, const sockaddr* peer, socklen_t peerLength)
{
    char hostText[256] = {};
    char portText[33] = {};
    const int ret = ::getnameinfo(peer, peerLength, hostText, sizeof hostText, portText, sizeof portText,
                                  NI_NUMERICHOST | NI_NUMERICSERV);
    if (ret != 0)
    {
        // The line is written when due() yields a note, which is appended to it; the connection is
        // dropped either way.
        if (const auto note = strangerLines_.due(kPeerNameLine))
            wxLogMessage("Error '%s' getting %sbound port info%s", ::gai_strerror(ret), sslWord(), *note);
        return;
    }
    const int on = 1;
    if (::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    {
        const int error = errno;
        if (const auto note = strangerLines_.due(kNoDelayLine))
            wxLogMessage("Error %d setting TCP_NODELAY for %sclient, %s%s", error, sslWord(), syserr::text(error),
                         *note);
        return;
    }
    const int port = std::atoi(portText);
    const wxString host = peerHostText(hostText);

    // Both branches give the descriptor away: the plain transport takes it at once, the TLS path
    // once its thread has started.
    if (secure_)
        startTlsSetUp(std::move(client), host, port);
    else
        handOn(new TCPTransport(client.release(), application_, host, port, false, options_.transport), host, port);
}

void ReverseListenerService::startTlsSetUp(UniqueFd client, const wxString& host, int port)
{
    // Must come before the lock, as it takes the same non-recursive mutex.
    joinTlsSetUps(false);
    std::lock_guard<std::mutex> lock(setUpsMutex_);
    // A stop from here on shuts the socket down, which ends the set-up at
    // once; one before would not reach it.
    if (isStopRequested())
        return;
    // Entries already cut short have socket -1 and do not count, though their threads may still be
    // ending. With 64 running, the first in the list is cut, which leaves 63, and the new one
    // makes 64 again.
    size_t running = 0;
    TlsSetUp* oldest = nullptr;
    for (TlsSetUp& setUp : setUps_)
        if (!setUp.done && setUp.socket != -1)
        {
            ++running;
            oldest = oldest ? oldest : &setUp;
        }
    if (running >= kMaxTlsSetUps && oldest)
    {
        ::shutdown(oldest->socket, SHUT_RDWR);
        oldest->socket = -1; // its own thread closes it
    }
    // A std::list keeps its elements in place, so the reference the thread captures stays valid
    // while others are added, spliced out or erased.
    TlsSetUp& setUp = setUps_.emplace_back();
    setUp.socket = client.get();
    try
    {
        // The set-up's thread owns the socket from here on.
        setUp.thread = std::thread([this, &setUp, socket = client.get(), host = host.Clone(), port] {
            runTlsSetUp(setUp, socket, host, port);
        });
        // Released after the thread exists: had its creation thrown, client would still own the
        // socket.
        client.release();
    }
    catch (const std::system_error& error)
    {
        // The lock has been held since the entry was added, so the last one is still ours, and its
        // thread never started.
        setUps_.pop_back();
        if (const auto note = strangerLines_.due(kNoThreadLine))
            wxLogMessage("SSL reverse connection from %s:%d dropped: no thread for its TLS set-up (%s)%s", host, port,
                         error.what(), *note);
    }
}

void ReverseListenerService::runTlsSetUp(TlsSetUp& setUp, int socket, const wxString& host, int port)
{
    // The TLS set-up runs in the transport's constructor.
    auto* transport = new TCPTransport(socket, application_, host, port, true, options_.transport);
    {
        // Must precede handOn, which may close the socket; a later shutdown could otherwise hit a
        // reused number.
        std::lock_guard<std::mutex> lock(setUpsMutex_);
        setUp.socket = -1;
    }
    handOn(transport, host, port);
    std::lock_guard<std::mutex> lock(setUpsMutex_);
    // Set last: from here on the listener may join this thread and destroy the entry.
    setUp.done = true;
}

void ReverseListenerService::joinTlsSetUps(bool all)
{
    // Joined outside the lock: a set-up's thread takes it once more at its
    // end. Only this thread changes the list, so it can walk it unlocked.
    if (all)
    {
        for (TlsSetUp& setUp : setUps_)
            setUp.thread.join();
        // The walk above needs no lock, but clearing does, since a stop on another thread may be
        // going through the list.
        std::lock_guard<std::mutex> lock(setUpsMutex_);
        setUps_.clear();
        return;
    }
    std::list<TlsSetUp> ended;
    {
        std::lock_guard<std::mutex> lock(setUpsMutex_);
        for (auto it = setUps_.begin(); it != setUps_.end();)
        {
            // Taken before the splice, after which the iterator belongs to the other list and
            // would step through that one.
            const auto next = std::next(it);
            if (it->done)
                ended.splice(ended.end(), setUps_, it);
            it = next;
        }
    }
    for (TlsSetUp& setUp : ended)
        setUp.thread.join();
}

void ReverseListenerService::handOn(TCPTransport* transport, const wxString& host, int port)
{
    // Reached on the listener thread for plain connections and on the set-up's own thread for TLS
    // ones. A failed transport is closed and deleted here; one that passes is given away and not
    // touched again.
    if (!transport->setupOk())
    {
        // Never build a connection on a peer whose TLS set-up failed. Its
        // error and the drop are one kind of line: they go together.
        if (const auto note = strangerLines_.due(kTlsFailedLines))
        {
            wxLogMessage("%s%s", transport->setupError(), *note);
            wxLogMessage("SSL reverse connection from %s:%d dropped: its TLS set-up failed%s", host, port, *note);
        }
        transport->close();
        transport->freeSSL();
        delete transport;
        return;
    }
    postLookupStateChange(transport, host);
}
