#pragma once

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "connection/TlsContexts.h"

// A byte stream other than a socket for the records to travel over (a
// reliable-UDP link). tlsRecv never blocks: it moves what it can now or
// returns the library's want-read code, and tlsWait waits for data. tlsSend
// may wait for room on the stream; the channel calls it outside its lock.
class TlsStream
{
public:
    virtual ~TlsStream() = default;
    // Bytes moved, a want code, or another negative library code.
    virtual int tlsSend(const unsigned char* buffer, size_t count) = 0;
    virtual int tlsRecv(unsigned char* buffer, size_t count) = 0;
    // False when `timeout` passed first.
    virtual bool tlsWait(int wantResult, std::chrono::milliseconds timeout) = 0;
};

// The mbedTLS state of one TLS client connection over a socket descriptor
// (or a TlsStream), and the calls that use it from several threads.
//
// The records travel over the descriptor in non-blocking mode. Every call
// into the library on this connection (handshake, read, write, close
// notification, peer certificate) runs under one mutex and never waits on
// the socket inside it: a call that would block returns, the mutex is
// released, and the caller waits for readiness with poll. So a writer never
// waits behind a reader that is blocked on an idle stream.
//
// Over a stream, the records the library writes are kept in order, one
// piece per library output call, and sent after the library call, outside
// the mutex (sendStaged), one sender at a time. A write that waits for room
// on the stream thus holds up neither the reader, nor the close
// notification, nor the peer-certificate text.
class TlsChannel
{
public:
    TlsChannel();
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The parts that the set-up fills before configure().
    tls::CertChain& clientCertChain() { return clientCertChain_; }
    tls::PrivateKey& clientKey() { return clientKey_; }
    tls::CertChain& caChain() { return caChain_; }
    // The socket context of a connection this client opened (the
    // descriptor is closed with the channel).
    tls::NetContext& net() { return net_; }

    int seed();
    // Client defaults over a stream, verification of the server required,
    // the CA chain as trust anchors and, when a key was loaded, the client
    // certificate.
    int configure(bool withClientCertificate);
    // Sets up the connection context; a host name, when given, must match
    // the server's certificate.
    int setup(const char* hostname);
    // The descriptor the records travel over; made non-blocking here.
    bool attach(int fd);
    int fd() const { return fd_; }
    // The records travel over `stream` instead (it outlives the channel's
    // use of it).
    void attachStream(TlsStream* stream) { stream_ = stream; }

    // Runs the handshake. Each wait for the server may last `readTimeout`,
    // and the whole handshake `limit`; running out of either fails with
    // MBEDTLS_ERR_SSL_TIMEOUT.
    int handshake(std::chrono::milliseconds readTimeout,
                  std::chrono::milliseconds limit = std::chrono::milliseconds::max());

    // One call of the library's read or write under the mutex. Results as
    // the library's, including its want-read and want-write codes.
    int readOnce(void* buffer, size_t count);
    int writeOnce(const void* buffer, size_t count);
    // Waits, outside the mutex, until the socket is ready for what a want
    // result asked for, or for at most `timeout`. False on time-out.
    bool waitFor(int wantResult, std::chrono::milliseconds timeout) const;

    // How a transport's reads and writes end, beside the library's code.
    struct Retry
    {
        // Set by a close: the call returns 0 at once.
        const std::atomic<bool>& closing;
        // The library code that ended a call (kept for the failure line).
        std::atomic<int>& lastError;
        // Over a socket: a read time-out reads again, a reset becomes
        // ECONNRESET and a failed socket call keeps its errno; otherwise
        // (or over a stream) every failure is EPROTO.
        bool overSocket;
    };
    // Reads (writes) until bytes moved, the peer closed (0) or the library
    // failed (its code, with errno set as `retry` says); want-read and
    // want-write results are waited out a second at a time.
    int readRetrying(void* buffer, size_t count, const Retry& retry);
    // readRetrying without the wait: -1 with errno EAGAIN when the
    // library has nothing to give now.
    int readNow(void* buffer, size_t count, const Retry& retry);
    int writeRetrying(const void* buffer, size_t count, const Retry& retry);

    // Sends the close notification, giving up once `limit` has passed (a
    // peer that stopped reading must not hold up a close). Over a stream it
    // is only queued: sendStaged() sends it.
    void closeNotify(std::chrono::milliseconds limit);

    // Over a stream: sends what the library has written so far, in order,
    // waiting for room on the stream without the mutex. 0, or the stream's
    // failure (which every later output then also gets). Unless `wait`,
    // returns 0 at once when another thread is sending: that sender takes
    // what is queued along.
    int sendStaged(bool wait = true);

    // The server's certificate as one line; empty when it showed none.
    wxString peerCertificateInfo();

private:
    template <class Call>
    int retrying(bool reading, const Retry& retry, Call call, bool wait = true);
    static int bioSend(void* context, const unsigned char* buffer, size_t count);
    static int bioRecv(void* context, unsigned char* buffer, size_t count);

    mutable std::mutex mutex_;
    int fd_ = -1;
    TlsStream* stream_ = nullptr;
    // Over a stream: the library's output not sent yet, and the first
    // failure of the stream (both under mutex_); one sender at a time.
    std::deque<std::vector<unsigned char>> staged_;
    int streamFailure_ = 0;
    std::mutex sendMutex_;
    // Declared so that users are released before what they use.
    tls::Entropy entropy_;
    tls::CtrDrbg drbg_;
    tls::CertChain caChain_;
    tls::CertChain clientCertChain_;
    tls::PrivateKey clientKey_;
    tls::SslConfig config_;
    tls::NetContext net_;
    tls::SslContext ssl_;
};

// "-0x%04x" argument and text of a library error code.
unsigned tlsErrorMagnitude(int code);
wxString tlsErrorText(int code);
