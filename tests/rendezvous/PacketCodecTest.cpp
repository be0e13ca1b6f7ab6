// The rendezvous packets: every type's layout against bytes written out by
// hand from the packet table, the checks of the reader, the cipher against
// a published Blowfish CFB-64 vector, and the byte order of the X25519 values
// against the vectors of RFC 7748.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lookup/RendaloKeyAgreement.h"
#include "lookup/RendaloPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One field of an expected packet. Its position counts from the start of the packet, type byte
// included, so the first field after the type is at 1.
struct Field
{
    size_t at;
    Bytes bytes;
};

// 90 zero bytes with the type in byte 0 and the fields at their positions.
Bytes packetBytes(uint8_t type, std::initializer_list<Field> fields)
{
    // The copy below does no bounds check, so position plus length may not pass 90. The
    // PeerHelloAnswer row reaches the limit exactly: a 32-byte key at 58 ends at 90.
    Bytes out(90, 0);
    out[0] = type;
    for (const Field& f : fields)
        std::copy(f.bytes.begin(), f.bytes.end(), out.begin() + static_cast<long>(f.at));
    return out;
}

// Counting bytes, so a field that is shifted, cut short or reversed compares unequal, which a
// field of equal bytes might not. run(0x40, 16) gives 0x40 to 0x4F.
Bytes run(uint8_t first, size_t count)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Takes two digits per byte, so "0123" gives 0x01, 0x23. An odd last digit would be dropped
// without notice, and std::stoi throws where a pair does not start with a hex digit.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Works on its own copy, so the caller's vector keeps its order.
Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// N is deduced from the array, so the test bytes must fill the field exactly. The ASSERT needs a
// void function and leaves only this helper: after a size mismatch the caller goes on with the
// field unset.
template <size_t N>
void setBytes(uint8_t (&field)[N], const Bytes& bytes)
{
    ASSERT_EQ(bytes.size(), N);
    std::memcpy(field, bytes.data(), N);
}

// Copies the array into a vector so that EXPECT_EQ compares and prints the contents. Two plain
// arrays would be compared by their addresses.
template <size_t N>
Bytes of(const uint8_t (&field)[N])
{
    return Bytes(field, field + N);
}

sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in a;
    // Clears the padding of sockaddr_in too, so no stack bytes are left in it.
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

void expectAddress(const sockaddr_in& actual, const sockaddr_in& expected, const char* what)
{
    // Compares member by member, leaving the padding out. Port and address are turned to host
    // order only so that a failure prints readable numbers.
    EXPECT_EQ(actual.sin_family, expected.sin_family) << what;
    EXPECT_EQ(ntohs(actual.sin_port), ntohs(expected.sin_port)) << what;
    EXPECT_EQ(ntohl(actual.sin_addr.s_addr), ntohl(expected.sin_addr.s_addr)) << what;
}

// Compares the fields that the packet's type does not carry as well. The expected packets start
// from rendaloPacket_make, so a reader that fills in a foreign field, or leaves one with other
// contents than make gives it, fails here.
void expectSame(const RendaloPacket& actual, const RendaloPacket& expected)
{
    EXPECT_EQ(static_cast<int>(actual.type), static_cast<int>(expected.type));
    EXPECT_EQ(actual.token, expected.token);
    EXPECT_EQ(of(actual.publicValue), of(expected.publicValue));
    EXPECT_EQ(of(actual.id), of(expected.id));
    EXPECT_EQ(of(actual.pin), of(expected.pin));
    EXPECT_EQ(of(actual.registrationValue), of(expected.registrationValue));
    EXPECT_EQ(actual.accepted, expected.accepted);
    EXPECT_EQ(actual.roleFlag, expected.roleFlag);
    expectAddress(actual.local, expected.local, "local");
    EXPECT_EQ(of(actual.key), of(expected.key));
    expectAddress(actual.candidateA, expected.candidateA, "candidate A");
    expectAddress(actual.candidateB, expected.candidateB, "candidate B");
    EXPECT_EQ(of(actual.name), of(expected.name));
}

