/*
 * Connects, reads, writes and shuts down one TCP connection, with or without TLS. A plain
 * connection keeps its descriptor in socket_; an outgoing TLS connection leaves it in the
 * TlsChannel, and an accepted TLS socket is known to both. Plain reads and writes go straight to
 * the socket, while the TLS ones are refused until tlsReady_ is set at the end of a handshake.
 * close() may run beside a connect: closing_ and stateMutex_ make sure that one of the two notices
 * the other. A key password, if needed while credentials load, is fetched from the main thread
 * through a pooled mutex and condition.
 */
#include "connection/TCPTransport.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <mbedtls/platform_util.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "connection/ClientCertificate.h"
#include "connection/TlsChannel.h"
#include "connection/TlsCredentials.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/GetPasswordPayload.h"
#include "payloads/SystemError.h"
#include "payloads/Translation.h"
#include "payloads/UniqueFd.h"

namespace {

// Reads the flags first so that only O_NONBLOCK changes and the descriptor's other status flags
// survive.
bool setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Turns off Nagle's algorithm, so that a small write is not held back until earlier data is
// acknowledged. Callers that want data gathered say so with MSG_MORE.
bool setNoDelay(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

} // namespace

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure)
    : TCPTransport(socket, application, host, port, secure, Options())
{
}

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
                           Options options)
    : Transport(application, host, port, secure), options_(std::move(options)), socket_(socket)
{
    // Reads ask the kernel for the whole count, except on a 5.1 system. The
    // release is read from uname(2) (the library's own query runs a shell).
    int major = 0, minor = 0;
    utsname system{};
    if (::uname(&system) == 0)
        std::sscanf(system.release, "%d.%d", &major, &minor);
    // With MSG_WAITALL one recv() normally fills the whole count; without it a caller must expect
    // short reads. "5.1.21" parses as 5 and 1 and gets 0, "5.10.3" as 5 and 10 and gets the flag.
    // If uname() fails, both numbers stay 0 and the flag is used.
    recvFlags_ = (major == 5 && minor == 1) ? 0 : MSG_WAITALL;
    if (secure_ && socket != -1)
        setupPassedInSecureSocket();
}

TCPTransport::~TCPTransport()
{
    // The TLS state goes before the descriptor it works on. For an outgoing TLS connection socket_
    // is -1 here, since the channel held the descriptor.
    freeSSL();
    UniqueFd(socket_.exchange(-1)).reset();
}

wxString TCPTransport::connect()
{
    return secure_ ? connectSSL() : connectNormal();
}

namespace {

// The name to look up for a host as the server list holds it: an IPv6
// address written in square brackets ("[::1]", so that a port can follow)
// is looked up without them.
std::string lookupName(const wxString& host)
{
    std::string name(host.utf8_str());
    // The length test comes first because front() and back() need a non-empty string.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name;
}

} // namespace

int TCPTransport::resolveWithFallback(const std::string& host, const std::string& port, const addrinfo& hints,
                                      std::vector<ResolvedAddress>* out) const
{
    // Both lookups use the same port and hints, through the injected resolver if there is one.
    auto resolve = [&](const std::string& name, std::vector<ResolvedAddress>* into) {
        return options_.resolver ? options_.resolver(name, port, hints, into)
                                 : resolveWithGetaddrinfo(name, port, hints, into);
    };
    const int ret = resolve(host, out);
    if (options_.fallbackHost.empty())
        return ret;
    std::vector<ResolvedAddress> more;
    // A failed or empty fallback lookup leaves the host's own result standing. If the host fails
    // but the fallback gives one address, the result is 0 and that address is the list; if both
    // answer, the host's addresses stay in front and are tried first.
    if (resolve(std::string(options_.fallbackHost.utf8_str()), &more) != 0 || more.empty())
        return ret;
    out->insert(out->end(), more.begin(), more.end());
    return 0;
}

bool TCPTransport::isMacAddress() const
{
    if (host_.length() != 17)
        return false;
    // Six pairs of digits and five colons make 17 characters, with the colons at these positions.
    // Only the length and the colons decide; the digits are not looked at.
    for (size_t at : {2, 5, 8, 11, 14})
        if (host_[at] != ':')
            return false;
    return true;
}

