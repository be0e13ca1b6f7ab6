/*
 * Turns received frame bodies into messages and messages into frame bodies, and words the log
 * texts for transfers that fail. On the way in, decodeBody repeats the size check of checkHeader,
 * decompresses if needed and compares the message's own length with the frame's. On the way out,
 * encode asks triesCompression whether LZ4 is worth an attempt and otherwise uses the message's
 * own bytes. The samples and the full attempt share one CompressionBuffer, so a body that points
 * into it lasts only until the buffer's next use.
 */
#include "connection/FrameCodec.h"

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "payloads/SystemError.h"

namespace frame {

DecodeError checkHeader(const FrameHeader& header)
{
    if (header.compressedSize > kMaxFrameSize || header.uncompressedSize > kMaxFrameSize)
        return DecodeError::SizeOverLimit;
    // A shorter frame could not hold the MsgHeader from which decodeBody reads payloadLength.
    if (header.uncompressedSize < kMsgHeaderSize)
        return DecodeError::MessageTooShort;
    return DecodeError::None;
}

MsgPtr decodeBody(const FrameHeader& header, uint8_t* body, DecodeError* error, int* lz4Result)
{
    *error = DecodeError::None;
    *lz4Result = 0;
    const DecodeError headerError = checkHeader(header);
    if (headerError != DecodeError::None)
    {
        std::free(body);
        *error = headerError;
        return nullptr;
    }

    // An uncompressed body becomes the message itself, without a copy, and then belongs to the
    // returned MsgPtr; from here on only the compressed path frees `body`.
    uint8_t* message = body;
    if (header.isCompressed())
    {
        message = static_cast<uint8_t*>(std::malloc(header.uncompressedSize));
        if (!message)
        {
            std::free(body);
            *error = DecodeError::OutOfMemory;
            return nullptr;
        }
        const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(message),
                                               static_cast<int>(header.compressedSize),
                                               static_cast<int>(header.uncompressedSize));
        std::free(body);
        // LZ4 can succeed with fewer bytes than announced, which would leave the end of the block
        // unset, so only the exact size passes. The sign is tested first because a negative result
        // cast to uint32_t becomes a large count.
        if (result < 0 || static_cast<uint32_t>(result) != header.uncompressedSize)
        {
            std::free(message);
            *error = DecodeError::DecompressFailed;
            *lz4Result = result;
            return nullptr;
        }
    }

    // Consumers read the payload by the header's payloadLength: it must
    // describe exactly the bytes that arrived.
    MsgPtr msg(reinterpret_cast<MsgHeader*>(message));
    // With a payloadLength of 10, uncompressedSize has to be 43. On a mismatch `msg` releases the
    // block when it goes out of scope.
    if (static_cast<uint64_t>(msg->payloadLength) + kMsgHeaderSize != header.uncompressedSize)
    {
        *error = DecodeError::LengthMismatch;
        return nullptr;
    }
    return msg;
}

wxString errorText(const FrameHeader& header, DecodeError error, int lz4Result)
{
    switch (error)
    {
    case DecodeError::None:
        return wxString();
    case DecodeError::OutOfMemory:
        return wxString::Format("Out of memory receiving a message of %u bytes",
                                static_cast<unsigned>(header.uncompressedSize));
    case DecodeError::DecompressFailed:
        return wxString::Format("Message decompression error (%d:%d:%d)", static_cast<int>(header.uncompressedSize),
                                static_cast<int>(header.compressedSize), lz4Result);
    case DecodeError::SizeOverLimit:
    case DecodeError::MessageTooShort:
    case DecodeError::LengthMismatch:
        break;
    }
    return wxString::Format("Data stream corruption, compressedSize=%u, uncompressedSize=%u",
                            static_cast<unsigned>(header.compressedSize),
                            static_cast<unsigned>(header.uncompressedSize));
}

// `err` chooses the wording and the reason, while `errorNumber` is only printed, so on a secure
// transport the two can come from different sources.
wxString readFailureText(int connectionId, int result, int err, int errorNumber, bool body)
{
    // Tested before errno, since an orderly end of the stream does not set errno, which may still
    // hold an older value.
    if (result == 0)
        return wxString::Format("Connection %d remotely disconnected gracefully (rx)", connectionId);
    switch (err)
    {
    case ECONNRESET:
        return wxString::Format("Connection %d remotely disconnected abruptly (rx)", connectionId);
    case EINTR:
        return wxString::Format("Connection %d socket closed (rx)", connectionId);
    case 0:
        return wxString::Format("Connection %d closed (rx)", connectionId);
    default:
        break;
    }
    const wxString reason = syserr::text(err);
    if (body)
        return wxString::Format("Connection %d receiving msg data didnt complete due to error %d, %s", connectionId,
                                errorNumber, reason);
    return wxString::Format("Connection %d receiving msg size didnt complete due to error %d, %s", connectionId,
                            errorNumber, reason);
}