// One packet in both forms: the struct that the encoder takes and the 90 bytes it must give. The
// reader is tested in the other direction with the same pair.
struct Row
{
    const char* what;
    RendaloPacket packet;
    Bytes bytes;
};

std::vector<Row> rows()
{
    // The token 0xA1B2C3D4 as it stands in a packet, most significant byte first.
    const Bytes token = {0xA1, 0xB2, 0xC3, 0xD4};
    const Bytes id = run(0x40, 16);
    const Bytes pin = {0x57, 0x2E, 0x47, 0x94};
    const Bytes key = run(0x80, 32);
    // The name field is 37 bytes: the six letters, then 31 zeros that belong to the expected bytes
    // too.
    Bytes name(37, 0);
    std::memcpy(name.data(), "client", 6);
    std::vector<Row> table;

    // p is used again for the rows below. Each starts with a new rendaloPacket_make, so no field
    // of the row before is carried over.
    RendaloPacket p = rendaloPacket_make(RendaloPacketType::KeyOffer);
    setBytes(p.publicValue, run(1, 32));
    table.push_back({"KeyOffer", p, packetBytes(1, {{5, run(1, 32)}})});

    p = rendaloPacket_make(RendaloPacketType::KeyAnswer);
    p.token = 0x11223344;
    setBytes(p.publicValue, run(0x21, 32));
    table.push_back({"KeyAnswer", p, packetBytes(2, {{1, {0x11, 0x22, 0x33, 0x44}}, {5, run(0x21, 32)}})});

    p = rendaloPacket_make(RendaloPacketType::Register);
    p.token = 0xA1B2C3D4;
    setBytes(p.id, id);
    setBytes(p.pin, pin);
    setBytes(p.registrationValue, {9, 8, 7, 6});
    p.roleFlag = 1;
    // Goes out as port, then address: 8080 is 0x1F90, so bytes 30 and 31 are 1F 90 and the address
    // follows at 32.
    p.local = ipv4("10.1.2.3", 8080);
    table.push_back({"Register", p,
                     packetBytes(3, {{1, token},
                                     {5, id},
                                     {21, pin},
                                     {25, {9, 8, 7, 6}},
                                     {29, {1}},
                                     {30, {0x1F, 0x90}},
                                     {32, {10, 1, 2, 3}}})});

    p = rendaloPacket_make(RendaloPacketType::RegisterAnswer);
    setBytes(p.registrationValue, {0xDE, 0xAD, 0xBE, 0xEF});
    p.accepted = 1;
    table.push_back({"RegisterAnswer", p, packetBytes(4, {{5, {0xDE, 0xAD, 0xBE, 0xEF}}, {9, {1}}})});

    p = rendaloPacket_make(RendaloPacketType::KeepAlive);
    p.token = 0xA1B2C3D4;
    table.push_back({"KeepAlive", p, packetBytes(5, {{1, token}})});

    p = rendaloPacket_make(RendaloPacketType::ConnectRequest);
    p.token = 0xA1B2C3D4;
    setBytes(p.id, id);
    setBytes(p.pin, pin);
    table.push_back({"ConnectRequest", p, packetBytes(6, {{1, token}, {5, id}, {21, pin}})});

    p = rendaloPacket_make(RendaloPacketType::PeerInfo);
    setBytes(p.key, key);
    // Candidate B comes before A in the packet. B's port 50001 is 0xC351 at 37 with its address at
    // 39; A's port 40000 is 0x9C40 at 43 with its address at 45. Differing values make a swap
    // show.
    p.candidateA = ipv4("198.51.100.7", 40000);
    p.candidateB = ipv4("192.168.1.20", 50001);
    table.push_back({"PeerInfo", p,
                     packetBytes(7, {{5, key},
                                     {37, {0xC3, 0x51}},
                                     {39, {192, 168, 1, 20}},
                                     {43, {0x9C, 0x40}},
                                     {45, {198, 51, 100, 7}}})});

    p = rendaloPacket_make(RendaloPacketType::PeerHello);
    p.token = 0xA1B2C3D4;
    setBytes(p.id, id);
    setBytes(p.key, key);
    setBytes(p.name, name);
    table.push_back({"PeerHello", p, packetBytes(8, {{1, token}, {5, id}, {21, key}, {53, name}})});

    // The same fields as PeerHello, but name and key change places: the name takes 21 to 57 and
    // the key 58 to 89, where PeerHello has the key at 21 and the name at 53.
    p = rendaloPacket_make(RendaloPacketType::PeerHelloAnswer);
    p.token = 0xA1B2C3D4;
    setBytes(p.id, id);
    setBytes(p.name, name);
    setBytes(p.key, key);
    table.push_back({"PeerHelloAnswer", p, packetBytes(9, {{1, token}, {5, id}, {21, name}, {58, key}})});

    table.push_back({"KeepAliveAnswer", rendaloPacket_make(RendaloPacketType::KeepAliveAnswer), packetBytes(10, {})});

    p = rendaloPacket_make(RendaloPacketType::PeerAck);
    p.token = 0xA1B2C3D4;
    table.push_back({"PeerAck", p, packetBytes(11, {{1, token}})});

    // Carries no token, so bytes 1 to 4 stay zero, while id and PIN stand where ConnectRequest has
    // them.
    p = rendaloPacket_make(RendaloPacketType::WrongPin);
    setBytes(p.id, id);
    setBytes(p.pin, pin);
    table.push_back({"WrongPin", p, packetBytes(12, {{5, id}, {21, pin}})});
    return table;
}

} // namespace

