#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "connection/TCPTransport.h"
#include "lookup/LookupService.h"
#include "payloads/LogRateLimit.h"
#include "payloads/UniqueFd.h"

// A listener for servers that connect in (they were told this client's
// address and cannot be reached the other way). Each accepted connection
// becomes a TCP transport that already has its socket, handed to the
// connection manager like any server found. The plain and the TLS listener
// are this class with their own name, port setting and log texts; a TLS
// connection is handed on only when its TLS set-up succeeded.
//
// start and stop run on the main thread; the listener thread waits with
// poll and also wakes on a stop, and a stop during a TLS set-up cuts that
// set-up short, so a stop never waits long.
class ReverseListenerService : public LookupService
{
public:
    struct Options
    {
        // Address to listen on; empty: every local address (the program).
        std::string bindHost;
        // For the transports of accepted connections.
        TCPTransport::Options transport;
    };

    ~ReverseListenerService() override;

    // Starts the listener thread unless it runs; logs nothing itself.
    void start() override;
    // Ends the listener and joins its thread; accepted connections live on.
    void stop() override;
    // Nothing: the listener has nothing to look up again.
    void restart() override {}
    ServerOrigin serverOrigin() const override { return ServerOrigin::ConnectedIn; }

    // The port the listener is bound to once it has logged that it listens;
    // 0 while it does not listen.
    uint16_t listeningPort() const { return listeningPort_.load(); }
    bool isSecure() const { return secure_; }

    // The host text of a peer address as it is handed on: upper case, and an
    // IPv4 peer seen through a dual-stack socket ("::FFFF:a.b.c.d") as its
    // plain dotted address.
    static wxString peerHostText(const std::string& numericHost);

protected:
    ReverseListenerService(Application* application, const wxString& name, const wxString& description,
                           const wxString& portKey, long defaultPort, bool secure, Options options);

    void onStopRequested() override;

private:
    void lookupThreadRoutine();
    UniqueFd setupTCPServer();
    void serveSockets(UniqueFd listener);
    void serveConnection(UniqueFd client, const sockaddr* peer, socklen_t peerLength);
    // The texts of this listener: "" or "SSL " where the log texts differ.
    wxString className() const;
    const char* sslWord() const;

    const wxString portKey_;
    const long defaultPort_;
    const bool secure_;
    const Options options_;
    std::atomic<uint16_t> listeningPort_{0};
    // The accepted socket whose TLS set-up runs, so that a stop can cut it
    // short; -1 when none.
    std::mutex handshakeMutex_;
    int handshakeSocket_ = -1;
    // Every stranger may connect and fail its TLS set-up: the lines about
    // it at most once a second for the listener, not for each connection.
    LogRateLimit strangerLines_;
};
