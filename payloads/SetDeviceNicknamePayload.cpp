/*
 * Writes the payload's six fields as attributes of one XML element and reads them back under the
 * same names, so an attribute renamed in toXml must be renamed in fromXml too.
 */
#include "payloads/SetDeviceNicknamePayload.h"

#include "payloads/XmlAttributes.h"

wxString SetDeviceNicknamePayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("SetDeviceNicknamePayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.number("idVendor", idVendor);
    xml.number("idProduct", idProduct);
    xml.text("deviceSerial", deviceSerial);
    xml.text("nickname", nickname);
    return xml.finish();
}

bool SetDeviceNicknamePayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    // A text that does not parse leaves the fields as they were; after a successful parse, a
    // missing attribute reads as 0 or an empty text.
    if (!xml.parse(text))
        return false;
    address = xml.address("address");
    connectionId = xml.uint16("connectionId");
    idVendor = xml.uint16("idVendor");
    idProduct = xml.uint16("idProduct");
    deviceSerial = xml.text("deviceSerial");
    nickname = xml.text("nickname");
    return true;
}
