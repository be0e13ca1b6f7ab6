/*
 * Writes the payload as XML text and reads it back; both directions must use the same attribute
 * names.
 */
#include "payloads/AddressConnIdStringPayload.h"

#include "payloads/XmlAttributes.h"

wxString AddressConnIdStringPayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("AddressConnIdStringPayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.text("string", string);
    return xml.finish();
}

bool AddressConnIdStringPayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    // Assigned after a successful parse, so text that cannot be parsed leaves the fields
    // unchanged.
    address = xml.address("address");
    connectionId = xml.uint16("connectionId");
    string = xml.text("string");
    return true;
}