wxString TCPTransport::connectNormal()
{
    const std::string portText = std::to_string(port_);
    std::vector<ResolvedAddress> addresses;
    wxString resolverError;
    if (isMacAddress())
    {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        resolverError = "MAC error";
    }
    else
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // The port is already a number, so no service name is looked up. AI_ADDRCONFIG leaves out
        // address families for which this machine has no address configured.
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        const int ret = resolveWithFallback(lookupName(host_), portText, hints, &addresses);
        if (ret != 0)
            resolverError = wxString::FromUTF8(::gai_strerror(ret));
    }
    if (!resolverError.empty())
    {
        // The text is logged later; a "%" of the host (an IPv6 zone) must
        // not read as a format.
        wxString host = host_;
        host.Replace("%", "%%");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", resolverError, host, portText);
    }

    // Why the last address tried could not be reached, for the failure's
    // text: refused, no answer, no route.
    int lastError = 0;
    // Tries the addresses in order and keeps the first that connects. Each attempt has a socket of
    // its own, which UniqueFd closes on every way out except release().
    for (const ResolvedAddress& address : addresses)
    {
        if (closing_.load())
            break;
        // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
        UniqueFd fd(::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol));
        if (!fd)
        {
            const int error = errno;
            if (error == ENFILE || error == EMFILE)
                wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", error);
            else if (error == ENOBUFS || error == ENOMEM)
                wxLogMessage("No memory is available when creating stock in TCP transport, error %d", error);
            lastError = error;
            continue;
        }
        int error = 0;
        // The socket is non-blocking during the connect, so that the wait ends after
        // connectTimeout instead of the kernel's much longer limit. The fallback to EINVAL keeps a
        // failure from being recorded as 0, which would count as success.
        if (!setNoDelay(fd.get()) || !setBlocking(fd.get(), false))
            error = errno ? errno : EINVAL;
        else if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
            error = errno == EINPROGRESS ? waitForConnect(fd.get(), options_.connectTimeout) : errno;
        // Later reads and writes expect a blocking socket; those that must not wait ask for it per
        // call with MSG_DONTWAIT.
        if (error == 0 && !setBlocking(fd.get(), true))
            error = errno ? errno : EINVAL;
        if (error != 0)
        {
            lastError = error;
            continue;
        }

        // The check and the store happen under the lock close() takes to set closing_. Either
        // close() came first and the socket is dropped here, or it comes later and finds the
        // published socket to shut down.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (closing_.load())
            break;
        socket_.store(fd.release());
        return wxString();
    }
    // No reason is given when there was no address to try or the attempt was cut short by close().
    if (lastError == 0 || closing_.load())
        return wxString::Format("Could not connect to %s:%d", host_, port_);
    if (lastError == ETIMEDOUT)
    {
        const long long ms = options_.connectTimeout.count();
        // Whole seconds are written as such: 7000 gives "7 s", 1500 gives "1500 ms".
        return wxString::Format("Could not connect to %s:%d: no answer within %s", host_, port_,
                                ms % 1000 == 0 ? wxString::Format("%lld s", ms / 1000)
                                               : wxString::Format("%lld ms", ms));
    }
    return wxString::Format("Could not connect to %s:%d: error %d (%s)", host_, port_, lastError,
                            syserr::text(lastError));
}

int TCPTransport::recv(void* buffer, size_t count)
{
    return recvWithFlags(buffer, count, recvFlags_);
}

int TCPTransport::recvSome(void* buffer, size_t count)
{
    // Without MSG_WAITALL the call returns as soon as some data is there, up to the count.
    return secure_ ? sslRead(buffer, count) : recvWithFlags(buffer, count, 0);
}

int TCPTransport::recvNow(void* buffer, size_t count)
{
    if (!secure_)
        return recvWithFlags(buffer, count, MSG_DONTWAIT);
    // The plain pointer holds no reference, so freeSSL() must not run while a thread is still
    // reading or writing here. The same goes for sslRead() and sslWrite().
    TlsChannel* channel = tls_.get();
    if (!channel || !tlsReady_.load())
    {
        // Sets errno so that a caller sees the same kind of failure as from a socket that is not
        // connected.
        errno = ENOTCONN;
        return -1;
    }
    return channel->readNow(buffer, count, {closing_, lastSSLError_, true});
}

