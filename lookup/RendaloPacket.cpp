/*
 * Turns the fields of one packet into its 90 plain bytes and back, and enciphers or deciphers such
 * a block. A sender makes a packet, fills in its fields, encodes and then encrypts; a receiver
 * decrypts and then decodes. Both directions take their positions from the same offsets and switch
 * over the same types, so a change to a packet's layout has to be made in encode and decode alike.
 * No state outlives a call.
 */
#include "lookup/RendaloPacket.h"

#include <mbedtls/blowfish.h>

#include <cstring>

#include "payloads/ByteOrder.h"

namespace {

// Byte positions of the fields (first byte of each).
constexpr size_t kToken = 1;
// What follows byte 4 depends on the type, so several constants share a position: byte 5 may start
// a public value, an id, a registration value or a key.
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
// B comes before A in the packet: B takes bytes 37 to 42 and A bytes 43 to 48, two for the port
// and four for the address.
constexpr size_t kCandidateB = 37;
constexpr size_t kCandidateA = 43;
constexpr size_t kHelloKey = 21;
constexpr size_t kHelloName = 53;
constexpr size_t kAnswerName = 21;
constexpr size_t kAnswerKey = 58;

// The name is 37 bytes from 53 and the key 32 bytes from 58, and both sums are 90. A changed size
// that breaks this fails to build instead of writing past the packet.
static_assert(kHelloName + kRendaloNameSize == kRendaloPacketSize, "hello name ends the packet");
static_assert(kAnswerKey + kRendaloKeySize == kRendaloPacketSize, "answer key ends the packet");

// Decides for both directions whether bytes 1 to 4 are the token. For the other types, such as
// KeyOffer or PeerInfo, encode leaves these bytes zero and decode leaves the token 0 whatever they
// hold.
bool carriesToken(RendaloPacketType type)
{
    switch (type)
    {
    case RendaloPacketType::KeyAnswer:
    case RendaloPacketType::Register:
    case RendaloPacketType::KeepAlive:
    case RendaloPacketType::ConnectRequest:
    case RendaloPacketType::PeerHello:
    case RendaloPacketType::PeerHelloAnswer:
    case RendaloPacketType::PeerAck: return true;
    default: return false;
    }
}

// Port then IPv4 address, both as they travel (network order).
void putCandidate(uint8_t* p, const sockaddr_in& address)
{
    std::memcpy(p, &address.sin_port, 2);
    std::memcpy(p + 2, &address.sin_addr.s_addr, 4);
}

sockaddr_in readCandidate(const uint8_t* p)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address.sin_port, p, 2);
    std::memcpy(&address.sin_addr.s_addr, p + 2, 4);
    // Readers tell an absent candidate by its family: a port of 0 with a real address gives
    // AF_UNSPEC, just as six zero bytes do.
    address.sin_family = (address.sin_port != 0 && address.sin_addr.s_addr != 0) ? AF_INET : AF_UNSPEC;
    return address;
}

// Runs one whole packet through Blowfish in CFB mode, which works like a stream cipher: 90 bytes
// are eleven blocks of 8 and 2 bytes more, and need no padding. The result tells of library
// failures only; deciphering with a different key also gives 0.
int blowfishCfb(int mode, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out)
{
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    int result = mbedtls_blowfish_setkey(&context, key, kRendaloKeySize * 8);
    if (result == 0)
    {
        // The library changes the vector and the offset as it goes. Working on a copy and from
        // offset 0 keeps the caller's vector as it was and lets each packet be deciphered by
        // itself, whatever was lost or reordered before it.
        unsigned char vector[MBEDTLS_BLOWFISH_BLOCKSIZE];
        std::memcpy(vector, iv, sizeof vector);
        size_t offset = 0;
        result = mbedtls_blowfish_crypt_cfb64(&context, mode, kRendaloPacketSize, &offset, vector, in, out);
    }
    mbedtls_blowfish_free(&context);
    return result;
}

} // namespace

RendaloPacket rendaloPacket_make(RendaloPacketType type)
{
    RendaloPacket packet;
    // Zeroing the whole struct also gives its socket addresses family 0, which is AF_UNSPEC.
    std::memset(&packet, 0, sizeof packet);
    packet.type = type;
    return packet;
}

