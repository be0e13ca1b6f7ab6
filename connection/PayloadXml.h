#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>

namespace tinyxml2 {
class XMLElement;
class XMLPrinter;
}

// The XML form of the serialisable payloads that only the protocol handler
// reads: one empty element named after the class, eventId first, then one
// attribute per field; read back with the same conversions as every other
// serialisable payload.
namespace payloadxml {

// Writes one element: `fill` pushes the field attributes after eventId.
wxString write(const char* elementName, int eventId, const std::function<void(tinyxml2::XMLPrinter&)>& fill);

// Parses the text and calls `read` with its first element; false (nothing
// called) when the text is not well-formed XML or has no element.
bool read(const wxString& xml, const std::function<void(const tinyxml2::XMLElement&)>& read);

// The attribute's text, "" when missing.
const char* attribute(const tinyxml2::XMLElement& element, const char* name);

// The conversions: an unsigned 32-bit number as strtoul with base 10 reads
// it (0 when it does not fit in 32 bits), and atoi's reading of an integer.
uint32_t toUint32(const char* text);
int toInt(const char* text);
wxString fromUtf8(const char* text);

} // namespace payloadxml
