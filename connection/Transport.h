#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "connection/ConnectionFlags.h"
#include "connection/FrameCodec.h"
#include "connection/MsgHeader.h"
#include "connection/ReceiveCredit.h"

class Application;
class Connection;
class StrangerLines;

// The byte stream under one server connection. The base holds what every
// transport shares and carries the frames (readExact, readMsg, sendMsg) over
// the byte operations that each transport implements.
//
// Threads: readExact/readMsg and recv/sslRead run on the connection's
// receive thread only; sendMsg, trySendMsg and the write operations on
// whichever thread holds the connection's transmit turn (its transmit
// thread, or a thread that may not wait, with trySendMsg), one at a time;
// connect on its connect thread, close on its close thread while the
// others may be blocked; getPeerName and getPeerCertificateInfo may be
// called from the main thread at any time.
class Transport : public wxObject
{
public:
    // Reads /Transport/CompressionLimit (default 384) when an application is
    // given.
    Transport(Application* application, const wxString& host, int port, bool secure);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual wxString getName() const = 0;
    // True when connect must run before the connection's threads can start.
    virtual bool needsConnect() const = 0;
    // Empty on success, else the error text (the caller logs it).
    virtual wxString connect() = 0;
    // Stops the stream: blocked reads and writes of other threads return.
    virtual void close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    // Releases all TLS state; called once the connection's threads are joined.
    virtual void freeSSL() = 0;
    virtual int getLastSSLError() const = 0;
    // Bytes read, 0 at end of stream, negative with errno set.
    virtual int recv(void* buffer, size_t count) = 0;
    virtual int sslRead(void* buffer, size_t count) = 0;
    // Bytes written or negative; `more` tells that more data follows at once.
    virtual int send(const void* buffer, size_t count, bool more) = 0;
    virtual int sslWrite(const void* buffer, size_t count) = 0;
    // 0 on success; ENOTCONN while the connection is not started.
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // The plain stream's gathered write of a frame's parts: as many bytes
    // as one call takes, from the first part on. `more` as for send; when
    // `wait` is false and there is no room, -1 with errno EAGAIN instead of
    // waiting. The default writes what is left of the first part with send
    // (more data follows when another part does), waiting as send does.
    virtual int sendv(const struct iovec* parts, int count, bool more, bool wait);
    // True when sendv can return instead of waiting (trySendMsg is then of
    // use).
    virtual bool canSendWithoutWaiting() const { return false; }

    // A read of what has arrived: at least one byte (waiting for the first)
    // and at most `count`; results as recv. Only called when readsAhead():
    // the frame layer then reads small frames, and the start of large ones,
    // a few at a time into a buffer of its own instead of header and body
    // one by one. The default reads with recv or sslRead.
    virtual int recvSome(void* buffer, size_t count);
    virtual bool readsAhead() const { return false; }
    // A read of what has arrived without waiting for it: bytes (at most
    // `count`), 0 at the end of the stream, negative on error, and -1 with
    // errno EAGAIN when nothing is there now (the default, for transports
    // that cannot tell: the frame layer then reads through its read-ahead
    // buffer alone). Only called when readsAhead().
    virtual int recvNow(void* buffer, size_t count);

    // Reads exactly `count` bytes. Returns the last partial read's count
    // once all bytes are in, 0 when the stream ended or the connection asked
    // the receive side to stop, negative (errno as the read left it) on error.
    int readExact(void* buffer, size_t count);
    // Reads one frame. Null on every failure, which is logged. With an
    // account, the frame takes room in the account's receive budget as its
    // body arrives, waiting for room while the budget has none (null
    // without a log line once the account is cancelled), and the message
    // comes charged to the account.
    MsgPtr readMsg(ReceiveCredit* account = nullptr);
    // Writes one message as one frame; true when all of it went out. The
    // message stays the caller's. Given the message of a frame that
    // trySendMsg began, it writes the rest.
    bool sendMsg(const MsgHeader* msg, bool moreQueued);

    enum class SendResult
    {
        Sent,    // all of it went out
        Failed,  // as sendMsg's false
        Pending, // begun; the caller must keep the message and pass it to
                 // sendMsg before any other message is written
        Declined, // to be compressed: nothing written, for sendMsg
    };
    // sendMsg for a thread that may not wait for room on the stream, and
    // should not spend the time to compress (that is the transmit thread's
    // work, beside the caller's own).
    SendResult trySendMsg(const MsgHeader* msg);

