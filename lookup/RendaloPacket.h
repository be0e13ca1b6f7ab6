#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The packets of the Rendalo rendezvous protocol: every packet is 90 bytes;
// byte 0 is the type, multi-byte numbers are big-endian, and a packet is
// enciphered as a whole (apart from the two packets of the key exchange).
// Pure functions over byte buffers; nothing is kept between calls.

constexpr size_t kRendaloPacketSize = 90;
constexpr size_t kRendaloKeySize = 32;
constexpr size_t kRendaloIdSize = 16;
constexpr size_t kRendaloPinSize = 4;
constexpr size_t kRendaloIvSize = 8;
// The name field of hellos and answers; the name itself is at most 36
// characters and a NUL.
constexpr size_t kRendaloNameSize = 37;

enum class RendaloPacketType : uint8_t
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

// One packet's fields. Each type uses only some of them (the comments name
// which); encoding writes those and leaves every other byte zero, decoding
// fills those and zeroes the rest.
struct RendaloPacket
{
    RendaloPacketType type;
    // KeyAnswer, Register, KeepAlive, ConnectRequest, PeerHello,
    // PeerHelloAnswer, PeerAck: the sender's token (bytes 1..4).
    uint32_t token;
    // KeyOffer, KeyAnswer: the X25519 public value as a big-endian integer.
    uint8_t publicValue[kRendaloKeySize];
    // Register (own), ConnectRequest (wanted), PeerHello and PeerHelloAnswer
    // (sender's), WrongPin (refused).
    uint8_t id[kRendaloIdSize];
    // Register, ConnectRequest, WrongPin.
    uint8_t pin[kRendaloPinSize];
    // Register (sent), RegisterAnswer (given back); kept as bytes.
    uint8_t registrationValue[4];
    // RegisterAnswer: non-zero when the registration was accepted.
    uint8_t accepted;
    // Register.
    uint8_t roleFlag;
    // Register: the sending socket's local IPv4 address and port.
    sockaddr_in local;
    // PeerInfo (the peer's), PeerHello and PeerHelloAnswer (the sender's).
    uint8_t key[kRendaloKeySize];
    // PeerInfo: where the peer may be reached, A tried first. A candidate
    // whose address or port is zero counts as absent (family AF_UNSPEC).
    sockaddr_in candidateA;
    sockaddr_in candidateB;
    // PeerHello, PeerHelloAnswer: the name field, copied unchanged; it need
    // not hold a NUL.
    uint8_t name[kRendaloNameSize];
};

// Zero-filled packet of a type.
RendaloPacket rendaloPacket_make(RendaloPacketType type);

// Writes the 90 plain bytes of the packet's type; false (and nothing
// written) for a type outside 1..12.
bool rendaloPacket_encode(const RendaloPacket& packet, uint8_t out[kRendaloPacketSize]);

// Reads a plain packet: false when `size` is not 90 or the type byte is
// outside 1..12. Fields the type does not use are zero.
bool rendaloPacket_decode(const uint8_t* data, size_t size, RendaloPacket* out);

// Blowfish with the 256-bit key, CFB-64 from offset 0 and the shared
// initialisation vector, over one 90-byte packet. 0 or the library's error.
int rendaloRendezvous_encrypt(const uint8_t key[kRendaloKeySize], const uint8_t iv[kRendaloIvSize],
                              const uint8_t plain[kRendaloPacketSize], uint8_t out[kRendaloPacketSize]);
int rendaloRendezvous_decrypt(const uint8_t key[kRendaloKeySize], const uint8_t iv[kRendaloIvSize],
                              const uint8_t enciphered[kRendaloPacketSize], uint8_t out[kRendaloPacketSize]);
