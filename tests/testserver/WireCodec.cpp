/*
 * Turns messages into length-prefixed frames and cuts a received byte stream back into messages.
 * On the way out a message becomes header plus payload and is wrapped behind two 32-bit sizes, as
 * it is or as one LZ4 block. On the way in, feed() appends whatever arrived and next() takes one
 * frame from the front, so a caller repeats next() after a feed() until it reports NeedMore.
 * Buffer, read offset and error text are what the reader keeps between calls.
 */
#include "tests/testserver/WireCodec.h"

#include <lz4.h>

#include <cstring>

namespace zvts {

void putU16(Bytes& out, uint16_t value)
{
    // Low byte first: 0x1234 goes out as 34 12, the cast dropping the higher bits.
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void putU32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t getU32(const uint8_t* in)
{
    // Each byte is widened before its shift; in[3] << 24 on a plain int could run into the sign
    // bit. Four bytes must be readable at in.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

Message makeMessage(uint8_t type, Bytes payload, uint32_t address, uint32_t tag)
{
    // The timeout and the context keep their zero defaults; a caller that needs them sets them
    // afterwards.
    Message message;
    message.type = type;
    message.payload = std::move(payload);
    message.address = address;
    message.tag = tag;
    return message;
}

namespace {

void appendMessage(const Message& message, Bytes& out)
{
    out.push_back(message.type);                                      // offset 0
    putU32(out, message.timeoutMs);                                   // offset 1
    putU32(out, message.tag);                                         // offset 5
    out.insert(out.end(), message.context.begin(), message.context.end()); // offset 9
    putU32(out, message.address);                                     // offset 25
    putU32(out, static_cast<uint32_t>(message.payload.size()));       // offset 29
    out.insert(out.end(), message.payload.begin(), message.payload.end());
}

} // namespace

Bytes encodeMessage(const Message& message)
{
    Bytes out;
    out.reserve(kMessageHeaderSize + message.payload.size());
    appendMessage(message, out);
    return out;
}

bool decodeMessage(const uint8_t* bytes, size_t size, Message* out)
{
    // Must come first: the length field read next lies at offset 29 to 32, inside the header.
    if (size < kMessageHeaderSize)
        return false;
    const uint32_t payloadLength = getU32(bytes + 29);
    // Added in 64 bits, since 0xFFFFFFFF + 33 would wrap to 32 in 32 bits. Trailing bytes fail the
    // test as well as missing ones.
    if (kMessageHeaderSize + static_cast<uint64_t>(payloadLength) != size)
        return false;
    // Nothing is written to *out before both checks have passed.
    out->type = bytes[0];
    out->timeoutMs = getU32(bytes + 1);
    out->tag = getU32(bytes + 5);
    std::memcpy(out->context.data(), bytes + 9, 16);
    out->address = getU32(bytes + 25);
    out->payload.assign(bytes + kMessageHeaderSize, bytes + size);
    return true;
}

Bytes frameHeader(uint32_t compressedSize, uint32_t uncompressedSize)
{
    Bytes out;
    putU32(out, compressedSize);
    putU32(out, uncompressedSize);
    return out;
}

Bytes encodeFrame(const Bytes& messageBytes, Compression compression)
{
    const auto size = static_cast<uint32_t>(messageBytes.size());
    if (compression == Compression::Off)
    {
        Bytes out = frameHeader(0, size);
        out.insert(out.end(), messageBytes.begin(), messageBytes.end());
        return out;
    }
    // LZ4_compressBound gives the worst-case size, so data that does not compress still fits.
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(size))));
    const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(messageBytes.data()),
                                                reinterpret_cast<char*>(block.data()), static_cast<int>(size),
                                                static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(compressed > 0 ? compressed : 0));
    Bytes out = frameHeader(static_cast<uint32_t>(block.size()), size);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes encodeFrame(const Message& message, Compression compression)
{
    // LZ4 needs the whole message as one run of input bytes, hence the separate encoding.
    if (compression != Compression::Off)
        return encodeFrame(encodeMessage(message), compression);
    // Laid out in place: a large reply is copied once, not twice.
    const auto size = static_cast<uint32_t>(kMessageHeaderSize + message.payload.size());
    Bytes out;
    out.reserve(kFrameHeaderSize + size);
    putU32(out, 0);
    putU32(out, size);
    appendMessage(message, out);
    return out;
}

void FrameReader::feed(const uint8_t* bytes, size_t count)
{
    // Consumed bytes go once they make up half the buffer, so an erase moves no more than it
    // drops: at offset 60 of 100, 40 bytes move; at 40 of 100 nothing does.
    if (offset_ > 0 && offset_ * 2 >= buffer_.size())
    {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

FrameReader::Result FrameReader::next(Message* out)
{
    if (!error_.empty())
        return Result::Error;
    if (buffered() < kFrameHeaderSize)
        return Result::NeedMore;
    const uint8_t* at = buffer_.data() + offset_;
    const uint32_t compressedSize = getU32(at);
    const uint32_t uncompressedSize = getU32(at + 4);
    // Checked before waiting for the body, which a senseless size would keep from ever being
    // complete.
    if (compressedSize > kFrameLimit || uncompressedSize > kFrameLimit || uncompressedSize < kMessageHeaderSize)
    {
        error_ = "bad frame header: compressedSize=" + std::to_string(compressedSize) +
                 " uncompressedSize=" + std::to_string(uncompressedSize);
        return Result::Error;
    }
    // Sizes 0 and 40 mean 40 body bytes, sizes 25 and 40 mean 25.
    const size_t bodySize = compressedSize ? compressedSize : uncompressedSize;
    // The offset has not moved, so the next call reads the same header again.
    if (buffered() < kFrameHeaderSize + bodySize)
        return Result::NeedMore;
    const uint8_t* body = at + kFrameHeaderSize;

    bool ok = false;
    if (compressedSize == 0)
    {
        ok = decodeMessage(body, bodySize, out);
    }
    else
    {
        Bytes plain(uncompressedSize);
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(body),
                                                 reinterpret_cast<char*>(plain.data()),
                                                 static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        // LZ4 returns a negative number for a malformed block; a block that unpacks to fewer bytes
        // than announced is refused too.
        ok = produced == static_cast<int>(uncompressedSize) && decodeMessage(plain.data(), plain.size(), out);
    }
    if (!ok)
    {
        error_ = "bad frame body: compressedSize=" + std::to_string(compressedSize) +
                 " uncompressedSize=" + std::to_string(uncompressedSize);
        return Result::Error;
    }
    // decodeMessage leaves these two alone, so a reused Message would keep the values of an
    // earlier frame.
    out->compressed = compressedSize != 0;
    out->compressedSize = compressedSize;
    offset_ += kFrameHeaderSize + bodySize;
    return Result::Message;
}

} // namespace zvts
