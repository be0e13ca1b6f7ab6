/*
 * Turns payload fields into a one-element XML text and back. write and read deal with the element
 * itself and leave its attributes to the caller's callback, which can use attribute and the
 * conversions to get typed values.
 */
#include "connection/PayloadXml.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdlib>

namespace payloadxml {

wxString write(const char* elementName, int eventId, const std::function<void(tinyxml2::XMLPrinter&)>& fill)
{
    // With a null file the printer collects the text in memory, where CStr finds it.
    tinyxml2::XMLPrinter printer(nullptr, false);
    printer.OpenElement(elementName);
    printer.PushAttribute("eventId", eventId);
    fill(printer);
    printer.CloseElement();
    return wxString::FromUTF8(printer.CStr());
}

bool read(const wxString& xml, const std::function<void(const tinyxml2::XMLElement&)>& read)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const wxScopedCharBuffer text = xml.utf8_str();
    if (document.Parse(text.data(), text.length()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* element = document.FirstChildElement();
    if (!element)
        return false;
    read(*element);
    return true;
}

const char* attribute(const tinyxml2::XMLElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value ? value : "";
}

uint32_t toUint32(const char* text)
{
    errno = 0;
    const unsigned long value = std::strtoul(text, nullptr, 10);
    if (errno == ERANGE || value > 0xFFFFFFFFul)
    {
        // A negative text wraps as strtoul does; only a true overflow gives 0.
        const long long asSigned = std::strtoll(text, nullptr, 10);
        // Where long has 64 bits, "-1" comes out of strtoul as a huge value, is read here as -1
        // and becomes 4294967295; "4294967296" is positive and gives 0.
        if (errno != ERANGE && asSigned < 0 && asSigned >= -0xFFFFFFFFll)
            return static_cast<uint32_t>(asSigned);
        return 0;
    }
    return static_cast<uint32_t>(value);
}

int toInt(const char* text) { return std::atoi(text); }

wxString fromUtf8(const char* text) { return wxString::FromUTF8(text); }

} // namespace payloadxml
