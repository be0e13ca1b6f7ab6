/*
 * Checks Base58 encoding and decoding against fixed pairs, buffer limits and malformed input. The
 * two directions are deliberately not symmetric: encoding keeps leading zero bytes as "1"
 * characters, while decoding treats the text as one number and right-aligns it in a field of the
 * given width. Several tests prefill the output so that an untouched buffer can be told from a
 * written one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "payloads/Base58.h"

namespace {

// Takes ints so that the tables can be written without a cast per byte; values above 255 would be
// cut to their low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

struct Vector
{
    std::vector<uint8_t> data;
    const char* text;
};

// Reference pairs of the Bitcoin alphabet, written out by hand.
const std::vector<Vector>& vectors()
{
    // The pair "2g" shows the arithmetic: 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the
    // alphabet are "2" and "g".
    static const std::vector<Vector> table = {
        {{}, ""},
        {bytes({0x61}), "2g"},
        {bytes({0x62, 0x62, 0x62}), "a3gV"},
        {bytes({0x63, 0x63, 0x63}), "aPEr"},
        {bytes({0x51, 0x6b, 0x6f, 0xcd, 0x0f}), "ABnLTmg"},
        {bytes({0xbf, 0x4f, 0x89, 0x00, 0x1e, 0x67, 0x02, 0x74, 0xdd}), "3SEo3LWLoPntC"},
        {bytes({0x57, 0x2e, 0x47, 0x94}), "3EFU7m"},
        {bytes({0xec, 0xac, 0x89, 0xca, 0xd9, 0x39, 0x23, 0xc0, 0x23, 0x21}), "EJDM8drfXA6uyA"},
        {bytes({0x10, 0xc8, 0x51, 0x1e}), "Rt5zm"},
        {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "1111111111"},
        {bytes({0x00, 0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86, 0xb6, 0x7d, 0x06, 0x52,
                0x99, 0x92, 0x59, 0x15, 0xae, 0xb1, 0x72, 0xc0, 0x66, 0x47}),
         "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    };
    return table;
}

TEST(Base58, EncodesReferenceVectors)
{
    for (const auto& v : vectors())
        EXPECT_EQ(base58Encode(v.data.data(), v.data.size()), v.text);
}

TEST(Base58, LeadingZeroBytesBecomeOnesInFrontOfTheNumber)
{
    // The temporary vector lives until the end of the full expression, so its data pointer is
    // valid throughout the call.
    EXPECT_EQ(base58Encode(bytes({0, 0, 0x61}).data(), 3), "112g");
    std::vector<uint8_t> id(16, 0);
    EXPECT_EQ(base58Encode(id.data(), id.size()), std::string(16, '1'));
}

TEST(Base58, BufferFormFailsWithoutOutputWhenTooSmall)
{
    const auto pin = bytes({0x57, 0x2e, 0x47, 0x94}); // "3EFU7m"
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    // Six characters need seven bytes with the terminator, which makes 6 and 7 the two sides of
    // the limit.
    EXPECT_FALSE(base58Encode(pin.data(), pin.size(), buffer, 6)); // no room for the terminator
    EXPECT_EQ(buffer[0], 'x');
    ASSERT_TRUE(base58Encode(pin.data(), pin.size(), buffer, 7));
    EXPECT_STREQ(buffer, "3EFU7m");
    // A 16-byte id of all 0xff fits the 40-byte buffers the reports use.
    std::vector<uint8_t> id(16, 0xff);
    ASSERT_TRUE(base58Encode(id.data(), id.size(), buffer, sizeof buffer));
    // All 0xff is the largest 16-byte value, so 22 characters plus the terminator is the most that
    // such an id can need.
    EXPECT_EQ(std::strlen(buffer), 22u);
}

TEST(Base58, DecodesNumbersIntoFixedWidth)
{
    // The nonzero filler shows that short numbers also overwrite the high bytes with zeros.
    uint8_t pin[4] = {9, 9, 9, 9};
    ASSERT_TRUE(base58DecodeNumber("3EFU7m", pin, 4));
    EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), bytes({0x57, 0x2e, 0x47, 0x94}));
    // Leading ones add nothing; the empty text is 0.
    ASSERT_TRUE(base58DecodeNumber("1112g", pin, 4));
    EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), bytes({0, 0, 0, 0x61}));
    ASSERT_TRUE(base58DecodeNumber("", pin, 4));
    EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), bytes({0, 0, 0, 0}));

    // Round trip of a 16-byte id.
    const auto id = bytes({0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff});
    uint8_t back[16] = {};
    ASSERT_TRUE(base58DecodeNumber(base58Encode(id.data(), id.size()), back, 16));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), id);
}

TEST(Base58, DecodeRejectsForeignCharactersAndOverflow)
{
    uint8_t out[4] = {7, 7, 7, 7};
    for (const char* text : {"3EF0", "O", "I", "l", "ab-c", "\xc3\xa9"})
    {
        EXPECT_FALSE(base58DecodeNumber(text, out, 4)) << text;
        EXPECT_EQ(out[0], 7);
    }
    // 2^32 does not fit four bytes; 2^32-1 does.
    const auto max = bytes({0xff, 0xff, 0xff, 0xff});
    const auto maxText = base58Encode(max.data(), 4);
    EXPECT_TRUE(base58DecodeNumber(maxText, out, 4));
    // Five bytes starting with 1 are exactly 2^32, the smallest number that overflows the field.
    const auto over = bytes({0x01, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(base58DecodeNumber(base58Encode(over.data(), 5), out, 4));
}

} // namespace
