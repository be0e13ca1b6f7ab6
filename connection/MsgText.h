#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Texts in fixed-width fields of server messages. A field's text ends at its
// first zero byte or at the end of the field, whichever comes first; nothing
// beyond the field is ever read.
namespace msgtext {

// Number of bytes before the first zero byte, at most `width`.
size_t fieldLength(const uint8_t* field, size_t width);

// The same, but at most `maxBytes`: a longer text is cut before the
// character that crosses the limit, so that UTF-8 stays valid, and `cut` is
// set. Looks at no more than maxBytes + 1 bytes of the field.
size_t boundedLength(const uint8_t* field, size_t width, size_t maxBytes, bool* cut);

// The UTF-8 text of a field; text that is not valid UTF-8 gives "".
wxString readUtf8(const uint8_t* field, size_t width);

// A text that the server writes in its C library's locale encoding (user
// messages): taken as UTF-8 when it is valid UTF-8, else as Latin-1, so that
// no byte sequence loses the whole text.
wxString readLocale(const uint8_t* field, size_t width);

// The UTF-8 bytes of a text.
std::string utf8(const wxString& text);

// Copies at most `maxBytes` UTF-8 bytes of the text into `field` (a cut may
// fall inside a multi-byte character) and returns how many were copied. The
// bytes after them are left as they are (zero in a freshly built message).
size_t writeUtf8(uint8_t* field, size_t maxBytes, const wxString& text);

} // namespace msgtext
