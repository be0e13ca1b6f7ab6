#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "connection/SocketConnect.h"
#include "connection/Transport.h"

class TlsChannel;

// A transport over a TCP socket, plain or with TLS (this client is always
// the TLS client, also on a socket that a server opened towards it).
//
// The descriptor stays open until the connection's threads are done with
// it: close() only shuts it down (which wakes blocked reads and writes);
// freeSSL() releases the TLS state, and the destructor closes the socket.
class TCPTransport : public Transport
{
public:
    // Seams for tests; the defaults are the program's.
    struct Options
    {
        Resolver resolver;                                        // null: getaddrinfo
        std::chrono::milliseconds connectTimeout{7000};           // per address
        std::chrono::milliseconds tlsReadTimeout{5000};           // per handshake wait
        // The whole TLS set-up of an accepted socket: a peer that sends a
        // byte now and then, each inside the wait above, ends here.
        std::chrono::milliseconds acceptedTlsLimit{10000};
        std::chrono::milliseconds closeNotifyLimit{2000};         // TLS close notification
        // Another address of the same server, tried after every address of
        // the host failed (the IPv4 address of a multicast DNS answer whose
        // IPv6 one was chosen). Reports keep naming the host; a TLS server's
        // certificate must name the address that answered.
        wxString fallbackHost;
    };

    // `socket` is -1 for a server still to be connected to, or an accepted
    // socket (the transport then owns it). With `secure` and an accepted
    // socket the TLS handshake runs here; see setupOk().
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure);
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
                 Options options);
    ~TCPTransport() override;

    wxString getName() const override { return "TCPTransport"; }
    bool needsConnect() const override { return socket_.load() == -1; }
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() const override { return lastSSLError_.load(); }
    int recv(void* buffer, size_t count) override;
    int sslRead(void* buffer, size_t count) override;
    int send(const void* buffer, size_t count, bool more) override;
    int sendv(const struct iovec* parts, int count, bool more, bool wait) override;
    bool canSendWithoutWaiting() const override { return !secure_; }
    int recvSome(void* buffer, size_t count) override;
    int recvNow(void* buffer, size_t count) override;
    bool readsAhead() const override { return true; }
    int sslWrite(const void* buffer, size_t count) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // For an accepted TLS socket: whether the handshake in the constructor
    // succeeded, and its error text otherwise. A listener must drop a
    // transport whose set-up failed, and logs the text: strangers can fail
    // it as often as they connect, so the listener limits those lines.
    // Always true for other transports.
    bool setupOk() const { return setupOk_; }
    const wxString& setupError() const { return setupError_; }

    // Loads the CA chain (required) and the client certificate for this
    // server (optional) into a new TLS state. Empty on success, with `ok`.
    wxString initSSL(bool* ok);
    wxString connectNormal();
    wxString connectSSL();
    void setupPassedInSecureSocket();

    // Asks the application for a client key's password over the bus and
    // waits for the answer: at most 63 bytes into the 64-byte buffer, else
    // the buffer stays empty. Never call it on the main thread.
    static void requestCertificatePassword(char* buffer);

private:
    // The addresses of `host` (as the resolver or getaddrinfo gives them),
    // then those of the fallback host. The host's resolver result, or 0
    // when the fallback gave addresses.
    int resolveWithFallback(const std::string& host, const std::string& port, const addrinfo& hints,
                            std::vector<ResolvedAddress>* out) const;
    int ioSocket() const;
    int recvWithFlags(void* buffer, size_t count, int flags);
    bool isMacAddress() const;

    Options options_;
    std::atomic<int> socket_{-1};
    std::atomic<int> lastSSLError_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> tlsReady_{false};
    int recvFlags_ = 0;
    bool withClientCertificate_ = false;
    bool setupOk_ = true;
    wxString setupError_;
    // Guards tls_ against the main thread's readers and the release, and
    // orders close() against a connect that is publishing its socket.
    mutable std::mutex stateMutex_;
    std::shared_ptr<TlsChannel> tls_;
};
