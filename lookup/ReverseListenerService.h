#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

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
//
// Anyone may connect in, so a peer that stalls its TLS set-up must not hold
// up those after it: each set-up runs on a thread of its own, for at most
// the transport's accepted-set-up limit. At most kMaxTlsSetUps run at once;
// one more accepted makes the oldest give way (its socket is shut down), so
// peers that stall cannot keep a server that answers at once out.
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

    static constexpr size_t kMaxTlsSetUps = 64;

protected:
    ReverseListenerService(Application* application, const wxString& name, const wxString& description,
                           const wxString& portKey, long defaultPort, bool secure, Options options);

    void onStopRequested() override;

private:
    void lookupThreadRoutine();
    UniqueFd setupTCPServer();
    void serveSockets(UniqueFd listener);
    void serveConnection(UniqueFd client, const sockaddr* peer, socklen_t peerLength);
    struct TlsSetUp;
    // On the listener thread: starts the set-up of an accepted TLS socket,
    // after ending those that are done and, when kMaxTlsSetUps run, cutting
    // the oldest short.
    void startTlsSetUp(UniqueFd client, const wxString& host, int port);
    void runTlsSetUp(TlsSetUp& setUp, int socket, const wxString& host, int port);
    // Joins the threads whose set-up is done; with `all`, every one, waiting
    // for those that still run (a stop has shut their sockets down).
    void joinTlsSetUps(bool all);
    // Hands the transport on, or drops it with its lines when its set-up
    // failed.
    void handOn(TCPTransport* transport, const wxString& host, int port);
    // The texts of this listener: "" or "SSL " where the log texts differ.
    wxString className() const;
    const char* sslWord() const;

    const wxString portKey_;
    const long defaultPort_;
    const bool secure_;
    const Options options_;
    std::atomic<uint16_t> listeningPort_{0};
    // The TLS set-ups started and not yet joined, oldest first. Only the
    // listener thread adds, removes and joins them; a set-up's own thread
    // changes its socket and done under the mutex. Its socket is -1 once
    // the transport may close it (or once it was cut short), so a shutdown
    // never reaches a number the system has given to another socket since.
    struct TlsSetUp
    {
        std::thread thread;
        int socket = -1;
        bool done = false;
    };
    std::mutex setUpsMutex_;
    std::list<TlsSetUp> setUps_;
    // Every stranger may connect and fail its TLS set-up, or go away before
    // it is served: the lines about it at most once a second for the
    // listener, not for each connection. (What its connection writes once
    // handed on is limited by the connection manager's StrangerLines.)
    enum StrangerLine : uint64_t
    {
        kTlsFailedLines,
        kNoThreadLine,
        kPeerNameLine,
        kNoDelayLine,
    };
    LogRateLimit strangerLines_;
};
