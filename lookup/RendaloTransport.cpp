#include "lookup/RendaloTransport.h"

#include <wx/log.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "connection/TCPTransport.h"
#include "connection/TlsCredentials.h"
#include "payloads/Application.h"

RendaloTransport::RendaloTransport(Application* application, const wxString& host, int port, bool secure,
                                   const RendaloPath& path)
    : RendaloTransport(application, host, port, secure, path, Options())
{
}

RendaloTransport::RendaloTransport(Application* application, const wxString& host, int port, bool secure,
                                   const RendaloPath& path, Options options)
    : Transport(application, host, port, secure), options_(std::move(options)), session_(path)
{
    transportId_ = path.peerId;
}

RendaloTransport::~RendaloTransport()
{
    // The owner closes first; this only makes sure that no thread is left.
    closing_.store(true);
    session_.stop();
    freeSSL();
}

wxString RendaloTransport::connect()
{
    const wxString failure = session_.open(options_.connectTimeout, options_.startThread);
    if (!failure.empty())
        return failure;
    return secure_ ? connectRendaloSSL() : wxString();
}

void RendaloTransport::close()
{
    std::shared_ptr<TlsChannel> channel;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        closing_.store(true);
        channel = tls_;
    }
    if (secure_ && channel && tlsReady_.load())
    {
        channel->closeNotify(options_.closeNotifyLimit);
        // The notification is queued behind any write in progress, whose
        // sender takes it along if the link lets it; the close does not
        // wait for that. Sent here, it may wait for room on the link, which
        // a peer that stopped acknowledging never gives: it gets a limited
        // time, then the end of the link cuts it short.
        try
        {
            auto sent = std::async(std::launch::async, [channel] { channel->sendStaged(false); });
            if (sent.wait_for(options_.closeNotifyLimit) != std::future_status::ready)
                session_.stop();
            // (sent's destructor waits for the sender, which the stop ended.)
        }
        catch (const std::system_error&)
        {
            // No thread to send it: the link ends without the notification.
        }
    }
    // Ends a read waiting for data, a write waiting for room, a handshake
    // waiting for the server and a connect still waiting for the link.
    session_.stop();
}

int RendaloTransport::recv(void* buffer, size_t count)
{
    return session_.read(buffer, count, true);
}

int RendaloTransport::send(const void* buffer, size_t count, bool)
{
    return session_.write(buffer, count);
}

int RendaloTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    const sockaddr_storage& remote = session_.path().remoteAddress;
    if (!address || !length || *length < static_cast<socklen_t>(sizeof remote))
        return -1;
    std::memcpy(address, &remote, sizeof remote);
    *length = sizeof remote;
    return 0;
}

// ---- TLS ----

int RendaloTransport::tlsSend(const unsigned char* buffer, size_t count)
{
    const int sent = session_.write(buffer, count);
    if (sent > 0)
        return sent;
    // The library reads 0 from its output function as nothing written and
    // no error; the link is gone, which is an error here.
    return sent == 0 ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int RendaloTransport::tlsRecv(unsigned char* buffer, size_t count)
{
    const int received = session_.read(buffer, count, false);
    if (received == RendaloSession::kWouldBlock)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return received >= 0 ? received : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool RendaloTransport::tlsWait(int wantResult, std::chrono::milliseconds timeout)
{
    // Writes wait for room inside the link's own send call (tlsSend), which
    // the channel makes outside its lock.
    if (wantResult != MBEDTLS_ERR_SSL_WANT_READ)
        return true;
    return session_.waitReadable(timeout);
}

wxString RendaloTransport::connectRendaloSSL()
{
    auto channel = std::make_shared<TlsChannel>();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        tls_ = channel;
        tlsReady_.store(false);
    }
    const wxString failure = setUpTls(channel);
    if (!failure.empty())
    {
        wxLogMessage("%s", failure);
        return failure;
    }
    tlsReady_.store(true);
    return wxString();
}

wxString RendaloTransport::setUpTls(const std::shared_ptr<TlsChannel>& channel)
{
    // A server reached this way has no host and port of its own, so
    // entries tied to one server never apply.
    bool withClientCertificate = false;
    const wxString credentialsFailure =
        loadTlsCredentials(application_, *channel, &clientcert::selectPathForAnyServer,
                           &TCPTransport::requestCertificatePassword, "via Rendalo", &withClientCertificate);
    if (!credentialsFailure.empty())
        return credentialsFailure;

    auto failure = [](const char* what, int code) {
        return wxString::Format("Rendalo SSL Error -0x%04x %s when connecting, %s", tlsErrorMagnitude(code), what,
                                tlsErrorText(code));
    };
    int ret = channel->seed();
    if (ret != 0)
        return failure("calling ssl entropy seed", ret);
    ret = channel->configure(withClientCertificate);
    if (ret != 0)
        return failure("setting ssl config defaults", ret);
    // No name to check: the chain to the configured CA is what counts.
    ret = channel->setup(nullptr);
    if (ret != 0)
        return failure("calling ssl setup", ret);
    channel->attachStream(this);
    // A server that never answers must not hold the connect for ever.
    ret = channel->handshake(options_.handshakeLimit, options_.handshakeLimit);
    if (ret != 0)
        return failure("during SSL handshake", ret);
    return wxString();
}

std::shared_ptr<TlsChannel> RendaloTransport::readyChannel()
{
    std::shared_ptr<TlsChannel> channel;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        channel = tls_;
    }
    if (!channel || !tlsReady_.load())
    {
        errno = ENOTCONN;
        return nullptr;
    }
    return channel;
}

int RendaloTransport::sslRead(void* buffer, size_t count)
{
    const std::shared_ptr<TlsChannel> channel = readyChannel();
    return channel ? channel->readRetrying(buffer, count, {closing_, lastSSLError_, false}) : -1;
}

int RendaloTransport::sslWrite(const void* buffer, size_t count)
{
    const std::shared_ptr<TlsChannel> channel = readyChannel();
    return channel ? channel->writeRetrying(buffer, count, {closing_, lastSSLError_, false}) : -1;
}

wxString RendaloTransport::getPeerCertificateInfo()
{
    if (!secure_)
        return wxString();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!tls_ || !tlsReady_.load())
        return wxString();
    return tls_->peerCertificateInfo();
}

void RendaloTransport::freeSSL()
{
    std::shared_ptr<TlsChannel> channel;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        channel.swap(tls_);
        tlsReady_.store(false);
    }
}
