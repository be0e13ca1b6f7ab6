#pragma once

// The frame codec: everything about frames that does not touch a socket.
// The transport reads and writes the bytes; these functions decide what the
// bytes mean and how a message is turned into a frame body.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "connection/FrameHeader.h"
#include "connection/MsgHeader.h"

namespace frame {

enum class DecodeError
{
    None,
    SizeOverLimit,     // either size above kMaxFrameSize
    MessageTooShort,   // uncompressedSize below the 33-byte message header
    LengthMismatch,    // uncompressedSize differs from 33 + the header's payloadLength
    DecompressFailed,  // the LZ4 block is corrupt or does not yield uncompressedSize bytes
    OutOfMemory,       // no room for the message
};

// Checks a received frame header before any body byte is read.
DecodeError checkHeader(const FrameHeader& header);

// Turns a received frame body into a message. `body` is a block from
// std::malloc of header.bodySize() bytes; ownership passes in either way.
// Returns the message or null with the reason in
// `error` and, for DecompressFailed, LZ4's result in `lz4Result` (negative
// for a corrupt block, else the number of bytes it produced).
MsgPtr decodeBody(const FrameHeader& header, uint8_t* body, DecodeError* error, int* lz4Result);

// The log text of a frame that failed to decode.
wxString errorText(const FrameHeader& header, DecodeError error, int lz4Result);

// The log line of a frame read (header or body) that ended with `result`
// (0 or less) while errno was `err`. `errorNumber` is the number the text
// shows: errno, or the last TLS error of a secure transport.
wxString readFailureText(int connectionId, int result, int err, int errorNumber, bool body);
// The same for a frame write.
wxString writeFailureText(int connectionId, int result, int err, int errorNumber, bool body);

// The outgoing compression buffer: grows to the largest message compressed
// so far and never shrinks.
class CompressionBuffer
{
public:
    uint8_t* reserve(size_t size);
    void release();
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

// A message laid out as a frame: the header and the body to write after it.
struct Encoded
{
    FrameHeader header;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
};

// Lays a message (at most kMaxFrameSize bytes) out as a frame. Messages
// longer than compressionLimit bytes are LZ4-compressed into `buffer` unless
// the block would not be smaller than the message, or, for a message of
// 16 KiB or more, unless two 2 KiB samples of it (the start of the payload
// and the middle) do not shrink by an eighth; the body otherwise points into
// the message itself.
// `triesCompression`, when given, is what triesCompression said of this
// message already (the samples are not taken again).
Encoded encode(const MsgHeader* msg, long compressionLimit, CompressionBuffer& buffer,
               const bool* triesCompression = nullptr);

// True when encode will make an LZ4 attempt at the message (it is above
// the limit and, when sampled, a sample shrinks).
bool triesCompression(const MsgHeader* msg, long compressionLimit, CompressionBuffer& buffer);

} // namespace frame