    // The owning connection and the flags it shares with its transport;
    // set once by the connection (either may stay null: no id, never
    // stopping, never started).
    void setConnection(Connection* connection, ConnectionFlags* flags);
    Connection* getConnection() const { return connection_; }
    ConnectionFlags* getFlags() const { return flags_; }

    // The lines of a stranger's connection, shared with the other
    // connections that its lookup or listener found; none for a server the
    // user chose. Set by the connection manager before the connection
    // starts, and not changed after.
    void setStrangerLines(std::shared_ptr<StrangerLines> lines) { strangerLines_ = std::move(lines); }
    StrangerLines* strangerLines() const { return strangerLines_.get(); }
    const std::shared_ptr<StrangerLines>& sharedStrangerLines() const { return strangerLines_; }

    // Releases the outgoing compression buffer (after the transmit thread
    // was joined).
    void releaseCompressionBuffer()
    {
        pending_ = OutgoingFrame();
        compressionBuffer_.release();
    }

    const wxString& getHost() const { return host_; }
    int getPort() const { return port_; }
    bool isSecure() const { return secure_; }
    long getCompressionLimit() const { return compressionLimit_; }
    const std::array<uint8_t, 16>& getTransportId() const { return transportId_; }
    // A rendezvous transport's id and PIN name the rendezvous address it was
    // opened through (the PIN is zero for other transports).
    const std::array<uint8_t, 4>& getTransportPin() const { return transportPin_; }
    void setTransportPin(const std::array<uint8_t, 4>& pin) { transportPin_ = pin; }
    Application* getApplication() const { return application_; }

protected:
    uint16_t connectionId() const { return flags_ ? flags_->connectionId.load() : 0; }
    int connectionState() const { return flags_ ? flags_->state.load() : ConnectionStatus::New; }

    long compressionLimit_ = 384;
    frame::CompressionBuffer compressionBuffer_;
    wxString host_;
    int port_ = 0;
    bool secure_ = false;
    Connection* connection_ = nullptr;
    ConnectionFlags* flags_ = nullptr;
    Application* application_ = nullptr;
    std::array<uint8_t, 16> transportId_{};
    std::array<uint8_t, 4> transportPin_{};

private:
    // A frame on its way out: its header, its body (in the message or the
    // compression buffer) and how many of their bytes are written.
    struct OutgoingFrame
    {
        const MsgHeader* msg = nullptr;
        uint8_t header[FrameHeader::kSize] = {};
        const uint8_t* body = nullptr;
        size_t bodySize = 0;
        size_t done = 0;
    };
    enum class WriteResult
    {
        Done,
        Failed,
        WouldBlock,
    };

    // False (logged) when the message is above the frame limit.
    // `triesCompression` as for frame::encode.
    bool startFrame(const MsgHeader* msg, OutgoingFrame* frame, const bool* triesCompression = nullptr);
    WriteResult writeFrame(OutgoingFrame& frame, bool more, bool wait);
    bool writeAll(const uint8_t* bytes, size_t count, bool more, bool body);
    // Part of a frame went out (ConnectionFlags::txProgressNanos).
    void noteWritten();
    // readExact through the read-ahead buffer (results as readExact).
    int readThroughAhead(uint8_t* into, size_t count);
    // A frame's body through the read-ahead buffer, counted into the
    // account's budget as it arrives (results as readExact; 0 also when
    // the account was cancelled). Allocates the body once room is had.
    int readBodyCounted(const FrameHeader& header, ReceiveCredit& account, ReceiveCredit::Frame& frame, uint8_t** body,
                        bool* noMemory);
    // One read, for all `count` bytes (recv or sslRead) or for what has
    // arrived (recvSome), repeated while a plain socket reports that it
    // would block. Results as recv; 0 once the connection asked the receive
    // side to stop.
    int readOnce(void* buffer, size_t count, bool whole);
    void logWriteFailure(int result, int error, bool body);
    void logReadFailure(int result, int error, bool body);

    std::shared_ptr<StrangerLines> strangerLines_;

    // The frame trySendMsg began and the transmit thread finishes.
    OutgoingFrame pending_;
    // The message trySendMsg declined because its samples compress.
    const MsgHeader* declined_ = nullptr;

    // Bytes read ahead of the frame being read (receive thread only).
    static constexpr size_t kReadAhead = 4096;
    uint8_t ahead_[kReadAhead];
    size_t aheadStart_ = 0;
    size_t aheadEnd_ = 0;
};

// The numeric text (dotted IPv4 or IPv6) of the transport's peer address;
// empty when the address cannot be had.
wxString addressToString(Transport* transport);
