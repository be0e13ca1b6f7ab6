/*
 * Carries whole message frames over a byte stream whose plain and TLS reads and writes come from
 * subclasses. Reading runs in readMsg: header, header check, body, then frame::decodeBody.
 * Transports that read ahead go through ahead_, whose unread bytes carry over from one frame to
 * the next. Writing runs through startFrame, which encodes, and writeFrame, which advances one
 * done count over header and body. trySendMsg and sendMsg share pending_ and declined_, so a frame
 * left half written must be finished by sendMsg before another one starts.
 */
#include "connection/Transport.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "connection/ReceiveCredit.h"
#include "connection/StrangerLines.h"
#include "payloads/Application.h"

Transport::Transport(Application* application, const wxString& host, int port, bool secure)
    : host_(host), port_(port), secure_(secure), application_(application)
{
    if (application_)
        compressionLimit_ = application_->readInt("/Transport/CompressionLimit", 384);
}

Transport::~Transport() = default;

void Transport::setConnection(Connection* connection, ConnectionFlags* flags)
{
    connection_ = connection;
    flags_ = flags;
}

int Transport::readOnce(void* buffer, size_t count, bool whole)
{
    // The stop flag is looked at before each attempt, so a stop between two retries ends the read
    // with 0, which callers treat like the end of the stream.
    while (!(flags_ && flags_->rxStopRequested.load()))
    {
        const int result =
            whole ? (secure_ ? sslRead(buffer, count) : recv(buffer, count)) : recvSome(buffer, count);
        // A plain socket may report that it would block; a TLS error
        // leaves errno meaningless, so only the plain path retries.
        if (result >= 0 || secure_ || errno != EAGAIN)
            return result;
    }
    return 0;
}

int Transport::readExact(void* buffer, size_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    for (;;)
    {
        const int result = readOnce(bytes + total, count - total, true);
        if (result <= 0)
            return result;
        // Example: for 10000 bytes that come as 6000 and 4000, the second round asks for 4000 at
        // offset 6000 and the method returns 4000, not 10000. Callers may therefore test only the
        // sign.
        total += static_cast<size_t>(result);
        if (total >= count)
            return result;
    }
}

int Transport::recvSome(void* buffer, size_t count)
{
    return secure_ ? sslRead(buffer, count) : recv(buffer, count);
}

int Transport::readThroughAhead(uint8_t* into, size_t count)
{
    // Example with 24 bytes wanted and 10 in hand: 10 are copied, a read that brings 100 supplies
    // the other 14, and aheadStart_ 14 with aheadEnd_ 100 leaves 86 bytes for the next call.
    size_t done = std::min(count, aheadEnd_ - aheadStart_);
    std::memcpy(into, ahead_ + aheadStart_, done);
    aheadStart_ += done;
    if (done == count)
        return static_cast<int>(count);
    // A large rest goes straight into place.
    if (count - done >= kReadAhead)
        return readExact(into + done, count - done);
    aheadStart_ = aheadEnd_ = 0;
    for (;;)
    {
        const int result = readOnce(ahead_, kReadAhead, false);
        if (result <= 0)
            return result;
        aheadEnd_ = static_cast<size_t>(result);
        const size_t take = std::min(count - done, aheadEnd_);
        std::memcpy(into + done, ahead_, take);
        aheadStart_ = take;
        done += take;
        if (done == count)
            return static_cast<int>(count);
    }
}

void Transport::logReadFailure(int result, int error, bool body)
{
    // Going down (the transmit side ended, or this side asked the receive
    // side to stop): the end of the stream is ours, not the peer's.
    if (flags_ && (flags_->txEnded.load() || flags_->rxStopRequested.load()))
        return;
    const int errorNumber = secure_ ? getLastSSLError() : error;
    if (const auto note = StrangerLines::due(strangerLines(), StrangerLines::kEnd))
        wxLogMessage("%s%s", frame::readFailureText(connectionId(), result, error, errorNumber, body), *note);
}

int Transport::recvNow(void*, size_t)
{
    // With this answer readBodyCounted leaves its inner loop at once and takes each piece through
    // ahead_, at most kReadAhead bytes per wait.
    errno = EAGAIN;
    return -1;
}

