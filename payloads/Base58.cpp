/*
 * Converts between bytes and Base58 text by long multiplication and division with a carry. The two
 * directions are not exact inverses: encoding keeps each leading zero byte as a "1", while
 * decoding reads one number into a fixed width, where leading ones add nothing.
 */
#include "payloads/Base58.h"

#include <algorithm>
#include <vector>

namespace {

const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digitValue(unsigned char c)
{
    for (int i = 0; i < 58; ++i)
        if (static_cast<unsigned char>(kAlphabet[i]) == c)
            return i;
    return -1;
}

} // namespace

std::string base58Encode(const uint8_t* data, size_t length)
{
    size_t zeros = 0;
    while (zeros < length && data[zeros] == 0)
        ++zeros;

    // Base-58 digits of the rest, least significant first.
    std::vector<uint8_t> digits;
    for (size_t i = zeros; i < length; ++i)
    {
        unsigned carry = data[i];
        for (uint8_t& digit : digits)
        {
            // Multiplies the digits so far by 256 and adds the new byte. Bytes 1, 0 make 256, held
            // as digits 24, 4 because 4 * 58 + 24 = 256.
            carry += static_cast<unsigned>(digit) << 8;
            digit = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0)
        {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }

    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text.push_back(kAlphabet[*it]);
    return text;
}

bool base58Encode(const uint8_t* data, size_t length, char* out, size_t outSize)
{
    const std::string text = base58Encode(data, length);
    if (out == nullptr || outSize < text.size() + 1)
        return false;
    text.copy(out, text.size());
    out[text.size()] = '\0';
    return true;
}

bool base58DecodeNumber(const std::string& text, uint8_t* out, size_t width)
{
    std::vector<uint8_t> value(width, 0); // most significant byte first
    for (unsigned char c : text)
    {
        const int digit = digitValue(c);
        if (digit < 0)
            return false;
        unsigned carry = static_cast<unsigned>(digit);
        for (size_t i = width; i-- > 0;)
        {
            carry += static_cast<unsigned>(value[i]) * 58;
            value[i] = static_cast<uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        // A carry beyond the top byte means the value is too large: with width 1, "5Q" is 255 and
        // fits, while "5R" is 256 and fails.
        if (carry != 0)
            return false;
    }
    std::copy(value.begin(), value.end(), out);
    return true;
}
