/*
 * Reads and writes text in fixed-width message fields. The readers find the length with
 * fieldLength before they decode, so that decoding stays inside the field; the writer copies UTF-8
 * bytes and adds no terminator.
 */
#include "connection/MsgText.h"

#include <wx/strconv.h>

#include <algorithm>
#include <cstring>

#include "payloads/Utf8.h"
namespace msgtext {

size_t fieldLength(const uint8_t* field, size_t width)
{
    const void* zero = std::memchr(field, 0, width);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
}

size_t boundedLength(const uint8_t* field, size_t width, size_t maxBytes, bool* cut)
{
    // One byte past the limit is enough to tell an exact fit from a longer text: with maxBytes 4
    // and width 10, a length of 5 means cut.
    const size_t length = fieldLength(field, maxBytes < width ? maxBytes + 1 : width);
    *cut = length > maxBytes;
    if (!*cut)
        return length;
    // The byte after the limit continues a character: the character goes.
    size_t kept = maxBytes;
    // With a limit of 4 and the text "abc€", field[4] is a continuation byte, so kept steps back
    // to 3 and the whole character goes.
    for (int back = 0; back < 3 && kept > 0 && (field[kept] & 0xC0) == 0x80; ++back)
        --kept;
    return kept;
}

wxString readUtf8(const uint8_t* field, size_t width)
{
    const size_t length = fieldLength(field, width);
    if (length == 0)
        return wxString();
    return utf8::decode(reinterpret_cast<const char*>(field), length);
}

wxString readLocale(const uint8_t* field, size_t width)
{
    const size_t length = fieldLength(field, width);
    if (length == 0)
        return wxString();
    wxString text = utf8::decode(reinterpret_cast<const char*>(field), length);
    if (text.empty())
        text = wxString(reinterpret_cast<const char*>(field), wxConvISO8859_1, length);
    return text;
}

std::string utf8(const wxString& text)
{
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

size_t writeUtf8(uint8_t* field, size_t maxBytes, const wxString& text)
{
    const std::string bytes = utf8(text);
    const size_t count = std::min(bytes.size(), maxBytes);
    std::memcpy(field, bytes.data(), count);
    return count;
}

} // namespace msgtext