wxString writeFailureText(int connectionId, int result, int err, int errorNumber, bool body)
{
    const char* where = body ? "tx" : "tx size";
    if (result == 0)
        return wxString::Format("Connection %d remotely disconnected gracefully (%s)", connectionId, where);
    switch (err)
    {
    case ECONNRESET:
        return wxString::Format("Connection %d remotely disconnected abruptly (%s)", connectionId, where);
    case EINTR:
        return wxString::Format("Connection %d socket closed (%s)", connectionId, where);
    case 0:
        return wxString::Format("Connection %d closed (%s)", connectionId, where);
    default:
        break;
    }
    const wxString reason = syserr::text(err);
    if (body)
        return wxString::Format("Connection %d sending msg didnt complete due to error %d, %s", connectionId,
                                errorNumber, reason);
    return wxString::Format("Connection %d sending msg size didnt complete due to error %d, %s", connectionId,
                            errorNumber, reason);
}

// Growing drops the old contents and invalidates pointers handed out before. After reserve(100),
// reserve(50) returns the same block and size() stays 100.
uint8_t* CompressionBuffer::reserve(size_t size)
{
    if (size_ < size)
    {
        data_.reset();
        data_.reset(new uint8_t[size]);
        size_ = size;
    }
    return data_.get();
}

void CompressionBuffer::release()
{
    data_.reset();
    size_ = 0;
}

namespace {

// A large message is first tried on two samples, at the start of its
// payload and in its middle: data that does not compress (media, encrypted
// or already compressed files) then costs two small attempts instead of a
// full one. A sample must shrink by an eighth to count.
constexpr size_t kSampledFrom = 16 * 1024;
constexpr size_t kSampleSize = 2048;

bool samplesCompress(const uint8_t* message, size_t size, uint8_t* scratch)
{
    for (const size_t at : {kMsgHeaderSize, size / 2})
    {
        // The output limit does the judging: LZ4 returns 0 when the 2048 bytes of a sample do not
        // fit into 1792. In a message of 16384 bytes the samples start at 33 and 8192, so they
        // neither overlap nor pass its end.
        const int compressed =
            LZ4_compress_default(reinterpret_cast<const char*>(message + at), reinterpret_cast<char*>(scratch),
                                 static_cast<int>(kSampleSize), static_cast<int>(kSampleSize - kSampleSize / 8));
        if (compressed > 0)
            return true;
    }
    return false;
}

} // namespace

bool triesCompression(const MsgHeader* msg, long compressionLimit, CompressionBuffer& buffer)
{
    const size_t size = msgSize(msg);
    // The limit counts the header too: with 100, a message of 100 bytes goes out as it is and one
    // of 101 may be compressed. A negative limit excludes no size.
    if (compressionLimit >= 0 && size <= static_cast<size_t>(compressionLimit))
        return false;
    // The samples need less room, but reserving the full size lets encode reuse this block for its
    // own attempt.
    return size < kSampledFrom || samplesCompress(reinterpret_cast<const uint8_t*>(msg), size, buffer.reserve(size));
}

Encoded encode(const MsgHeader* msg, long compressionLimit, CompressionBuffer& buffer, const bool* tries)
{
    const size_t size = msgSize(msg);
    Encoded out;
    // With compressedSize still 0 this already describes an uncompressed frame, so each path that
    // gives up on LZ4 returns it unchanged. Its body points into `msg`, which has to outlive it.
    out.header.uncompressedSize = static_cast<uint32_t>(size);
    out.body = reinterpret_cast<const uint8_t*>(msg);
    out.bodySize = size;
    if (!(tries ? *tries : triesCompression(msg, compressionLimit, buffer)))
        return out;

    uint8_t* block = buffer.reserve(size);
    // The output room equals the input size, so LZ4 returns 0 for a block that would be larger.
    const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(msg), reinterpret_cast<char*>(block),
                                                static_cast<int>(size), static_cast<int>(size));
    if (compressed > 0)
    {
        out.header.compressedSize = static_cast<uint32_t>(compressed);
        out.body = block;
        out.bodySize = static_cast<size_t>(compressed);
    }
    return out;
}

} // namespace frame