// Encoder and reader are each held against the handwritten bytes, not against each other. A wrong
// position shared by both would survive a plain round trip but fails here.
TEST(RendezvousPacket, EveryTypeEncodesAndDecodesAtItsPositions)
{
    for (const Row& row : rows())
    {
        SCOPED_TRACE(row.what);
        uint8_t encoded[90];
        // A filling other than zero: the expected packets are zero outside their fields, so the
        // encoder must write all 90 bytes itself and not rely on a cleared buffer.
        std::memset(encoded, 0xEE, sizeof encoded);
        ASSERT_TRUE(rendaloPacket_encode(row.packet, encoded));
        EXPECT_EQ(Bytes(encoded, encoded + 90), row.bytes);

        RendaloPacket decoded;
        ASSERT_TRUE(rendaloPacket_decode(row.bytes.data(), row.bytes.size(), &decoded));
        expectSame(decoded, row.packet);
    }
}

TEST(RendezvousPacket, ReaderIgnoresBytesOutsideTheTypesFields)
{
    // Fields of other types are not read: a KeepAliveAnswer full of bytes is
    // only a type, a PeerAck gives only its token.
    Bytes noise(90, 0x5A);
    noise[0] = 10;
    RendaloPacket decoded;
    ASSERT_TRUE(rendaloPacket_decode(noise.data(), noise.size(), &decoded));
    expectSame(decoded, rendaloPacket_make(RendaloPacketType::KeepAliveAnswer));

    noise[0] = 11;
    ASSERT_TRUE(rendaloPacket_decode(noise.data(), noise.size(), &decoded));
    RendaloPacket ack = rendaloPacket_make(RendaloPacketType::PeerAck);
    // Bytes 1 to 4 of the noise, read as one number.
    ack.token = 0x5A5A5A5A;
    expectSame(decoded, ack);
}

// The 89 and 91 byte cases begin with 1, a known type, so only the size can be the reason to
// refuse them. The type cases have the right size and lie just outside 1 to 12, or at the end of
// the byte's range.
TEST(RendezvousPacket, ReaderRefusesWrongSizesAndUnknownTypes)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"89 bytes", Bytes(89, 1)},
        {"91 bytes", Bytes(91, 1)},
        {"empty", Bytes()},
        {"type 0", packetBytes(0, {})},
        {"type 13", packetBytes(13, {})},
        {"type 255", packetBytes(255, {})},
    };
    for (const Case& c : cases)
    {
        RendaloPacket decoded;
        // The empty case hands in a null pointer with size 0, so the reader must refuse it before
        // it touches the data.
        EXPECT_FALSE(rendaloPacket_decode(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &decoded))
            << c.what;
    }
    RendaloPacket bad = rendaloPacket_make(RendaloPacketType::KeyOffer);
    // The encoder has to refuse an unknown type too, here the first number after WrongPin, which
    // is 12.
    bad.type = static_cast<RendaloPacketType>(13);
    uint8_t out[90];
    EXPECT_FALSE(rendaloPacket_encode(bad, out));
}

