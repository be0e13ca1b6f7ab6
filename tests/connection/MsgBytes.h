#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection/MsgHeader.h"

// Hand-built message bytes for the tests: the 33-byte header written field
// by field from the header table, then the payload.
namespace msgbytes {

using Bytes = std::vector<uint8_t>;

inline void putLe(Bytes& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The header of a message: type, timeoutMs, tag, 16 context bytes, address,
// payloadLength.
inline Bytes header(uint8_t type, uint32_t address, uint32_t payloadLength, uint32_t tag = 0)
{
    Bytes out;
    out.push_back(type);
    putLe(out, 0, 4);
    putLe(out, tag, 4);
    out.insert(out.end(), 16, 0);
    putLe(out, address, 4);
    putLe(out, payloadLength, 4);
    return out;
}

inline Bytes message(uint8_t type, uint32_t address, const Bytes& payload)
{
    Bytes out = header(type, address, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A heap message with exactly these bytes.
inline MsgPtr toMsg(const Bytes& bytes)
{
    MsgPtr msg = allocMsg(MsgType::HubLogin, static_cast<uint32_t>(bytes.size() - kMsgHeaderSize));
    std::memcpy(msg.get(), bytes.data(), bytes.size());
    return msg;
}

inline Bytes fromMsg(const MsgHeader* msg)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
    return Bytes(p, p + msgSize(msg));
}
inline Bytes fromMsg(const MsgPtr& msg) { return fromMsg(msg.get()); }

// A text field of the given width: the bytes, zero-padded.
inline Bytes field(const std::string& text, size_t width)
{
    Bytes out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

} // namespace msgbytes
