#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "connection/TlsChannel.h"
#include "connection/Transport.h"
#include "lookup/RendaloSession.h"

// The transport of a server reached through the rendezvous service: the
// connection's byte stream over the reliable-UDP link of the rendezvous
// path (RendaloSession), with TLS on top when a CA file was configured at
// construction. This client is always the TLS client; the server's
// certificate must chain to the configured CA, and no name is compared,
// since the server is known only by the numeric address of the path.
//
// The path's socket belongs to the transport from construction on, also
// when it never connects.
class RendaloTransport : public Transport, private TlsStream
{
public:
    // Seams for tests; the defaults are the program's.
    struct Options
    {
        std::chrono::milliseconds connectTimeout{3000};    // the link's connect
        std::chrono::milliseconds handshakeLimit{10000};   // the whole TLS handshake
        std::chrono::milliseconds closeNotifyLimit{2000};  // TLS close notification
        RendaloSession::ThreadStarter startThread = &RendaloSession::startThread;
    };

    RendaloTransport(Application* application, const wxString& host, int port, bool secure, const RendaloPath& path);
    RendaloTransport(Application* application, const wxString& host, int port, bool secure, const RendaloPath& path,
                     Options options);
    ~RendaloTransport() override;

    wxString getName() const override { return "RendaloTransport"; }
    bool needsConnect() const override { return true; }
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() const override { return lastSSLError_.load(); }
    int recv(void* buffer, size_t count) override;
    int sslRead(void* buffer, size_t count) override;
    int send(const void* buffer, size_t count, bool more) override;
    int sslWrite(const void* buffer, size_t count) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // The TLS set-up over the link; empty on success, else the failure text
    // (also logged).
    wxString connectRendaloSSL();

    bool isClientMode() const { return session_.path().clientMode; }

private:
    wxString setUpTls(const std::shared_ptr<TlsChannel>& channel);
    // The channel once TLS is up; null (errno ENOTCONN) before.
    std::shared_ptr<TlsChannel> readyChannel();

    // The TLS records' way over the link.
    int tlsSend(const unsigned char* buffer, size_t count) override;
    int tlsRecv(unsigned char* buffer, size_t count) override;
    bool tlsWait(int wantResult, std::chrono::milliseconds timeout) override;

    Options options_;
    RendaloSession session_;
    std::atomic<int> lastSSLError_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> tlsReady_{false};
    // Guards tls_ against the main thread's readers and the release.
    mutable std::mutex stateMutex_;
    std::shared_ptr<TlsChannel> tls_;
};