// A PeerInfo with an unusable candidate still decodes; the candidate's family alone tells that it
// is absent. Candidate B is left all zero in each case and so must read as AF_UNSPEC throughout.
TEST(RendezvousPacket, CandidatesWithoutAddressOrPortCountAsAbsent)
{
    struct Case
    {
        const char* what;
        Bytes candidateA;
        int familyA;
    } cases[] = {
        {"zero port", {0, 0, 10, 0, 0, 1}, AF_UNSPEC},
        {"zero address", {0x9C, 0x40, 0, 0, 0, 0}, AF_UNSPEC},
        {"both set", {0x9C, 0x40, 10, 0, 0, 1}, AF_INET},
    };
    for (const Case& c : cases)
    {
        const Bytes bytes = packetBytes(7, {{43, c.candidateA}});
        RendaloPacket decoded;
        ASSERT_TRUE(rendaloPacket_decode(bytes.data(), bytes.size(), &decoded)) << c.what;
        EXPECT_EQ(decoded.candidateA.sin_family, c.familyA) << c.what;
        EXPECT_EQ(decoded.candidateB.sin_family, AF_UNSPEC) << c.what;
    }
}

TEST(RendezvousCipher, BlowfishCfb64MatchesThePublishedVector)
{
    // The classic Blowfish CFB-64 vector: key 0123456789ABCDEFF0E1D2C3B4A59687,
    // IV FEDCBA9876543210, plaintext "7654321 Now is the time for " and its
    // NUL. Blowfish uses its key bytes cyclically, so the 128-bit key written
    // twice is the same cipher under a 256-bit key. CFB is a stream mode: the
    // first 29 bytes of a packet that starts with the text are the vector.
    const Bytes key16 = hex("0123456789ABCDEFF0E1D2C3B4A59687");
    Bytes key = key16;
    key.insert(key.end(), key16.begin(), key16.end());
    const Bytes iv = hex("FEDCBA9876543210");
    const Bytes expected = hex("E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3");

    // The text is 28 bytes long, and the cleared array supplies the NUL at index 28 that the
    // vector includes. The filling therefore starts at 29.
    uint8_t plain[90] = {};
    std::memcpy(plain, "7654321 Now is the time for ", 28);
    for (size_t i = 29; i < 90; ++i)
        plain[i] = static_cast<uint8_t>(i);
    uint8_t enciphered[90];
    ASSERT_EQ(rendaloRendezvous_encrypt(key.data(), iv.data(), plain, enciphered), 0);
    EXPECT_EQ(Bytes(enciphered, enciphered + 29), expected);

    uint8_t back[90];
    ASSERT_EQ(rendaloRendezvous_decrypt(key.data(), iv.data(), enciphered, back), 0);
    // Compares the whole packet. 90 bytes are 11 cipher blocks of 8 and 2 bytes more, so the round
    // trip covers the incomplete last block as well.
    EXPECT_EQ(Bytes(back, back + 90), Bytes(plain, plain + 90));

    // Every packet starts afresh from the IV: the same plain packet always
    // gives the same bytes, and another IV other bytes.
    uint8_t again[90];
    ASSERT_EQ(rendaloRendezvous_encrypt(key.data(), iv.data(), plain, again), 0);
    EXPECT_EQ(Bytes(again, again + 90), Bytes(enciphered, enciphered + 90));
    const Bytes zeroIv(8, 0);
    ASSERT_EQ(rendaloRendezvous_encrypt(key.data(), zeroIv.data(), plain, again), 0);
    EXPECT_NE(Bytes(again, again + 29), expected);
}

