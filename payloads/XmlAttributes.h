#pragma once

// Writing and reading the one-element XML form of the serialisable payloads.
// The writer emits <ClassName eventId="N" field="value" .../> followed by a
// line feed; the reader takes the first element of a document and converts
// attribute texts the way the payloads have always read them (see the
// conversion functions below).

#include <wx/string.h>

#include <cstdint>
#include <memory>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLPrinter;
} // namespace tinyxml2

namespace xmlnum {

// Unsigned decimal as strtoul does it: leading white space and one sign are
// accepted, the number ends at the first non-digit, a minus sign wraps the
// value modulo 2^32. No digits, or a magnitude that does not fit in 32 bits,
// gives 0. Used for every `address` attribute.
uint32_t parseAddress(const char* text);

// Signed decimal as atoi does it: leading white space, an optional sign, the
// digits up to the first non-digit; no digits gives 0. The value is then cut
// to 32 bits (callers cut it further to the width of their field).
int32_t parseAtoi(const char* text);

} // namespace xmlnum

class XmlAttributeWriter
{
public:
    XmlAttributeWriter(const char* elementName, int eventId);
    ~XmlAttributeWriter();
    XmlAttributeWriter(const XmlAttributeWriter&) = delete;
    XmlAttributeWriter& operator=(const XmlAttributeWriter&) = delete;

    void text(const char* name, const wxString& value);
    void number(const char* name, int32_t value);   // "%d"
    void number(const char* name, uint32_t value);  // "%u"
    void number(const char* name, uint16_t value) { number(name, static_cast<uint32_t>(value)); }
    void number(const char* name, uint8_t value) { number(name, static_cast<uint32_t>(value)); }
    void flag(const char* name, bool value);         // "true" / "false"

    // Closes the element and returns the whole text.
    wxString finish();

private:
    std::unique_ptr<tinyxml2::XMLPrinter> printer_;
    bool closed_ = false;
};

class XmlAttributeReader
{
public:
    XmlAttributeReader();
    ~XmlAttributeReader();
    XmlAttributeReader(const XmlAttributeReader&) = delete;
    XmlAttributeReader& operator=(const XmlAttributeReader&) = delete;

    // Parses `xml` and finds its first element, whatever its name. False when
    // the text is not well-formed XML or holds no element at all.
    bool parse(const wxString& xml);

    // Each reader gives the field's value for a missing attribute too: the
    // empty text, 0 or false.
    wxString text(const char* name) const;
    uint32_t address(const char* name) const;
    int32_t int32(const char* name) const;
    uint32_t uint32(const char* name) const;  // atoi rule, cut to 32 bits
    uint16_t uint16(const char* name) const;  // atoi rule, low 16 bits
    uint8_t uint8(const char* name) const;    // atoi rule, low 8 bits
    bool flag(const char* name) const;        // true only for exactly "true"

private:
    const char* raw(const char* name) const;

    std::unique_ptr<tinyxml2::XMLDocument> document_;
    const tinyxml2::XMLElement* element_ = nullptr;
};
