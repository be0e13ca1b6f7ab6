#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testserver/MessageLog.h"
#include "tests/testserver/Session.h"
#include "tests/testserver/TlsServerConfig.h"
#include "tests/testserver/UdpLinkPeer.h"

namespace zvts {

struct ServerOptions
{
    bool tls = false;
    TlsServerOptions tlsOptions;
    // Accept connections but never read or write (a server that hangs).
    bool silent = false;
    std::chrono::milliseconds handshakeTimeout{10000};
    // Listen on 127.0.0.1 at a free port; off for a server that only
    // connects out (the reverse role).
    bool listen = true;
    // Listen on this port instead of a free one (0: a free one).
    uint16_t port = 0;
    // The numeric address to listen on; an IPv6 one (such as "::") also
    // takes IPv4 peers.
    std::string bindAddress = "127.0.0.1";
    // Keep every message received in the log and the session state; off
    // for long runs (benchmarks), where they would only grow.
    bool keepMessages = true;
};

// A server for tests: a listener on 127.0.0.1 (port 0; or another address)
// and/or outgoing
// connections to a listening client, plain or TLS (this side is the TLS
// server). Every connection is a Session; handlers set here are given to
// each new session, and everything received lands in log().
class TestServer
{
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return port_; }
    bool tlsOk() const;
    std::string tlsError() const;

    // The index-th session (in order of creation), waiting for it until the
    // deadline; null when it did not come.
    std::shared_ptr<Session> session(size_t index = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<std::shared_ptr<Session>> sessions() const;

    // The reverse role: connects to a client listening at host:port and
    // runs a session on it (the TLS server side when tls is set). Null when
    // the connect failed.
    std::shared_ptr<Session> connectOut(uint16_t port, const std::string& host = "127.0.0.1");

    // Runs a session on a stream socket of the caller's (the server owns it
    // from here on).
    std::shared_ptr<Session> adoptStream(int fd);

    // The rendezvous role's last step: serves a session over a reliable-UDP
    // link on `udpSocket` (owned from here on), through which the client is
    // reached at options.client. The link lives as long as the server.
    struct LinkedSession
    {
        std::shared_ptr<Session> session;
        UdpLinkPeer* link = nullptr;
    };
    LinkedSession serveLink(int udpSocket, UdpLinkPeer::Options options);
    std::vector<LinkedSession> linkedSessions() const;

    // Handlers for sessions created from now on.
    void setHandler(uint8_t type, Session::Handler handler);
    void setDefaultHandler(Session::Handler handler);
    // Runs for each new session before its thread starts.
    void setSessionStarter(std::function<void(Session&)> starter);

    MessageLog& log() { return log_; }

    // Ends the accept thread, every session and every link, waiting for
    // their threads: no handler runs after it returns. An owner whose
    // handlers use its own members calls it before those members go.
    // The destructor calls it too; a second call does nothing.
    void stop();

private:
    void acceptLoop();
    std::shared_ptr<Session> addSession(int fd);

    ServerOptions options_;
    std::unique_ptr<TlsServerConfig> tls_;
    MessageLog log_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable sessionAdded_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::unique_ptr<UdpLinkPeer>> links_;
    std::vector<LinkedSession> linked_;
    std::map<uint8_t, Session::Handler> handlers_;
    Session::Handler defaultHandler_;
    std::function<void(Session&)> starter_;
    uint64_t nextId_ = 1;
};

// A port on 127.0.0.1 whose listen queue is full: a connect to it neither
// succeeds nor fails until the connecting side gives up. For connect
// time-out tests without leaving the machine.
class StalledListener
{
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    uint16_t port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// A port on 127.0.0.1 that refuses connections (bound, not listening;
// kept bound so that nothing else takes it).
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace zvts
