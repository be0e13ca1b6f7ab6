/*
 * Drives a TLS client session with library calls that do not block, shared by several threads.
 * Seeding and certificate loading come first, then configure, setup, a descriptor or stream, and
 * the handshake; after that, reads, writes and the close notification may overlap. The library
 * reaches the transport through bioSend and bioRecv, which run inside its calls and so under
 * mutex_. A want code travels back out to the caller, which waits with the mutex released and
 * calls again. Over a stream, bioSend only queues, and sendStaged does the sending afterwards.
 */
#include "connection/TlsChannel.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

TlsChannel::TlsChannel() = default;
TlsChannel::~TlsChannel() = default;

int TlsChannel::seed()
{
    return mbedtls_ctr_drbg_seed(drbg_.get(), mbedtls_entropy_func, entropy_.get(), nullptr, 0);
}

int TlsChannel::configure(bool withClientCertificate)
{
    mbedtls_ssl_config* config = config_.get();
    int ret = mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0)
        return ret;
    // With verification required, a server certificate that does not chain to caChain_ fails the
    // handshake. The configuration keeps pointers to the chain, key and generator, so these must
    // outlive it.
    mbedtls_ssl_conf_authmode(config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(config, mbedtls_ctr_drbg_random, drbg_.get());
    mbedtls_ssl_conf_ca_chain(config, caChain_.get(), nullptr);
    if (withClientCertificate)
        ret = mbedtls_ssl_conf_own_cert(config, clientCertChain_.get(), clientKey_.get());
    return ret;
}

int TlsChannel::setup(const char* hostname)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int ret = mbedtls_ssl_setup(ssl_.get(), config_.get());
    if (ret != 0)
        return ret;
    if (hostname)
    {
        ret = mbedtls_ssl_set_hostname(ssl_.get(), hostname);
        if (ret != 0)
            return ret;
    }
    // The library keeps this pointer and hands it back to both callbacks. There is no callback
    // with a time-out, so waiting is left to waitFor.
    mbedtls_ssl_set_bio(ssl_.get(), this, &TlsChannel::bioSend, &TlsChannel::bioRecv, nullptr);
    return 0;
}

bool TlsChannel::attach(int fd)
{
    // The existing flags are read first so that only O_NONBLOCK is added. If either call fails,
    // fd_ keeps its old value.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    fd_ = fd;
    return true;
}

