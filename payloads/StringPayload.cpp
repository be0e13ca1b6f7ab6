/*
 * Carries one text as the "string" attribute of a single element; input that fails to parse leaves
 * the member unchanged.
 */
#include "payloads/StringPayload.h"

#include "payloads/XmlAttributes.h"

wxString StringPayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("StringPayload", eventId);
    xml.text("string", string);
    return xml.finish();
}

bool StringPayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    string = xml.text("string");
    return true;
}