int TCPTransport::recvWithFlags(void* buffer, size_t count, int flags)
{
    // Only ENOBUFS is retried. Sixteen calls with fifteen pauses of 333 ms give up after about 5
    // seconds; any other error, a timeout or an interrupt included, goes to the caller at once
    // with errno intact.
    constexpr int kCalls = 16;
    for (int call = 1;; ++call)
    {
        const ssize_t result = ::recv(socket_.load(), buffer, count, flags);
        if (result >= 0 || errno != ENOBUFS || call == kCalls)
            return static_cast<int>(result);
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
    }
}

int TCPTransport::send(const void* buffer, size_t count, bool more)
{
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that could
    // end the process. MSG_MORE tells the kernel that more follows, so it may hold back a partial
    // segment. The result may be less than the count.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return static_cast<int>(::send(socket_.load(), buffer, count, flags));
}

int TCPTransport::sendv(const struct iovec* parts, int count, bool more, bool wait)
{
    struct msghdr message = {};
    // msghdr has no const variant; sendmsg() does not change the parts.
    message.msg_iov = const_cast<struct iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    // With `wait` false a full send buffer gives EAGAIN at once, for this call only; the socket
    // itself stays blocking.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0) | (wait ? 0 : MSG_DONTWAIT);
    return static_cast<int>(::sendmsg(socket_.load(), &message, flags));
}

// The descriptor to shut down or query, wherever it is held. Callers hold stateMutex_, as tls_ may
// be replaced or released meanwhile.
int TCPTransport::ioSocket() const
{
    const int fd = socket_.load();
    if (fd != -1 || !tls_)
        return fd;
    return tls_->fd();
}

void TCPTransport::close()
{
    std::shared_ptr<TlsChannel> channel;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        closing_.store(true);
        channel = tls_;
    }
    // Sent without the lock, since it may take up to closeNotifyLimit and would hold up everyone
    // else who needs the mutex. The copied pointer keeps the channel alive even if freeSSL() runs
    // now. It has to precede the shutdown, after which nothing can be sent.
    if (secure_ && channel && tlsReady_.load())
        channel->closeNotify(options_.closeNotifyLimit);

    std::lock_guard<std::mutex> lock(stateMutex_);
    // Looked up again under the lock, because the state may have been released since. A shutdown,
    // unlike a close, keeps the descriptor number from being reused under a thread still blocked
    // on it.
    const int fd = ioSocket();
    if (fd != -1)
        ::shutdown(fd, SHUT_RDWR);
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    if (!(connectionState() & ConnectionStatus::Started))
        return ENOTCONN;
    std::lock_guard<std::mutex> lock(stateMutex_);
    return ::getpeername(ioSocket(), address, length);
}

// ---- TLS ----

namespace {

// The mutex and condition a password request waits on. The answering
// thread may notify after releasing the mutex, when the asker has already
// seen its answer and returned; so these are never freed, only reused (a
// late notification on a reused pair just wakes a waiter that checks its
// own flag and waits on).
struct Rendezvous
{
    std::mutex mutex;
    std::condition_variable condition;
    // The answer's slots live here too, so a late answer (after the asker
    // gave up waiting) writes into memory that still exists.
    bool done = false;
    wxString answer;
};

// How long a TLS set-up waits for the main thread to answer a key-password
// request. The console answers at once; the bound only matters when the
// main thread is itself waiting for the asking thread (a listener being
// stopped), where waiting on would never end.
constexpr std::chrono::seconds kPasswordAnswerWait{10};

// all_ owns every pair for good, while free_ only points at those not in use. A pair that is taken
// and not given back therefore stays valid memory, but is not handed out again.
class RendezvousPool
{
public:
    static RendezvousPool& instance()
    {
        static auto* pool = new RendezvousPool; // lives until the process ends
        return *pool;
    }

    Rendezvous* take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty())
        {
            // Held by pointer, so growing the vector does not move a pair whose address someone
            // else has.
            all_.push_back(std::make_unique<Rendezvous>());
            return all_.back().get();
        }
        Rendezvous* rendezvous = free_.back();
        free_.pop_back();
        return rendezvous;
    }

    void give(Rendezvous* rendezvous)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(rendezvous);
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Rendezvous>> all_;
    std::vector<Rendezvous*> free_;
};

} // namespace

