/*
 * Runs one connection of a test server on its own thread, over a plain stream or through mbedTLS.
 * Other threads append actions to queued_ and write a byte to a wake pipe; run() moves the actions
 * to actions_, writes them in order, reads what arrived and waits in poll(). Received bytes pass
 * through reader_, and deliver() hands each complete message to the log, the state and a handler,
 * whose answers take the same queue. Progress is published by update() under stateMutex_, where
 * the wait methods block.
 */
#include "tests/testserver/Session.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/testserver/TlsServerConfig.h"

namespace zvts {

namespace {

// mbedTLS writes through this; context is the address of fd_, set in handshake(). It never blocks:
// a full socket or a signal becomes WANT_WRITE, and the caller polls and retries. MSG_NOSIGNAL
// makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
int bioSend(void* context, const unsigned char* buffer, size_t count)
{
    const int fd = *static_cast<int*>(context);
    const ssize_t sent = ::send(fd, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bioRecv(void* context, unsigned char* buffer, size_t count)
{
    const int fd = *static_cast<int*>(context);
    const ssize_t received = ::recv(fd, buffer, count, MSG_DONTWAIT);
    if (received >= 0)
        return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

} // namespace

Session::Session(Setup setup)
    : id_(setup.id), peerAddress_(std::move(setup.peerAddress)), fd_(setup.fd), tlsConfig_(setup.tls),
      silent_(setup.silent), handshakeTimeout_(setup.handshakeTimeout), log_(setup.log),
      keepMessages_(setup.keepMessages), handlers_(std::move(setup.handlers)),
      defaultHandler_(std::move(setup.defaultHandler))
{
    mbedtls_ssl_init(&ssl_);
    int pipeFds[2];
    // Both ends are non-blocking: a wake-up write to a full pipe fails instead of hanging the
    // caller, and the bytes already there wake the thread anyway. Without a pipe both stay -1, and
    // the timeouts of poll() bound the delay.
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0)
    {
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Session::~Session()
{
    // The thread uses ssl_ and the pipe, so it must have ended before either is released.
    stop();
    mbedtls_ssl_free(&ssl_);
    if (wakeRead_ != -1)
        ::close(wakeRead_);
    if (wakeWrite_ != -1)
        ::close(wakeWrite_);
}

void Session::start()
{
    event("session " + std::to_string(id_) + " opened");
    thread_ = std::thread(&Session::run, this);
}

void Session::stop()
{
    // Set before the wake-up, so that the woken thread finds it. The socket is closed only after
    // the join, since the thread uses it until then. Actions still queued are dropped.
    stop_.store(true);
    if (wakeWrite_ != -1)
    {
        const char byte = 0;
        (void)!::write(wakeWrite_, &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    if (fd_ != -1)
    {
        ::close(fd_);
        fd_ = -1;
    }
}

void Session::event(const std::string& line)
{
    if (log_)
        log_->addEvent(line);
}

void Session::update(const std::function<void(State&)>& change)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        change(state_);
    }
    stateChanged_.notify_all();
}

Session::State Session::state() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

// The condition is checked at the start and after each update(), with stateMutex_ held, so it must
// not call state() or received(), which lock the same mutex.
bool Session::waitFor(const std::function<bool(const State&)>& condition, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [&] { return condition(state_); });
}

bool Session::waitForMessages(size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor([count](const State& s) { return s.received.size() >= count; }, timeout);
}

// A failure or the end of the thread also ends the wait, so neither costs the full timeout; the
// second look tells success from those. A plain session never sets handshakeDone and gets false.
bool Session::waitForHandshake(std::chrono::milliseconds timeout) const
{
    return waitFor([](const State& s) { return s.handshakeDone || !s.handshakeError.empty() || s.finished; },
                   timeout) &&
           state().handshakeDone;
}

std::vector<Message> Session::received() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_.received;
}

void Session::setHandler(uint8_t type, Handler handler)
{
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_[type] = std::move(handler);
}

void Session::setDefaultHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlersMutex_);
    defaultHandler_ = std::move(handler);
}

void Session::queue(Action action)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queued_.push_back(std::move(action));
    }
    // A handler's answer needs no wake-up: the session thread writes what
    // was queued before it waits again.
    if (std::this_thread::get_id() == sessionThread_.load())
        return;
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
}

void Session::send(const Message& message, Compression compression)
{
    sendRaw(encodeFrame(message, compression));
}

void Session::sendRaw(Bytes bytes)
{
    Action action;
    action.kind = Action::Data;
    action.bytes = std::move(bytes);
    // Counted before queueing: otherwise the session thread could subtract first, and for 10 bytes
    // the unsigned counter would briefly wrap to 2^64 - 10.
    unsent_.fetch_add(action.bytes.size());
    queue(std::move(action));
}