int Transport::readBodyCounted(const FrameHeader& header, ReceiveCredit& account, ReceiveCredit::Frame& frame,
                               uint8_t** body, bool* noMemory)
{
    const size_t size = header.bodySize();
    size_t got = 0;
    int last = 0;
    while (got < size)
    {
        if (aheadStart_ == aheadEnd_)
        {
            // Nothing in hand: wait for the server's next bytes. The
            // read-ahead buffer is the transport's own, so the wait holds
            // no room, and room of a frame that falls behind meanwhile can go
            // back to those who need it.
            account.waitingForServer(true);
            const int result = readOnce(ahead_, kReadAhead, false);
            account.waitingForServer(false);
            if (result <= 0)
                return result;
            account.noteProgress();
            aheadStart_ = 0;
            aheadEnd_ = static_cast<size_t>(result);
        }
        // Example for a 10000-byte body with 4096 bytes in hand: room for 4096 is taken, the full
        // 10000 are allocated, the 4096 are copied, and recvNow is asked for the remaining 5904.
        const size_t inHand = std::min(size - got, aheadEnd_ - aheadStart_);
        if (!account.fill(frame, inHand))
            return 0; // the connection closes
        if (!*body)
        {
            *body = static_cast<uint8_t*>(std::malloc(size));
            if (!*body)
            {
                *noMemory = true;
                return -1;
            }
        }
        std::memcpy(*body + got, ahead_ + aheadStart_, inHand);
        aheadStart_ += inHand;
        got += inHand;
        last = static_cast<int>(inHand);
        // What else has arrived goes straight into place: the frame has
        // its room.
        while (got < size)
        {
            errno = 0;
            const int result = recvNow(*body + got, size - got);
            // Nothing more is there yet. The read-ahead buffer is empty at this point, because the
            // body still lacks bytes, so the outer loop goes on to wait.
            if (result < 0 && errno == EAGAIN)
                break;
            // A body allocated so far stays in *body when this fails; readMsg frees it.
            if (result <= 0)
                return result;
            account.noteProgress();
            if (!account.fill(frame, static_cast<size_t>(result)))
                return 0;
            got += static_cast<size_t>(result);
            last = result;
        }
    }
    return last;
}

MsgPtr Transport::readMsg(ReceiveCredit* account)
{
    uint8_t raw[FrameHeader::kSize];
    // Cleared so that a failure which sets no errno is not logged with an older error.
    errno = 0;
    const bool ahead = readsAhead();
    int result = ahead ? readThroughAhead(raw, sizeof raw) : readExact(raw, sizeof raw);
    if (result <= 0)
    {
        logReadFailure(result, errno, false);
        return nullptr;
    }
    if (account)
        account->noteProgress();

    const FrameHeader header = FrameHeader::decode(raw);
    frame::DecodeError error = frame::checkHeader(header);
    if (error != frame::DecodeError::None)
    {
        // No body byte is read: the stream is abandoned here.
        if (const auto note = StrangerLines::due(strangerLines(), StrangerLines::kBadFrame))
            wxLogError("%s%s", frame::errorText(header, error, 0), *note);
        return nullptr;
    }

    // A header costs nothing: the frame takes room in the receive budget
    // as its body arrives. A transport that cannot say what has arrived
    // takes the frame's room before its body is read.
    ReceiveCredit::Frame counted;
    // A compressed frame needs room for the block and for the message unpacked from it. Example: a
    // 300-byte block for a 1000-byte message announces both to beginFrame, and the 1000 are filled
    // in only after the block has been read.
    const size_t blockBytes = header.isCompressed() ? header.compressedSize : 0;
    uint8_t* body = nullptr;
    bool noMemory = false;
    errno = 0;
    if (account && ahead)
    {
        account->beginFrame(blockBytes, header.uncompressedSize, &counted);
        result = readBodyCounted(header, *account, counted, &body, &noMemory);
    }
    else
    {
        if (account)
        {
            account->beginFrame(blockBytes, header.uncompressedSize, &counted);
            if (!account->fill(counted, header.bodySize()))
                return nullptr; // the connection closes
        }
        body = static_cast<uint8_t*>(std::malloc(header.bodySize()));
        noMemory = !body;
        if (body)
            result = ahead ? readThroughAhead(body, header.bodySize()) : readExact(body, header.bodySize());
        if (account && result > 0)
            account->noteProgress();
    }
    // Tested before result, which does not show a failed allocation reliably: readBodyCounted
    // returns -1 as for a read error, while the other path still holds the header's positive
    // count.
    if (noMemory)
    {
        std::free(body);
        if (const auto note = StrangerLines::due(strangerLines(), StrangerLines::kNoMemory))
            wxLogError("%s%s", frame::errorText(header, frame::DecodeError::OutOfMemory, 0), *note);
        return nullptr;
    }
    if (result <= 0)
    {
        // free may change errno, so the value for the log is saved first.
        const int savedErrno = errno;
        std::free(body);
        logReadFailure(result, savedErrno, true);
        return nullptr;
    }

    // The message beside the block was part of the frame's room all along.
    if (account && blockBytes && !account->fill(counted, header.uncompressedSize))
    {
        std::free(body);
        return nullptr;
    }
    int lz4Result = 0;
    MsgPtr msg = frame::decodeBody(header, body, &error, &lz4Result);
    if (!msg)
    {
        const StrangerLines::Kind kind =
            error == frame::DecodeError::OutOfMemory ? StrangerLines::kNoMemory : StrangerLines::kBadFrame;
        if (const auto note = StrangerLines::due(strangerLines(), kind))
            wxLogError("%s%s", frame::errorText(header, error, lz4Result), *note);
    }
    else if (account)
        account->charge(msg, counted);
    return msg;
}

