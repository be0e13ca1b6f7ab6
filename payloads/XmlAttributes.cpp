/*
 * Writes one XML element made of attributes through tinyxml2 and reads such an element back. The
 * writer's constructor opens the element and adds eventId; further attributes must be pushed
 * before finish closes it and returns the text. The reader needs a successful parse first; its
 * getters then look attributes up by name and turn a missing one into 0, false or an empty text.
 */
#include "payloads/XmlAttributes.h"

#include <tinyxml2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payloads/Utf8.h"

namespace xmlnum {

// Skips leading white space, takes one optional sign and stops at the first character that is not
// a digit, so " 12x" gives 12 and "x12" gives 0.
uint32_t parseAddress(const char* text)
{
    if (!text)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
    {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(*p))
        return 0;
    uint64_t magnitude = 0;
    for (; std::isdigit(*p); ++p)
    {
        magnitude = magnitude * 10 + (*p - '0');
        // Testing after each digit keeps the 64-bit value below about 43 billion, so it cannot
        // wrap: "4294967296" passes the limit at its last digit.
        if (magnitude > UINT32_MAX)
            return 0; // does not fit in 32 bits
    }
    const uint32_t value = static_cast<uint32_t>(magnitude);
    // A minus sign wraps modulo 2^32, so "-1" gives 4294967295.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

int32_t parseAtoi(const char* text)
{
    if (!text)
        return 0;
    // strtol saturates on overflow where atoi's result is undefined; the
    // saturated value is then cut to 32 bits like every other value.
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
}

} // namespace xmlnum

// ---- writer ----

XmlAttributeWriter::XmlAttributeWriter(const char* elementName, int eventId)
    : printer_(new tinyxml2::XMLPrinter(nullptr, /*compact=*/false))
{
    printer_->OpenElement(elementName);
    number("eventId", static_cast<int32_t>(eventId));
}

XmlAttributeWriter::~XmlAttributeWriter() = default;

void XmlAttributeWriter::text(const char* name, const wxString& value)
{
    printer_->PushAttribute(name, static_cast<const char*>(value.utf8_str()));
}

void XmlAttributeWriter::number(const char* name, int32_t value)
{
    // The longest value, "-2147483648", needs 11 characters and the ending zero.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    printer_->PushAttribute(name, buffer);
}

void XmlAttributeWriter::number(const char* name, uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u", value);
    printer_->PushAttribute(name, buffer);
}

void XmlAttributeWriter::flag(const char* name, bool value)
{
    printer_->PushAttribute(name, value ? "true" : "false");
}

// May be called again: closed_ keeps the element from being closed twice. CStrSize counts the
// ending zero, which the decoded length leaves out.
wxString XmlAttributeWriter::finish()
{
    if (!closed_)
    {
        printer_->CloseElement();
        closed_ = true;
    }
    // The printer's text is UTF-8; decode it as such so that texts outside
    // ASCII survive whatever the process locale is.
    return wxString::FromUTF8(printer_->CStr(), printer_->CStrSize() - 1);
}

// ---- reader ----

XmlAttributeReader::XmlAttributeReader() = default;
XmlAttributeReader::~XmlAttributeReader() = default;

bool XmlAttributeReader::parse(const wxString& xml)
{
    // The pointer leads into the old document, so it is cleared before that document is replaced;
    // after a failed parse the getters then find no element.
    element_ = nullptr;
    document_.reset(new tinyxml2::XMLDocument(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE));
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    if (document_->Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    element_ = document_->FirstChildElement();
    return element_ != nullptr;
}

const char* XmlAttributeReader::raw(const char* name) const
{
    return element_ ? element_->Attribute(name) : nullptr;
}

wxString XmlAttributeReader::text(const char* name) const
{
    const char* value = raw(name);
    // A value that is not well-formed UTF-8 reads as the empty text, the same as a missing
    // attribute.
    return value ? utf8::decode(value) : wxString();
}

uint32_t XmlAttributeReader::address(const char* name) const { return xmlnum::parseAddress(raw(name)); }

int32_t XmlAttributeReader::int32(const char* name) const { return xmlnum::parseAtoi(raw(name)); }

uint32_t XmlAttributeReader::uint32(const char* name) const
{
    return static_cast<uint32_t>(xmlnum::parseAtoi(raw(name)));
}

uint16_t XmlAttributeReader::uint16(const char* name) const
{
    // Keeps the low 16 bits: "65537" reads as 1 and "-1" as 65535.
    return static_cast<uint16_t>(xmlnum::parseAtoi(raw(name)));
}

uint8_t XmlAttributeReader::uint8(const char* name) const
{
    return static_cast<uint8_t>(xmlnum::parseAtoi(raw(name)));
}

bool XmlAttributeReader::flag(const char* name) const
{
    const char* value = raw(name);
    // The comparison is exact, so "True" and "1" both read as false.
    return value && std::strcmp(value, "true") == 0;
}