void Session::closeNotify()
{
    Action action;
    action.kind = Action::CloseNotify;
    queue(std::move(action));
}

void Session::finish()
{
    Action action;
    action.kind = Action::Fin;
    queue(std::move(action));
}

void Session::reset()
{
    Action action;
    action.kind = Action::Reset;
    queue(std::move(action));
}

void Session::pauseReading(bool paused)
{
    readingPaused_.store(paused);
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
}

bool Session::handshake()
{
    int ret = mbedtls_ssl_setup(&ssl_, tlsConfig_->get());
    if (ret == 0)
    {
        mbedtls_ssl_set_bio(&ssl_, &fd_, bioSend, bioRecv, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout_;
        for (;;)
        {
            ret = mbedtls_ssl_handshake(&ssl_);
            if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
                break;
            // Checked before each wait of at most 50 ms, so a stop or the deadline is noticed
            // about that soon. Both are reported as a timeout.
            if (stop_.load() || std::chrono::steady_clock::now() >= deadline)
            {
                ret = MBEDTLS_ERR_SSL_TIMEOUT;
                break;
            }
            pollfd fds[2] = {{fd_, static_cast<short>(ret == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0},
                             {wakeRead_, POLLIN, 0}};
            ::poll(fds, 2, 50);
        }
    }
    if (ret != 0)
    {
        const std::string error = tlsError(ret);
        event("session " + std::to_string(id_) + " handshake failed: " + error);
        update([&](State& s) { s.handshakeError = error; });
        return false;
    }
    sslReady_ = true;
    std::string subject;
    // The flags are only recorded here; whether a bad client certificate fails the handshake
    // depends on the authentication mode in the configuration.
    uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
    if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_))
    {
        char name[256] = {};
        if (mbedtls_x509_dn_gets(name, sizeof name, &peer->subject) > 0)
            subject = name;
    }
    event("session " + std::to_string(id_) + " handshake done" + (subject.empty() ? "" : ", peer " + subject));
    update([&](State& s) {
        s.handshakeDone = true;
        s.peerSubject = subject;
        s.peerVerifyFlags = flags;
    });
    return true;
}

// Returns the bytes taken, possibly fewer than count, or a negative value. On a plain socket that
// is WANT_WRITE or -errno, which can't be confused: errno values are small, while WANT_WRITE is
// -0x6880.
int Session::rawSend(const uint8_t* bytes, size_t count)
{
    if (sslReady_)
        return mbedtls_ssl_write(&ssl_, bytes, count);
    const ssize_t sent = ::send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
        return static_cast<int>(sent);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                        : -errno;
}

// An action leaves the queue only when it is complete, so an early return on a full socket keeps
// the order and the next call resumes there. True means the socket is still open, not that
// everything was written.
bool Session::flushActions()
{
    while (!actions_.empty())
    {
        Action& action = actions_.front();
        switch (action.kind)
        {
        case Action::Data:
            while (action.offset < action.bytes.size())
            {
                // If 16384 of 40000 bytes are taken, offset becomes 16384 and the next call passes
                // the remaining 23616. After a WANT result offset is unchanged, so the retry has
                // the same pointer and length, as mbedtls_ssl_write() requires.
                const int n = rawSend(action.bytes.data() + action.offset, action.bytes.size() - action.offset);
                if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ)
                    return true;
                if (n < 0)
                {
                    const std::string error = sslReady_ ? tlsError(n) : std::strerror(-n);
                    event("session " + std::to_string(id_) + " write failed: " + error);
                    update([&](State& s) { s.writeError = error; });
                    actions_.clear();
                    return true;
                }
                action.offset += static_cast<size_t>(n);
                unsent_.fetch_sub(static_cast<uint64_t>(n));
                sent_.fetch_add(static_cast<uint64_t>(n));
            }
            break;
        case Action::CloseNotify:
            if (sslReady_)
            {
                const int ret = mbedtls_ssl_close_notify(&ssl_);
                if (ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_WANT_READ)
                    return true;
            }
            break;
        // Only the sending side closes, so the peer can still be read. Under TLS this sends no
        // close notification; closeNotify() has to be queued before it for that.
        case Action::Fin:
            ::shutdown(fd_, SHUT_WR);
            break;
        case Action::Reset:
        {
            // Lingering for zero seconds makes close() discard unsent data and send a reset
            // instead of a FIN. Setting fd_ to -1 keeps stop() from closing a number that another
            // descriptor may have by then.
            const linger abortive{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(fd_);
            fd_ = -1;
            actions_.clear();
            event("session " + std::to_string(id_) + " reset");
            return false;
        }
        }
        actions_.pop_front();
    }
    return true;
}

