#pragma once

// The test server's own codec for the server protocol, written from the
// protocol tables (not the program's encoder): the 33-byte message header
// and the 8-byte frame header, both little-endian, with an optional LZ4 raw
// block per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvts {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMessageHeaderSize = 33;
constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kFrameLimit = 52428800;

struct Message
{
    uint8_t type = 0;
    uint32_t timeoutMs = 0;
    uint32_t tag = 0;
    std::array<uint8_t, 16> context{};
    uint32_t address = 0;
    Bytes payload;

    // Filled for received messages: how the frame carried it.
    bool compressed = false;
    uint32_t compressedSize = 0;
};

Message makeMessage(uint8_t type, Bytes payload = {}, uint32_t address = 0, uint32_t tag = 0);

// The message bytes: header (payloadLength = payload size) and payload.
Bytes encodeMessage(const Message& message);
// Reads a message of exactly `size` bytes; false when the header's
// payloadLength does not describe exactly that many bytes.
bool decodeMessage(const uint8_t* bytes, size_t size, Message* out);

enum class Compression
{
    Off, // compressedSize 0, the message follows as it is
    On,  // always an LZ4 block, whatever its size
};

// One frame around raw message bytes.
Bytes encodeFrame(const Bytes& messageBytes, Compression compression);
Bytes encodeFrame(const Message& message, Compression compression = Compression::Off);
// A frame header alone, for hand-made bad frames.
Bytes frameHeader(uint32_t compressedSize, uint32_t uncompressedSize);

// Little-endian helpers for building payloads.
void putU16(Bytes& out, uint16_t value);
void putU32(Bytes& out, uint32_t value);
uint32_t getU32(const uint8_t* in);

// Splits a byte stream into messages as it arrives.
class FrameReader
{
public:
    enum class Result
    {
        NeedMore,
        Message,
        Error, // the stream is unusable from here on; see error()
    };

    void feed(const uint8_t* bytes, size_t count);
    Result next(Message* out);
    const std::string& error() const { return error_; }
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    Bytes buffer_;
    size_t offset_ = 0;
    std::string error_;
};

} // namespace zvts
