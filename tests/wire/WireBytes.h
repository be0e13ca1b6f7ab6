#pragma once

// Hand-made bytes of messages and frames for the wire tests, laid out from
// the protocol tables (not by the program's encoder).

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zvtest {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes le32(uint32_t v)
{
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// type (1) | timeoutMs (4) | tag (4) | context (16) | address (4) |
// payloadLength (4) | payload. `declaredLength` overrides payloadLength.
inline Bytes messageBytes(uint8_t type, uint32_t tag, uint32_t address, const Bytes& payload,
                          int64_t declaredLength = -1, uint32_t timeoutMs = 0, uint8_t contextFill = 0)
{
    Bytes out{type};
    append(out, le32(timeoutMs));
    append(out, le32(tag));
    out.insert(out.end(), 16, contextFill);
    append(out, le32(address));
    append(out, le32(declaredLength < 0 ? static_cast<uint32_t>(payload.size())
                                        : static_cast<uint32_t>(declaredLength)));
    append(out, payload);
    return out;
}

inline Bytes frameBytes(uint32_t compressedSize, uint32_t uncompressedSize, const Bytes& body)
{
    Bytes out = le32(compressedSize);
    append(out, le32(uncompressedSize));
    append(out, body);
    return out;
}

} // namespace zvtest
