#pragma once

// The test fixtures' own form of the rendezvous packets, written from the
// packet table (not the program's codec): 90-byte packets, the type in byte
// 0, numbers big-endian, Blowfish CFB-64 from a fixed IV per packet, and
// X25519 computed in RFC 7748 byte order and turned around, since public
// values and agreed keys travel as big-endian integers.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zvts {

namespace rdv {

constexpr size_t kPacketSize = 90;

enum PacketType : uint8_t
{
    KeyOffer = 1,
    KeyAnswer = 2,
    Register = 3,
    RegisterAnswer = 4,
    KeepAlive = 5,
    ConnectRequest = 6,
    PeerInfo = 7,
    PeerHello = 8,
    PeerHelloAnswer = 9,
    KeepAliveAnswer = 10,
    PeerAck = 11,
    WrongPin = 12,
};

// Byte positions (first byte of each field).
constexpr size_t kToken = 1;
constexpr size_t kPublicValue = 5;
constexpr size_t kId = 5;
constexpr size_t kPin = 21;
constexpr size_t kRegistrationValue = 25;
constexpr size_t kRoleFlag = 29;
constexpr size_t kLocalPort = 30;
constexpr size_t kLocalAddress = 32;
constexpr size_t kAnswerValue = 5;
constexpr size_t kAccepted = 9;
constexpr size_t kPeerInfoKey = 5;
constexpr size_t kCandidateB = 37;
constexpr size_t kCandidateA = 43;
constexpr size_t kHelloKey = 21;
constexpr size_t kHelloName = 53;
constexpr size_t kAnswerName = 21;
constexpr size_t kAnswerKey = 58;
constexpr size_t kNameSize = 37;

using Packet = std::array<uint8_t, kPacketSize>;
using Key = std::array<uint8_t, 32>;
using Id = std::array<uint8_t, 16>;
using Pin = std::array<uint8_t, 4>;
using Iv = std::array<uint8_t, 8>;

Packet packet(PacketType type);
void putToken(Packet& p, uint32_t token);
uint32_t token(const Packet& p);
template <size_t N>
void put(Packet& p, size_t at, const std::array<uint8_t, N>& bytes)
{
    for (size_t i = 0; i < N; ++i)
        p[at + i] = bytes[i];
}
template <size_t N>
std::array<uint8_t, N> get(const Packet& p, size_t at)
{
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = p[at + i];
    return out;
}
// Port, then IPv4 address, as they travel.
void putAddress(Packet& p, size_t at, const sockaddr_in& address);
sockaddr_in getAddress(const Packet& p, size_t at);
// A name field: the text cut to 36 bytes, NUL-filled.
void putName(Packet& p, size_t at, const std::string& name);
std::string getName(const Packet& p, size_t at);

Packet encipher(const Key& key, const Iv& iv, const Packet& plain);
Packet decipher(const Key& key, const Iv& iv, const Packet& enciphered);

// One side's X25519 key pair.
class KeyPair
{
public:
    KeyPair();
    ~KeyPair();
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    // The public value as it travels (big-endian).
    const Key& publicValue() const { return public_; }
    // The agreed key with the holder of a travelling public value; false
    // when the value is unusable.
    bool agree(const Key& peerPublic, Key* agreed) const;

private:
    struct State;
    State* state_;
    Key public_{};
};

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b);
sockaddr_in ipv4(const std::string& address, uint16_t port);
std::string addressText(const sockaddr_in& address);

} // namespace rdv

} // namespace zvts