bool rendaloPacket_encode(const RendaloPacket& packet, uint8_t out[kRendaloPacketSize])
{
    const auto type = static_cast<uint8_t>(packet.type);
    // Checked before the buffer is touched, so a refused type leaves it as it was.
    if (type < 1 || type > 12)
        return false;
    std::memset(out, 0, kRendaloPacketSize);
    out[0] = type;
    if (carriesToken(packet.type))
        byteorder::putBe32(out + kToken, packet.token);
    switch (packet.type)
    {
    case RendaloPacketType::KeyOffer:
    case RendaloPacketType::KeyAnswer: std::memcpy(out + kPublicValue, packet.publicValue, kRendaloKeySize); break;
    case RendaloPacketType::Register:
        std::memcpy(out + kId, packet.id, kRendaloIdSize);
        std::memcpy(out + kPin, packet.pin, kRendaloPinSize);
        std::memcpy(out + kRegistrationValue, packet.registrationValue, 4);
        out[kRoleFlag] = packet.roleFlag;
        // The socket address already holds port and address in network order, so the bytes are
        // copied without a swap.
        std::memcpy(out + kLocalPort, &packet.local.sin_port, 2);
        std::memcpy(out + kLocalAddress, &packet.local.sin_addr.s_addr, 4);
        break;
    case RendaloPacketType::RegisterAnswer:
        std::memcpy(out + kAnswerValue, packet.registrationValue, 4);
        out[kAccepted] = packet.accepted;
        break;
    case RendaloPacketType::ConnectRequest:
    case RendaloPacketType::WrongPin:
        std::memcpy(out + kId, packet.id, kRendaloIdSize);
        std::memcpy(out + kPin, packet.pin, kRendaloPinSize);
        break;
    case RendaloPacketType::PeerInfo:
        std::memcpy(out + kPeerInfoKey, packet.key, kRendaloKeySize);
        putCandidate(out + kCandidateB, packet.candidateB);
        putCandidate(out + kCandidateA, packet.candidateA);
        break;
    case RendaloPacketType::PeerHello:
        std::memcpy(out + kId, packet.id, kRendaloIdSize);
        std::memcpy(out + kHelloKey, packet.key, kRendaloKeySize);
        std::memcpy(out + kHelloName, packet.name, kRendaloNameSize);
        break;
    case RendaloPacketType::PeerHelloAnswer:
        std::memcpy(out + kId, packet.id, kRendaloIdSize);
        std::memcpy(out + kAnswerName, packet.name, kRendaloNameSize);
        std::memcpy(out + kAnswerKey, packet.key, kRendaloKeySize);
        break;
    case RendaloPacketType::KeepAlive:
    case RendaloPacketType::KeepAliveAnswer:
    case RendaloPacketType::PeerAck: break;
    }
    return true;
}

bool rendaloPacket_decode(const uint8_t* data, size_t size, RendaloPacket* out)
{
    // The type byte is read only once the size is known to fit, and a refused packet leaves `out`
    // untouched.
    if (data == nullptr || size != kRendaloPacketSize || data[0] < 1 || data[0] > 12)
        return false;
    *out = rendaloPacket_make(static_cast<RendaloPacketType>(data[0]));
    if (carriesToken(out->type))
        out->token = byteorder::be32(data + kToken);
    switch (out->type)
    {
    case RendaloPacketType::KeyOffer:
    case RendaloPacketType::KeyAnswer: std::memcpy(out->publicValue, data + kPublicValue, kRendaloKeySize); break;
    case RendaloPacketType::Register:
        std::memcpy(out->id, data + kId, kRendaloIdSize);
        std::memcpy(out->pin, data + kPin, kRendaloPinSize);
        std::memcpy(out->registrationValue, data + kRegistrationValue, 4);
        out->roleFlag = data[kRoleFlag];
        // Unlike a candidate, the local address gets family AF_INET even when its port or address
        // is zero.
        out->local.sin_family = AF_INET;
        std::memcpy(&out->local.sin_port, data + kLocalPort, 2);
        std::memcpy(&out->local.sin_addr.s_addr, data + kLocalAddress, 4);
        break;
    case RendaloPacketType::RegisterAnswer:
        std::memcpy(out->registrationValue, data + kAnswerValue, 4);
        out->accepted = data[kAccepted];
        break;
    case RendaloPacketType::ConnectRequest:
    case RendaloPacketType::WrongPin:
        std::memcpy(out->id, data + kId, kRendaloIdSize);
        std::memcpy(out->pin, data + kPin, kRendaloPinSize);
        break;
    case RendaloPacketType::PeerInfo:
        std::memcpy(out->key, data + kPeerInfoKey, kRendaloKeySize);
        out->candidateB = readCandidate(data + kCandidateB);
        out->candidateA = readCandidate(data + kCandidateA);
        break;
    case RendaloPacketType::PeerHello:
        std::memcpy(out->id, data + kId, kRendaloIdSize);
        std::memcpy(out->key, data + kHelloKey, kRendaloKeySize);
        std::memcpy(out->name, data + kHelloName, kRendaloNameSize);
        break;
    case RendaloPacketType::PeerHelloAnswer:
        std::memcpy(out->id, data + kId, kRendaloIdSize);
        std::memcpy(out->name, data + kAnswerName, kRendaloNameSize);
        std::memcpy(out->key, data + kAnswerKey, kRendaloKeySize);
        break;
    case RendaloPacketType::KeepAlive:
    case RendaloPacketType::KeepAliveAnswer:
    case RendaloPacketType::PeerAck: break;
    }
    return true;
}

int rendaloRendezvous_encrypt(const uint8_t key[kRendaloKeySize], const uint8_t iv[kRendaloIvSize],
                              const uint8_t plain[kRendaloPacketSize], uint8_t out[kRendaloPacketSize])
{
    return blowfishCfb(MBEDTLS_BLOWFISH_ENCRYPT, key, iv, plain, out);
}

int rendaloRendezvous_decrypt(const uint8_t key[kRendaloKeySize], const uint8_t iv[kRendaloIvSize],
                              const uint8_t enciphered[kRendaloPacketSize], uint8_t out[kRendaloPacketSize])
{
    return blowfishCfb(MBEDTLS_BLOWFISH_DECRYPT, key, iv, enciphered, out);
}