// After false, run() never reads again, though it can still write. True means that nothing more is
// there for now or that the pass limit was reached, which on a plain socket is at most 16 x 65536
// = 1048576 bytes.
bool Session::readAvailable()
{
    uint8_t buffer[65536];
    bool open = true;
    // A bounded pass, so that a peer that never stops sending does not
    // starve what this side has to write.
    for (int pass = 0; pass < 16; ++pass)
    {
        int n;
        if (sslReady_)
        {
            n = mbedtls_ssl_read(&ssl_, buffer, sizeof buffer);
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
                break;
            if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            {
                event("session " + std::to_string(id_) + " close notification received");
                update([](State& s) {
                    s.closeNotifyReceived = true;
                    s.peerClosed = true;
                });
                open = false;
                break;
            }
            if (n <= 0)
            {
                const bool wasReset = n == MBEDTLS_ERR_NET_CONN_RESET;
                event("session " + std::to_string(id_) + " peer closed" + (n < 0 ? ": " + tlsError(n) : ""));
                update([wasReset](State& s) {
                    s.peerClosed = true;
                    s.peerReset = wasReset;
                });
                open = false;
                break;
            }
        }
        else
        {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                // errno is read before event(), whose calls could change it.
                const bool wasReset = got < 0 && errno == ECONNRESET;
                event("session " + std::to_string(id_) + " peer closed");
                update([wasReset](State& s) {
                    s.peerClosed = true;
                    s.peerReset = wasReset;
                });
                open = false;
                break;
            }
            n = static_cast<int>(got);
        }
        reader_.feed(buffer, static_cast<size_t>(n));
        deliver();
        if (!reader_.error().empty())
            return false;
    }
    deliver();
    return open && reader_.error().empty();
}

void Session::deliver()
{
    for (;;)
    {
        Message message;
        const FrameReader::Result result = reader_.next(&message);
        if (result == FrameReader::Result::NeedMore)
            return;
        if (result == FrameReader::Result::Error)
        {
            if (state().frameError.empty())
            {
                event("session " + std::to_string(id_) + " frame error: " + reader_.error());
                update([this](State& s) { s.frameError = reader_.error(); });
            }
            return;
        }
        if (keepMessages_)
        {
            // Logged before the state changes, so a test woken by waitForMessages() finds the
            // message in the log. The handler may not have run by then.
            if (log_)
                log_->addMessage(id_, message);
            update([&](State& s) { s.received.push_back(message); });
        }
        // The handler is copied and called without the lock, so it may itself call setHandler() or
        // setDefaultHandler(). A type without an entry goes to the default handler, if there is
        // one.
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(handlersMutex_);
            auto it = handlers_.find(message.type);
            handler = it != handlers_.end() ? it->second : defaultHandler_;
        }
        if (handler)
            handler(*this, message);
    }
}

// The loop ends only through stop_: after the peer closes or a reset the thread idles, so a closed
// connection does not set finished. A silent session skips the handshake, reading and writing, and
// what is queued for it stays unsent.
void Session::run()
{
    if (tlsConfig_ && !silent_ && !handshake())
    {
        ::shutdown(fd_, SHUT_RDWR);
        update([](State& s) { s.finished = true; });
        return;
    }
    sessionThread_.store(std::this_thread::get_id());
    bool readOpen = !silent_;
    bool socketOpen = true;
    // New actions go behind one left half written, which keeps the order. The lock is held only
    // for the moves, so a caller of queue() never waits for a socket write.
    auto takeQueued = [this] {
        std::lock_guard<std::mutex> lock(queueMutex_);
        while (!queued_.empty())
        {
            actions_.push_back(std::move(queued_.front()));
            queued_.pop_front();
        }
    };
    while (!stop_.load())
    {
        takeQueued();
        if (socketOpen && !silent_)
            socketOpen = flushActions();
        const bool reading = socketOpen && readOpen && !readingPaused_.load();
        if (reading)
        {
            readOpen = readAvailable();
            // The handlers' answers leave before the wait.
            takeQueued();
            if (socketOpen && !silent_)
                socketOpen = flushActions();
        }

        short events = 0;
        if (reading && readOpen)
            events |= POLLIN;
        if (socketOpen && !actions_.empty())
            events |= POLLOUT;
        // poll() skips a descriptor of -1, so after a reset only the pipe can end the wait early.
        pollfd fds[2] = {{socketOpen ? fd_ : -1, events, 0}, {wakeRead_, POLLIN, 0}};
        // Records the TLS library already holds do not show on the socket.
        const bool pending = reading && readOpen && sslReady_ && mbedtls_ssl_check_pending(&ssl_);
        ::poll(fds, 2, pending ? 0 : 100);
        if (fds[1].revents & POLLIN)
        {
            char drain[64];
            // Wake-ups carry no data, so many count as one; bytes left here would end the next
            // poll() at once.
            while (::read(wakeRead_, drain, sizeof drain) > 0)
            {
            }
        }
    }
    update([](State& s) { s.finished = true; });
}

} // namespace zvts