namespace {

// A seeded random generator for the mbedtls calls below. The generator keeps a pointer to the
// entropy member for reseeding, so an object must stay where it was made.
struct TestRandom
{
    TestRandom()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // EXPECT and not ASSERT, because the fatal form returns from the function and googletest
        // does not allow that in a constructor.
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    }
    ~TestRandom()
    {
        // Freed before the entropy context that it points to.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

} // namespace

// First puts the RFC's private key into a pair by hand and checks both outputs against reversed
// vectors, then lets two generated pairs agree. The second part alone would not notice a wrong
// byte order used on both sides.
TEST(RendezvousKeyAgreement, PublicValueAndAgreedKeyAreBigEndianFormsOfTheRfcVectors)
{
    // RFC 7748 section 6.1, in its own (little-endian) byte order.
    const Bytes alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const Bytes bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    TestRandom random;
    RendaloKeyPair pair;
    rendaloKeyPair_init(&pair);
    // Must come before the multiplication below, which takes the curve and its base point G from
    // pair.group.
    ASSERT_EQ(rendaloKeyPair_loadGroup(&pair), 0);
    mbedtls_ecp_keypair alice;
    mbedtls_ecp_keypair_init(&alice);
    // mbedtls reads a Curve25519 private key in little-endian order and sets the fixed bits that
    // X25519 asks for, so the RFC bytes go in unreversed.
    ASSERT_EQ(mbedtls_ecp_read_key(MBEDTLS_ECP_DP_CURVE25519, &alice, alicePrivate.data(), alicePrivate.size()), 0);
    // A copy, so alice and pair each own their number and can each be freed.
    ASSERT_EQ(mbedtls_mpi_copy(&pair.secret, &alice.d), 0);
    // Computes the public point from the known secret, in place of rendaloKeyPair_generate, which
    // would choose a random one. The random source only blinds the calculation; the result stays
    // the RFC's.
    ASSERT_EQ(mbedtls_ecp_mul(&pair.group, &pair.publicPoint, &pair.secret, &pair.group.G, mbedtls_ctr_drbg_random,
                              &random.drbg),
              0);

    uint8_t publicValue[32];
    ASSERT_EQ(rendaloKeyPair_writePublic(&pair, publicValue), 0);
    EXPECT_EQ(Bytes(publicValue, publicValue + 32), reversed(alicePublic));

    uint8_t agreed[32];
    // The peer's value is expected big-endian, hence the reversal. The temporary vector lives
    // until the call has returned, so its data pointer is valid throughout.
    ASSERT_EQ(rendaloKeyPair_agree(&pair, reversed(bobPublic).data(), mbedtls_ctr_drbg_random, &random.drbg, agreed),
              0);
    EXPECT_EQ(Bytes(agreed, agreed + 32), reversed(shared));

    // Two fresh pairs agree on one key.
    RendaloKeyPair other;
    rendaloKeyPair_init(&other);
    ASSERT_EQ(rendaloKeyPair_loadGroup(&other), 0);
    ASSERT_EQ(rendaloKeyPair_generate(&other, mbedtls_ctr_drbg_random, &random.drbg), 0);
    // pair takes a new secret in place of the RFC's and keeps its loaded group. publicValue still
    // holds the old public value until it is written again below, which has to happen before other
    // uses it.
    ASSERT_EQ(rendaloKeyPair_generate(&pair, mbedtls_ctr_drbg_random, &random.drbg), 0);
    uint8_t otherPublic[32], mine[32], theirs[32];
    ASSERT_EQ(rendaloKeyPair_writePublic(&pair, publicValue), 0);
    ASSERT_EQ(rendaloKeyPair_writePublic(&other, otherPublic), 0);
    // Each side combines its own secret with the public value of the other, and both must reach
    // the same 32 bytes.
    ASSERT_EQ(rendaloKeyPair_agree(&pair, otherPublic, mbedtls_ctr_drbg_random, &random.drbg, mine), 0);
    ASSERT_EQ(rendaloKeyPair_agree(&other, publicValue, mbedtls_ctr_drbg_random, &random.drbg, theirs), 0);
    EXPECT_EQ(Bytes(mine, mine + 32), Bytes(theirs, theirs + 32));

    mbedtls_ecp_keypair_free(&alice);
    rendaloKeyPair_free(&other);
    rendaloKeyPair_free(&pair);
}
