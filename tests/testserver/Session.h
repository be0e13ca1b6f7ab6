#pragma once

#include <mbedtls/ssl.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testserver/MessageLog.h"
#include "tests/testserver/WireCodec.h"

namespace zvts {

class TlsServerConfig;

// One peer of a test server: an accepted socket, or one the server opened
// towards a listening client (the reverse role). With TLS the server side
// of the handshake runs first. One thread per session reads frames, logs
// every message, runs the handlers and writes what was queued, in order.
class Session
{
public:
    using Handler = std::function<void(Session&, const Message&)>;

    struct Setup
    {
        int fd = -1;
        uint64_t id = 0;
        std::string peerAddress; // numeric, with the zone of a link-local one
        const TlsServerConfig* tls = nullptr;
        bool silent = false; // never reads or writes (a server that hangs)
        std::chrono::milliseconds handshakeTimeout{10000};
        MessageLog* log = nullptr;
        bool keepMessages = true; // log and keep every message received
        std::map<uint8_t, Handler> handlers;
        Handler defaultHandler;
    };

    // What a test may wait for.
    struct State
    {
        bool handshakeDone = false;
        std::string handshakeError;
        std::string peerSubject; // "CN=..." of the client certificate, if any
        uint32_t peerVerifyFlags = 0;
        bool peerClosed = false; // end of stream, reset or close notification
        bool peerReset = false;
        bool closeNotifyReceived = false;
        std::string frameError;
        std::string writeError;
        bool finished = false; // the session thread has ended
        std::vector<Message> received;
    };

    explicit Session(Setup setup);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Ends the session thread and closes the socket.
    void stop();

    uint64_t id() const { return id_; }
    const std::string& peerAddress() const { return peerAddress_; }
    bool isTls() const { return tlsConfig_ != nullptr; }

    // Outgoing, from any thread; carried out in order on the session thread.
    void send(const Message& message, Compression compression = Compression::Off);
    void sendRaw(Bytes bytes); // any bytes, inside TLS when the session is TLS
    void closeNotify();        // TLS close notification (nothing on plain)
    void finish();             // FIN: no more bytes from this side
    void reset();              // RST: abortive close
    // Stops (or resumes) reading from the socket: a peer that is stuck.
    void pauseReading(bool paused);
    // Bytes queued by send() and sendRaw() that the socket has not taken
    // yet (plain bytes, before TLS).
    uint64_t unsentBytes() const { return unsent_.load(); }
    // Bytes of those the socket has taken so far.
    uint64_t sentBytes() const { return sent_.load(); }

    void setHandler(uint8_t type, Handler handler);
    void setDefaultHandler(Handler handler);

    State state() const;
    bool waitFor(const std::function<bool(const State&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<Message> received() const;

    // Room for what later protocol handlers keep per session.
    std::any userData;

private:
    struct Action
    {
        enum Kind
        {
            Data,
            CloseNotify,
            Fin,
            Reset
        } kind = Data;
        Bytes bytes;
        size_t offset = 0;
    };

    void queue(Action action);
    void run();
    bool handshake();
    bool flushActions(); // false once the socket is gone
    bool readAvailable(); // false once the peer's side has ended
    void deliver();
    void update(const std::function<void(State&)>& change);
    void event(const std::string& line);
    int rawSend(const uint8_t* bytes, size_t count);

    const uint64_t id_;
    const std::string peerAddress_;
    int fd_;
    const TlsServerConfig* tlsConfig_;
    const bool silent_;
    const std::chrono::milliseconds handshakeTimeout_;
    MessageLog* log_;
    const bool keepMessages_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> readingPaused_{false};
    std::atomic<uint64_t> unsent_{0};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
    std::atomic<std::thread::id> sessionThread_{};

    std::mutex queueMutex_;
    std::deque<Action> queued_;
    std::deque<Action> actions_; // session thread only

    std::mutex handlersMutex_;
    std::map<uint8_t, Handler> handlers_;
    Handler defaultHandler_;

    mutable std::mutex stateMutex_;
    mutable std::condition_variable stateChanged_;
    State state_;

    FrameReader reader_;
    bool sslReady_ = false;
    mbedtls_ssl_context ssl_;
};

} // namespace zvts
