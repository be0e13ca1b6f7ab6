#pragma once

// Text from bytes that others sent as UTF-8 (servers, the network, local
// callers). Only well-formed UTF-8 becomes text (RFC 3629: shortest forms,
// no surrogates, nothing beyond U+10FFFF). The library's decoder also takes
// code points beyond U+10FFFF, and a text holding one can never be written
// as UTF-8 again: every later conversion fails, a settings file that held it
// could no longer be saved.

#include <wx/string.h>

#include <cstddef>

namespace utf8 {

bool isValid(const char* data, size_t length);

// The text of the bytes; the empty text when they are not valid UTF-8.
wxString decode(const char* data, size_t length);
wxString decode(const char* zeroTerminated);

} // namespace utf8