int TlsChannel::bioSend(void* context, const unsigned char* buffer, size_t count)
{
    auto* self = static_cast<TlsChannel*>(context);
    if (self->stream_)
    {
        // Runs under the mutex: kept for sendStaged, never waits here.
        if (self->streamFailure_ != 0)
            return self->streamFailure_;
        // The bytes are copied because the buffer belongs to the library and may be reused once
        // this returns. Reporting all of them as sent means the library never sees a want-write
        // result over a stream.
        if (count > 0)
            self->staged_.emplace_back(buffer, buffer + count);
        return static_cast<int>(count);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    const ssize_t sent = ::send(self->fd_, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
        return static_cast<int>(sent);
    // An interrupted call moved nothing, so it is treated like a full socket buffer: the caller
    // waits and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TlsChannel::bioRecv(void* context, unsigned char* buffer, size_t count)
{
    auto* self = static_cast<TlsChannel*>(context);
    if (self->stream_)
        return self->stream_->tlsRecv(buffer, count);
    const ssize_t received = ::recv(self->fd_, buffer, count, MSG_DONTWAIT);
    if (received >= 0)
        return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TlsChannel::waitFor(int wantResult, std::chrono::milliseconds timeout) const
{
    if (stream_)
        return stream_->tlsWait(wantResult, timeout);
    pollfd entry{};
    entry.fd = fd_;
    entry.events = wantResult == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The remaining time is worked out anew on each pass, so signals that interrupt poll
        // cannot stretch the time-out. Once nothing is left, poll still looks once without
        // waiting.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // the next library call reports the failure
    }
}

int TlsChannel::sendStaged(bool wait)
{
    if (!stream_)
        return 0;
    // sendMutex_ is always taken before mutex_ and held until the queue is empty or the stream
    // fails. Since a piece leaves the queue before it is sent, a second sender could otherwise
    // overtake it and put records out of order.
    std::unique_lock<std::mutex> sending(sendMutex_, std::defer_lock);
    if (wait)
        sending.lock();
    else if (!sending.try_lock())
        return 0;
    for (;;)
    {
        std::vector<unsigned char> piece;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (streamFailure_ != 0)
            {
                staged_.clear();
                return streamFailure_;
            }
            if (staged_.empty())
                return 0;
            piece.swap(staged_.front());
            staged_.pop_front();
        }
        size_t offset = 0;
        // The stream may take part of a piece: of 1000 bytes with 600 taken, the next call starts
        // at offset 600 with 400 left.
        while (offset < piece.size())
        {
            // May wait for room on the stream; the mutex is free meanwhile.
            const int sent = stream_->tlsSend(piece.data() + offset, piece.size() - offset);
            if (sent > 0)
            {
                offset += static_cast<size_t>(sent);
                continue;
            }
            if (sent == MBEDTLS_ERR_SSL_WANT_WRITE)
            {
                stream_->tlsWait(sent, std::chrono::seconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // A result of 0 is stored as a send failure, because 0 in streamFailure_ means that
            // the stream still works. The queue is dropped, as records after a gap would be
            // useless to the peer.
            streamFailure_ = sent < 0 ? sent : MBEDTLS_ERR_NET_SEND_FAILED;
            staged_.clear();
            return streamFailure_;
        }
    }
}

int TlsChannel::handshake(std::chrono::milliseconds readTimeout, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    // The default limit stands for no limit; adding it to the current time would overflow, so no
    // deadline is calculated.
    const bool bounded = limit != std::chrono::milliseconds::max();
    const auto deadline = bounded ? Clock::now() + limit : Clock::time_point::max();
    for (;;)
    {
        int ret;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ret = mbedtls_ssl_handshake(ssl_.get());
        }
        const int sent = sendStaged();
        // Output is sent before waiting, since the server cannot answer what is still queued. A
        // stream failure replaces success or a want code, but a real handshake error is kept
        // because it says more about the cause.
        if (sent != 0 && (ret == 0 || ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE))
            return sent;
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            return ret;
        auto wait = readTimeout;
        if (bounded)
        {
            // Rounding up keeps a remainder of 0.4 ms as 1 ms rather than 0, which would count as
            // expired. With a read time-out of 5000 ms and 1200 ms left, the wait is 1200 ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return MBEDTLS_ERR_SSL_TIMEOUT;
            wait = std::min(wait, left);
        }
        if (!waitFor(ret, wait))
            return MBEDTLS_ERR_SSL_TIMEOUT;
    }
}

int TlsChannel::readOnce(void* buffer, size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mbedtls_ssl_read(ssl_.get(), static_cast<unsigned char*>(buffer), count);
}

int TlsChannel::writeOnce(const void* buffer, size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mbedtls_ssl_write(ssl_.get(), static_cast<const unsigned char*>(buffer), count);
}

// Shared loop behind the three transport calls. `call` makes one library attempt and is repeated
// with the same buffer and length, as the library requires after a want code. `reading` selects
// which results count as a time-out or the end of the stream.
template <class Call>
int TlsChannel::retrying(bool reading, const Retry& retry, Call call, bool wait)
{
    for (;;)
    {
        const int ret = call();
        // Closing is checked after the attempt and wins over its result, so even bytes just read
        // are reported as 0. A negative result, want codes included, is still stored in lastError.
        if (retry.closing.load())
        {
            if (ret < 0)
                retry.lastError.store(ret);
            return 0;
        }
        if (ret >= 0)
            return ret;
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE)
        {
            if (!wait)
            {
                errno = EAGAIN;
                return -1;
            }
            // Wait outside the library's lock; a close shuts the socket
            // down, which ends the wait at once.
            waitFor(ret, std::chrono::seconds(1));
            continue;
        }
        if (reading && retry.overSocket && ret == MBEDTLS_ERR_SSL_TIMEOUT)
            continue;
        retry.lastError.store(ret);
        // The peer's close reads as an ordinary end of stream, yet its code is already in
        // lastError, which lets the caller tell the two kinds apart.
        if (reading && (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF))
            return 0;
        const int socketFailure = reading ? MBEDTLS_ERR_NET_RECV_FAILED : MBEDTLS_ERR_NET_SEND_FAILED;
        // For the plain socket failure, errno is left alone: it still holds what send or recv set
        // in the callback.
        if (retry.overSocket && ret == MBEDTLS_ERR_NET_CONN_RESET)
            errno = ECONNRESET;
        else if (!retry.overSocket || ret != socketFailure)
            errno = EPROTO;
        return ret;
    }
}

int TlsChannel::readRetrying(void* buffer, size_t count, const Retry& retry)
{
    return retrying(true, retry, [&] { return readOnce(buffer, count); });
}

int TlsChannel::readNow(void* buffer, size_t count, const Retry& retry)
{
    return retrying(
        true, retry, [&] { return readOnce(buffer, count); }, false);
}

int TlsChannel::writeRetrying(const void* buffer, size_t count, const Retry& retry)
{
    return retrying(false, retry, [&] {
        const int ret = writeOnce(buffer, count);
        // Over a stream the record leaves here, outside the mutex.
        const int sent = sendStaged();
        // A stream failure replaces the write's own result, even when the library had already
        // accepted the bytes. Otherwise the caller would take a lost record for a sent one.
        return sent != 0 ? sent : ret;
    });
}

void TlsChannel::closeNotify(std::chrono::milliseconds limit)
{
    if (fd_ < 0 && !stream_)
        return;
    if (stream_)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mbedtls_ssl_close_notify(ssl_.get());
        return;
    }
    // One deadline covers all attempts, so a peer that lets through a little at a time cannot
    // extend the close beyond the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        int ret;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ret = mbedtls_ssl_close_notify(ssl_.get());
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFor(ret, left))
            return;
    }
}

wxString TlsChannel::peerCertificateInfo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const mbedtls_x509_crt* certificate = mbedtls_ssl_get_peer_cert(ssl_.get());
    if (!certificate)
        return wxString();
    char text[1024];
    const int ret = mbedtls_x509_crt_info(text, sizeof text, "", certificate);
    if (ret < 0)
        return wxString::Format("Error %d getting peer certificate details", ret);
    // The library's description spans several lines; replacing line breaks and tabs with spaces
    // makes it a single line.
    for (char* c = text; *c; ++c)
        if (*c == '\t' || *c == '\n' || *c == '\r')
            *c = ' ';
    wxString info = wxString::FromUTF8(text);
    // FromUTF8 yields an empty string for invalid UTF-8, so such text is taken byte by byte
    // instead of being lost.
    return info.empty() ? wxString::From8BitData(text) : info;
}

// Drops the sign because the format strings print it themselves: -29184 becomes 0x7200 and appears
// as -0x7200.
unsigned tlsErrorMagnitude(int code)
{
    return static_cast<unsigned>(code < 0 ? -code : code);
}

wxString tlsErrorText(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}
