/*
 * Checks bytes against the well-formed UTF-8 ranges before the library decodes them, so decode
 * gives the whole text or an empty one, with no partial result. The check walks one character at a
 * time: the lead byte fixes the length and the bounds of the second byte.
 */
#include "payloads/Utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

bool isValid(const char* data, size_t length)
{
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    while (i < length)
    {
        const uint8_t lead = p[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The range of the second byte depends on the lead byte; every
        // further byte is 80..BF.
        size_t count = 0;
        uint8_t low = 0x80, high = 0xBF;
        // C0 and C1 could only begin overlong forms and 80..BF cannot lead a character, so these
        // reach the final else and fail.
        if (lead >= 0xC2 && lead <= 0xDF)
            count = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            count = 3;
            if (lead == 0xE0)
                low = 0xA0; // no overlong form
            else if (lead == 0xED)
                high = 0x9F; // no surrogate
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            count = 4;
            if (lead == 0xF0)
                low = 0x90; // no overlong form
            else if (lead == 0xF4)
                high = 0x8F; // nothing beyond U+10FFFF
        }
        else
            return false;
        // The length is tested first so that the reads stay inside the data: E2 82 at the end
        // leaves 2 bytes where 3 are needed and is refused.
        if (length - i < count || p[i + 1] < low || p[i + 1] > high)
            return false;
        for (size_t k = 2; k < count; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += count;
    }
    return true;
}

wxString decode(const char* data, size_t length)
{
    // Empty input and malformed input give the same result; a caller that must tell them apart
    // asks isValid.
    if (length == 0 || !isValid(data, length))
        return wxString();
    return wxString::FromUTF8(data, length);
}

wxString decode(const char* zeroTerminated) { return decode(zeroTerminated, std::strlen(zeroTerminated)); }

} // namespace utf8
