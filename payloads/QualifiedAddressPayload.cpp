/*
 * Writes the address and connection id as numeric XML attributes and reads them back, each through
 * the reader call for its own kind.
 */
#include "payloads/QualifiedAddressPayload.h"

#include "payloads/XmlAttributes.h"

wxString QualifiedAddressPayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("QualifiedAddressPayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    return xml.finish();
}

bool QualifiedAddressPayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    address = xml.address("address");
    connectionId = xml.uint16("connectionId");
    return true;
}
