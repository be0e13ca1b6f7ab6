/*
 * Turns the eight fields into attributes of one XML element and back, matching them by name, so
 * the two methods need the same names but not the same order of calls.
 */
#include "payloads/ToggleAutoUsePayload.h"

#include "payloads/XmlAttributes.h"

wxString ToggleAutoUsePayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("ToggleAutoUsePayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    xml.text("serverInterfaceName", serverInterfaceName);
    xml.number("idProduct", idProduct);
    xml.number("idVendor", idVendor);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.number("state", state);
    return xml.finish();
}

bool ToggleAutoUsePayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    serverName = xml.text("serverName");
    serverInterfaceName = xml.text("serverInterfaceName");
    idProduct = xml.uint16("idProduct");
    idVendor = xml.uint16("idVendor");
    // An address too large for 32 bits reads as 0, while the narrower fields keep their low bits:
    // a connectionId of "65537" becomes 1, a state of "256" becomes 0.
    address = xml.address("address");
    connectionId = xml.uint16("connectionId");
    state = xml.uint8("state");
    return true;
}