void Transport::logWriteFailure(int result, int error, bool body)
{
    if (flags_ && flags_->rxEnded.load())
        return;
    const int errorNumber = secure_ ? getLastSSLError() : error;
    if (const auto note = StrangerLines::due(strangerLines(), StrangerLines::kEnd))
        wxLogMessage("%s%s", frame::writeFailureText(connectionId(), result, error, errorNumber, body), *note);
}

void Transport::noteWritten()
{
    // The count starts at the steady clock's own epoch, so it compares only with other readings of
    // that clock.
    if (flags_)
        flags_->txProgressNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool Transport::writeAll(const uint8_t* bytes, size_t count, bool more, bool body)
{
    // A write may take less than offered: for 1000 bytes of which the first call takes 600, the
    // second offers 400 from offset 600. A count of 0 succeeds without any call, which covers a
    // frame without a body.
    size_t done = 0;
    while (done < count)
    {
        errno = 0;
        const int result = secure_ ? sslWrite(bytes + done, count - done) : send(bytes + done, count - done, more);
        if (result <= 0)
        {
            logWriteFailure(result, errno, body);
            return false;
        }
        done += static_cast<size_t>(result);
        noteWritten();
    }
    return true;
}

int Transport::sendv(const struct iovec* parts, int count, bool more, bool)
{
    // Only the first part goes out here, so count must be at least 1. writeFrame sees from the
    // result what is left and calls again with the rest.
    return send(parts[0].iov_base, parts[0].iov_len, count > 1 || more);
}

bool Transport::startFrame(const MsgHeader* msg, OutgoingFrame* frame, const bool* triesCompression)
{
    const size_t size = msgSize(msg);
    if (size > kMaxFrameSize)
    {
        if (flags_)
            flags_->error.store(true);
        wxLogError("Msg too big (%u bytes) to send!", static_cast<unsigned>(size));
        return false;
    }
    const frame::Encoded encoded = frame::encode(msg, compressionLimit_, compressionBuffer_, triesCompression);
    frame->msg = msg;
    encoded.header.encode(frame->header);
    // The body is pointed to, not copied. The message and compressionBuffer_ must stay unchanged
    // until the frame is fully written, so no other message may be encoded while one is pending.
    frame->body = encoded.body;
    frame->bodySize = encoded.bodySize;
    frame->done = 0;
    return true;
}

Transport::WriteResult Transport::writeFrame(OutgoingFrame& frame, bool more, bool wait)
{
    constexpr size_t kHeader = FrameHeader::kSize;
    if (secure_)
    {
        // Two records, as the TLS layer writes them; never begun by
        // trySendMsg (a secure stream always waits).
        if (frame.done < kHeader && !writeAll(frame.header + frame.done, kHeader - frame.done, true, false))
            return WriteResult::Failed;
        const size_t bodyDone = frame.done > kHeader ? frame.done - kHeader : 0;
        if (!writeAll(frame.body + bodyDone, frame.bodySize - bodyDone, more, true))
            return WriteResult::Failed;
        frame.done = kHeader + frame.bodySize;
        return WriteResult::Done;
    }
    // Header and body in one call where the stream takes both.
    const size_t total = kHeader + frame.bodySize;
    // done counts header and body as one run. Example with a 100-byte body: at kHeader + 40 the
    // header is finished and one part is offered, the last 60 bytes from offset 40. Below kHeader
    // the rest of the header goes first, with the body behind it.
    while (frame.done < total)
    {
        struct iovec parts[2];
        int count = 0;
        if (frame.done < kHeader)
        {
            parts[count++] = {frame.header + frame.done, kHeader - frame.done};
            if (frame.bodySize)
                parts[count++] = {const_cast<uint8_t*>(frame.body), frame.bodySize};
        }
        else
        {
            const size_t bodyDone = frame.done - kHeader;
            parts[count++] = {const_cast<uint8_t*>(frame.body) + bodyDone, frame.bodySize - bodyDone};
        }
        errno = 0;
        const int result = sendv(parts, count, more, wait);
        // done keeps what earlier rounds wrote, so the frame can be resumed from there.
        if (result < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WriteResult::WouldBlock;
        if (result <= 0)
        {
            logWriteFailure(result, errno, frame.done >= kHeader);
            return WriteResult::Failed;
        }
        frame.done += static_cast<size_t>(result);
        noteWritten();
    }
    return WriteResult::Done;
}

bool Transport::sendMsg(const MsgHeader* msg, bool moreQueued)
{
    OutgoingFrame frame;
    const bool tries = true;
    // The frame is matched by the message's address, and the check of msg keeps a null pointer
    // from matching an empty pending_. pending_ is emptied before writing, so a frame that fails
    // now is not resumed later.
    if (pending_.msg == msg && msg)
    {
        frame = pending_;
        pending_ = OutgoingFrame();
    }
    else if (!startFrame(msg, &frame, declined_ == msg && msg ? &tries : nullptr))
    {
        declined_ = nullptr;
        return false;
    }
    // Forgotten after each send, because a later message may lie at the same address and must not
    // inherit this verdict.
    declined_ = nullptr;
    return writeFrame(frame, moreQueued, true) == WriteResult::Done;
}

Transport::SendResult Transport::trySendMsg(const MsgHeader* msg)
{
    // An oversized message skips the compression test and goes on to startFrame, which refuses it.
    const bool tries =
        msgSize(msg) <= kMaxFrameSize && frame::triesCompression(msg, compressionLimit_, compressionBuffer_);
    if (tries)
    {
        declined_ = msg;
        return SendResult::Declined;
    }
    OutgoingFrame frame;
    if (!startFrame(msg, &frame, &tries))
        return SendResult::Failed;
    switch (writeFrame(frame, false, false))
    {
    case WriteResult::Done:
        return SendResult::Sent;
    case WriteResult::Failed:
        return SendResult::Failed;
    case WriteResult::WouldBlock:
        break;
    }
    // Also reached when not a single byte went out; done is then 0 and sendMsg writes the frame
    // from its start. An earlier frame still in pending_ would be overwritten here, so it must be
    // finished first.
    pending_ = frame;
    return SendResult::Pending;
}

wxString addressToString(Transport* transport)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!transport || transport->getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    // raw stays null for any other address family, which gives the empty text.
    if (!raw || !inet_ntop(address.ss_family, raw, text, sizeof text))
        return wxString();
    return wxString::FromUTF8(text);
}
