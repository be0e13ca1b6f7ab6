/*
 * Builds, reads and enciphers the fixed-size packets and computes the keys for them. A sender
 * starts from packet(), fills fields by position with the put functions and passes the result to
 * encipher(); the receiver deciphers first and then reads the same positions. The key comes from
 * KeyPair: each side calls agree() with the other's public value and both get the same 32 bytes.
 */
#include "tests/testserver/RendezvousWire.h"

#include <arpa/inet.h>
#include <mbedtls/blowfish.h>
#include <mbedtls/ecp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zvts {

namespace rdv {

namespace {

int kernelRandom(void*, unsigned char* out, size_t length)
{
    size_t done = 0;
    while (done < length)
    {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so it is
        // repeated until the buffer is full.
        const ssize_t got = ::getrandom(out + done, length - done, 0);
        if (got < 0 && errno != EINTR)
            return -1;
        if (got > 0)
            done += static_cast<size_t>(got);
    }
    return 0;
}

Packet blowfish(int mode, const Key& key, const Iv& iv, const Packet& in)
{
    Packet out{};
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    mbedtls_blowfish_setkey(&context, key.data(), 256);
    // The cipher call changes the vector as it runs, hence a copy. Starting from the IV and offset
    // 0 each time lets every packet be deciphered on its own, even if earlier ones were lost. CFB
    // keeps the length, so 90 bytes need no padding to a multiple of 8.
    unsigned char vector[8];
    std::memcpy(vector, iv.data(), sizeof vector);
    size_t offset = 0;
    mbedtls_blowfish_crypt_cfb64(&context, mode, kPacketSize, &offset, vector, in.data(), out.data());
    mbedtls_blowfish_free(&context);
    return out;
}

} // namespace

Packet packet(PacketType type)
{
    Packet p{};
    p[0] = type;
    return p;
}

void putToken(Packet& p, uint32_t value)
{
    // Highest byte first: 0x10000001 becomes 10 00 00 01 in bytes 1 to 4.
    for (int i = 0; i < 4; ++i)
        p[kToken + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t token(const Packet& p)
{
    return (static_cast<uint32_t>(p[kToken]) << 24) | (static_cast<uint32_t>(p[kToken + 1]) << 16) |
           (static_cast<uint32_t>(p[kToken + 2]) << 8) | p[kToken + 3];
}

void putAddress(Packet& p, size_t at, const sockaddr_in& address)
{
    // sockaddr_in already holds both values in network byte order, so they are copied without
    // conversion.
    std::memcpy(&p[at], &address.sin_port, 2);
    std::memcpy(&p[at + 2], &address.sin_addr.s_addr, 4);
}

sockaddr_in getAddress(const Packet& p, size_t at)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_port, &p[at], 2);
    std::memcpy(&address.sin_addr.s_addr, &p[at + 2], 4);
    return address;
}

void putName(Packet& p, size_t at, const std::string& name)
{
    // Clears what an earlier, longer name left behind and guarantees a closing NUL: a 40-byte name
    // keeps 36 bytes of the 37-byte field.
    std::fill(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + kNameSize), 0);
    std::memcpy(&p[at], name.data(), std::min(name.size(), kNameSize - 1));
}

std::string getName(const Packet& p, size_t at)
{
    const char* text = reinterpret_cast<const char*>(&p[at]);
    // The limit stops the read at the field's end when it holds no NUL.
    return std::string(text, strnlen(text, kNameSize));
}

Packet encipher(const Key& key, const Iv& iv, const Packet& plain)
{
    return blowfish(MBEDTLS_BLOWFISH_ENCRYPT, key, iv, plain);
}

Packet decipher(const Key& key, const Iv& iv, const Packet& enciphered)
{
    return blowfish(MBEDTLS_BLOWFISH_DECRYPT, key, iv, enciphered);
}

struct KeyPair::State
{
    mbedtls_ecp_group group;
    mbedtls_ecp_keypair pair;
};

KeyPair::KeyPair() : state_(new State)
{
    mbedtls_ecp_group_init(&state_->group);
    mbedtls_ecp_keypair_init(&state_->pair);
    mbedtls_ecp_group_load(&state_->group, MBEDTLS_ECP_DP_CURVE25519);
    // A random scalar in RFC 7748 form; reading it clamps it.
    unsigned char scalar[32];
    kernelRandom(nullptr, scalar, sizeof scalar);
    mbedtls_ecp_read_key(MBEDTLS_ECP_DP_CURVE25519, &state_->pair, scalar, sizeof scalar);
    mbedtls_ecp_point point;
    mbedtls_ecp_point_init(&point);
    mbedtls_ecp_mul(&state_->group, &point, &state_->pair.d, &state_->group.G, kernelRandom, nullptr);
    unsigned char little[32];
    mbedtls_mpi_write_binary_le(&point.X, little, sizeof little);
    // The library wrote the coordinate little-endian, while the public value travels big-endian.
    std::reverse_copy(little, little + 32, public_.begin());
    mbedtls_ecp_point_free(&point);
}

KeyPair::~KeyPair()
{
    mbedtls_ecp_keypair_free(&state_->pair);
    mbedtls_ecp_group_free(&state_->group);
    delete state_;
}

bool KeyPair::agree(const Key& peerPublic, Key* agreed) const
{
    unsigned char little[32];
    std::reverse_copy(peerPublic.begin(), peerPublic.end(), little);
    mbedtls_ecp_point peer, shared;
    mbedtls_ecp_point_init(&peer);
    mbedtls_ecp_point_init(&shared);
    int result = mbedtls_mpi_read_binary_le(&peer.X, little, sizeof little);
    // The travelling value is only an X coordinate; Z = 1 makes it a point the multiplication can
    // take. Each step runs only if the one before succeeded, so agreed stays untouched on failure,
    // while both points are freed either way.
    if (result == 0)
        result = mbedtls_mpi_lset(&peer.Z, 1);
    if (result == 0)
        result = mbedtls_ecp_mul(&state_->group, &shared, &state_->pair.d, &peer, kernelRandom, nullptr);
    if (result == 0)
        result = mbedtls_mpi_write_binary_le(&shared.X, little, sizeof little);
    if (result == 0)
        std::reverse_copy(little, little + 32, agreed->begin());
    mbedtls_ecp_point_free(&shared);
    mbedtls_ecp_point_free(&peer);
    return result == 0;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    // Only port and address count; sin_family and the padding bytes are left out of the
    // comparison.
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

sockaddr_in ipv4(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

std::string addressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace rdv

} // namespace zvts