// Posts a request holding pointers to a pooled pair's slots, then sleeps until the answer sets
// `done` or the wait runs out. The buffer is cleared first, so every way that yields no usable
// password leaves an empty one.
void TCPTransport::requestCertificatePassword(char* buffer)
{
    std::memset(buffer, 0, clientcert::kPasswordBufferSize);
    // The main thread answers the request: waiting there would never end.
    if (wxThread::IsMain())
        return;
    Rendezvous* rendezvous = RendezvousPool::instance().take();
    {
        // A reused pair still carries the last round's `done`, which would end the wait at once
        // with an empty answer.
        std::lock_guard<std::mutex> lock(rendezvous->mutex);
        rendezvous->done = false;
        rendezvous->answer.clear();
    }

    GetPasswordPayload request;
    request.prompt = translate("GET_SSL_PASSWORD");
    request.mutex = &rendezvous->mutex;
    request.condition = &rendezvous->condition;
    request.done = &rendezvous->done;
    request.password = &rendezvous->answer;
    wxString answer;
    bool reusable = true;
    if (bus::postPayload(EventId::SynchronousGetPassword, request))
    {
        std::unique_lock<std::mutex> lock(rendezvous->mutex);
        // The flag is tested under the mutex, so an answer given before the wait starts is not
        // missed and a stray wake-up does not end it.
        if (rendezvous->condition.wait_for(lock, kPasswordAnswerWait, [rendezvous] { return rendezvous->done; }))
        {
            answer = rendezvous->answer;
            rendezvous->answer.clear();
        }
        else
        {
            // The answer may still come: its slots are never reused.
            reusable = false;
            wxLogWarning("No answer to the key password request within %d sec, going on without a password",
                         static_cast<int>(kPasswordAnswerWait.count()));
        }
    }
    if (reusable)
        RendezvousPool::instance().give(rendezvous);

    std::string bytes(answer.utf8_str());
    // Strictly less, so that at least one of the zeros set above remains as the terminator: 63
    // bytes fit a 64-byte buffer. A longer password is dropped whole, not cut.
    if (bytes.size() < clientcert::kPasswordBufferSize)
        std::memcpy(buffer, bytes.data(), bytes.size());
    // A plain memset() of a string about to be destroyed may be optimised away; this call is not.
    mbedtls_platform_zeroize(&bytes[0], bytes.size());
}

wxString TCPTransport::initSSL(bool* ok)
{
    *ok = false;
    auto channel = std::make_shared<TlsChannel>();
    {
        // The channel is published before it is usable, so that close() can find its descriptor
        // during the connect. tlsReady_ stays false until the handshake is done, which keeps reads
        // and writes out.
        std::lock_guard<std::mutex> lock(stateMutex_);
        tls_ = channel;
        tlsReady_.store(false);
    }
    const wxString failure = loadTlsCredentials(
        application_, *channel,
        [this](const wxString& setting, wxString* path) { return clientcert::selectPath(setting, host_, port_, path); },
        &TCPTransport::requestCertificatePassword, wxString::Format("to %s:%d", host_, port_), &withClientCertificate_);
    if (!failure.empty())
        return failure;
    *ok = true;
    return wxString();
}

