#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reliable-UDP datagrams built by hand from the protocol's tables, and a
// reader that cuts a captured datagram into its commands. Independent of the
// product's code on purpose: the tests compare what the host sends with
// these bytes.
namespace enetbytes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

// Header word: peer id (low 12 bits), session id (bits 12-13), sent-time
// flag (bit 15), then the sender's time when the flag is set.
inline Bytes header(uint16_t peerId, uint8_t session, bool withSentTime, uint16_t sentTime = 0)
{
    Bytes b;
    put16(b, (withSentTime ? 0x8000 : 0) | (session << 12) | peerId);
    if (withSentTime)
        put16(b, sentTime);
    return b;
}

inline void commandHeader(Bytes& b, uint8_t commandByte, uint8_t channel, uint16_t sequence)
{
    b.push_back(commandByte);
    b.push_back(channel);
    put16(b, sequence);
}

struct ConnectFields
{
    uint16_t outgoingPeerId = 0;
    uint8_t incomingSession = 0xFF;
    uint8_t outgoingSession = 0xFF;
    uint32_t mtu = 900;
    uint32_t windowSize = 65536;
    uint32_t channelCount = 1;
    uint32_t connectId = 0;
    uint16_t sequence = 1;
};

// CONNECT, 48 bytes: command byte 0x82 (acknowledge requested), channel 0xFF.
inline void connect(Bytes& b, const ConnectFields& f)
{
    commandHeader(b, 0x82, 0xFF, f.sequence);
    put16(b, f.outgoingPeerId);
    b.push_back(f.incomingSession);
    b.push_back(f.outgoingSession);
    put32(b, f.mtu);
    put32(b, f.windowSize);
    put32(b, f.channelCount);
    put32(b, 0);    // incoming bandwidth
    put32(b, 0);    // outgoing bandwidth
    put32(b, 5000); // throttle interval
    put32(b, 2);    // acceleration
    put32(b, 2);    // deceleration
    put32(b, f.connectId);
    put32(b, 0); // data
}

// VERIFY_CONNECT, 44 bytes: command byte 0x83, channel 0xFF; the same fields
// as CONNECT without the data word.
inline void verifyConnect(Bytes& b, const ConnectFields& f)
{
    commandHeader(b, 0x83, 0xFF, f.sequence);
    put16(b, f.outgoingPeerId);
    b.push_back(f.incomingSession);
    b.push_back(f.outgoingSession);
    put32(b, f.mtu);
    put32(b, f.windowSize);
    put32(b, f.channelCount);
    put32(b, 0);
    put32(b, 0);
    put32(b, 5000);
    put32(b, 2);
    put32(b, 2);
    put32(b, f.connectId);
}

// ACKNOWLEDGE, 8 bytes: command 1 on the acknowledged command's channel,
// with its sequence number in the header and again in the body, and the low
// 16 bits of its sender's time.
inline void acknowledge(Bytes& b, uint8_t channel, uint16_t sequence, uint16_t receivedSentTime)
{
    commandHeader(b, 0x01, channel, sequence);
    put16(b, sequence);
    put16(b, receivedSentTime);
}

// SEND_RELIABLE, 6 bytes and the data: command byte 0x86.
inline void sendReliable(Bytes& b, uint8_t channel, uint16_t sequence, const Bytes& data)
{
    commandHeader(b, 0x86, channel, sequence);
    put16(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// SEND_FRAGMENT, 24 bytes and the data: command byte 0x88.
inline void sendFragment(Bytes& b, uint8_t channel, uint16_t sequence, uint16_t startSequence, uint32_t count,
                         uint32_t number, uint32_t totalLength, uint32_t offset, const Bytes& data)
{
    commandHeader(b, 0x88, channel, sequence);
    put16(b, startSequence);
    put16(b, static_cast<uint32_t>(data.size()));
    put32(b, count);
    put32(b, number);
    put32(b, totalLength);
    put32(b, offset);
    b.insert(b.end(), data.begin(), data.end());
}

// BANDWIDTH_LIMIT, 12 bytes: command byte 0x8A, channel 0xFF.
inline void bandwidthLimit(Bytes& b, uint16_t sequence, uint32_t incoming, uint32_t outgoing)
{
    commandHeader(b, 0x8A, 0xFF, sequence);
    put32(b, incoming);
    put32(b, outgoing);
}

// THROTTLE_CONFIGURE, 16 bytes: command byte 0x8B, channel 0xFF.
inline void throttleConfigure(Bytes& b, uint16_t sequence, uint32_t interval, uint32_t acceleration,
                              uint32_t deceleration)
{
    commandHeader(b, 0x8B, 0xFF, sequence);
    put32(b, interval);
    put32(b, acceleration);
    put32(b, deceleration);
}

// One command of a captured datagram: its bytes including any data.
struct Command
{
    uint8_t number;
    Bytes bytes;
};

struct Datagram
{
    uint16_t headerWord = 0;
    bool hasSentTime = false;
    uint16_t sentTime = 0;
    std::vector<Command> commands;
    bool complete = false; // every byte belonged to a command
};

inline Datagram read(const Bytes& d)
{
    static const size_t sizes[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
    Datagram out;
    if (d.size() < 2)
        return out;
    out.headerWord = get16(d.data());
    out.hasSentTime = (out.headerWord & 0x8000) != 0;
    size_t at = 2;
    if (out.hasSentTime)
    {
        if (d.size() < 4)
            return out;
        out.sentTime = get16(d.data() + 2);
        at = 4;
    }
    while (at + 4 <= d.size())
    {
        const uint8_t number = d[at] & 0x0F;
        if (number == 0 || number > 12 || at + sizes[number] > d.size())
            return out;
        size_t length = sizes[number];
        if (number == 6)
            length += get16(&d[at + 4]);
        else if (number == 7 || number == 8 || number == 9 || number == 12)
            length += get16(&d[at + 6]);
        if (at + length > d.size())
            return out;
        out.commands.push_back({number, Bytes(d.begin() + at, d.begin() + at + length)});
        at += length;
    }
    out.complete = at == d.size();
    return out;
}

} // namespace enetbytes