wxString TCPTransport::connectSSL()
{
    bool ok = false;
    const wxString initError = initSSL(&ok);
    if (!ok)
        return initError;
    // A reference of its own keeps the channel alive through the whole connect, even if tls_ is
    // released meanwhile.
    std::shared_ptr<TlsChannel> channel;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        channel = tls_;
    }
    auto failure = [this](const char* what, int code) {
        return wxString::Format("Error -0x%04x %s %s:%d, %s", tlsErrorMagnitude(code), what, host_, port_,
                                tlsErrorText(code));
    };

    int ret = channel->seed();
    if (ret != 0)
        return failure("calling ssl entropy seed when connect to", ret);
    // The certificate must name the address actually reached: the host, or
    // the fallback when only that answered.
    std::string host = lookupName(host_);
    const std::string portText = std::to_string(port_);
    ret = connectWithTimeout(channel->net().get(), host.c_str(), portText.c_str(), MBEDTLS_NET_PROTO_TCP,
                             options_.connectTimeout, options_.resolver);
    if (ret != 0 && !options_.fallbackHost.empty() && !closing_.load())
    {
        host = options_.fallbackHost.utf8_str();
        ret = connectWithTimeout(channel->net().get(), host.c_str(), portText.c_str(), MBEDTLS_NET_PROTO_TCP,
                                 options_.connectTimeout, options_.resolver);
    }
    if (ret != 0)
        return failure("calling ssl net connect to", ret);
    // The frame layer batches its writes itself.
    setNoDelay(channel->net().get()->fd);
    {
        // The same pact with close() as in connectNormal(): after this block the channel has its
        // descriptor attached where close() looks for it, or the connect has given up.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (closing_.load())
            return wxString::Format("Could not connect to %s:%d", host_, port_);
        if (!channel->attach(channel->net().get()->fd))
            return failure("setting ssl blocking when connect to", -1);
    }
    ret = channel->configure(withClientCertificate_);
    if (ret != 0)
        return failure("setting ssl config defaults when connecting to", ret);
    ret = channel->setup(host.c_str());
    if (ret != 0)
        return failure("calling ssl setup when connecting to", ret);
    ret = channel->handshake(options_.tlsReadTimeout);
    if (ret != 0)
        return failure("during SSL handshake when connecting to", ret);
    // Set last, since from here on other threads may read and write through the channel.
    tlsReady_.store(true);
    return wxString();
}

void TCPTransport::setupPassedInSecureSocket()
{
    // Starts as failed, so each early return below leaves setupOk() false; only the last line
    // turns it true.
    setupOk_ = false;
    bool ok = false;
    setupError_ = initSSL(&ok);
    if (!ok)
        return;
    std::shared_ptr<TlsChannel> channel = tls_;
    auto fail = [this](const char* what, int code) {
        setupError_ = wxString::Format("Reverse SSL Error -0x%04x %s %s:%d, %s", tlsErrorMagnitude(code), what, host_,
                                       port_, tlsErrorText(code));
    };

    int ret = channel->seed();
    if (ret != 0)
        return fail("calling ssl entropy seed when connect to", ret);
    // The channel works on the accepted socket while socket_ keeps it too, for the destructor to
    // close.
    if (!channel->attach(socket_.load()))
        return fail("setting ssl blocking when connect to", -1);
    ret = channel->configure(withClientCertificate_);
    if (ret != 0)
        return fail("setting ssl config defaults when connecting to", ret);
    // No host name of our own choosing: the chain alone is verified.
    ret = channel->setup(nullptr);
    if (ret != 0)
        return fail("calling ssl setup when connecting to", ret);
    // Two limits apply: with the defaults, a peer sending a byte every 4 s stays inside each 5 s
    // wait, but is cut off at 10 s.
    ret = channel->handshake(options_.tlsReadTimeout, options_.acceptedTlsLimit);
    if (ret != 0)
        return fail("during SSL handshake when connecting to", ret);
    tlsReady_.store(true);
    setupOk_ = true;
}

int TCPTransport::sslRead(void* buffer, size_t count)
{
    TlsChannel* channel = tls_.get();
    if (!channel || !tlsReady_.load())
    {
        errno = ENOTCONN;
        return -1;
    }
    return channel->readRetrying(buffer, count, {closing_, lastSSLError_, true});
}

int TCPTransport::sslWrite(const void* buffer, size_t count)
{
    TlsChannel* channel = tls_.get();
    if (!channel || !tlsReady_.load())
    {
        errno = ENOTCONN;
        return -1;
    }
    return channel->writeRetrying(buffer, count, {closing_, lastSSLError_, true});
}

wxString TCPTransport::getPeerCertificateInfo()
{
    if (!secure_)
        return wxString();
    // Held while the text is built, so that freeSSL() cannot take the channel away. Before the
    // handshake has finished the answer is empty.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!tls_ || !tlsReady_.load())
        return wxString();
    return tls_->peerCertificateInfo();
}

void TCPTransport::freeSSL()
{
    std::shared_ptr<TlsChannel> channel;
    {
        // The swap leaves tls_ null, so a second call, such as the destructor's after an explicit
        // one, finds nothing to release.
        std::lock_guard<std::mutex> lock(stateMutex_);
        channel.swap(tls_);
        tlsReady_.store(false);
    }
    // Released here, outside the lock; a connect socket closes with it.
}
