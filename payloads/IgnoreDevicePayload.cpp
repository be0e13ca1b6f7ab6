/*
 * Turns the device's ids, serial and serial flag into XML attributes and back, each under one name
 * that both methods spell out.
 */
#include "payloads/IgnoreDevicePayload.h"

#include "payloads/XmlAttributes.h"

wxString IgnoreDevicePayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("IgnoreDevicePayload", eventId);
    xml.number("idVendor", idVendor);
    xml.number("idProduct", idProduct);
    xml.number("connectionId", connectionId);
    xml.text("deviceSerial", deviceSerial);
    xml.flag("qualifyBySerial", qualifyBySerial);
    return xml.finish();
}

bool IgnoreDevicePayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    // The three numbers are read with the 16-bit reader to match the width of their fields.
    idVendor = xml.uint16("idVendor");
    idProduct = xml.uint16("idProduct");
    connectionId = xml.uint16("connectionId");
    deviceSerial = xml.text("deviceSerial");
    qualifyBySerial = xml.flag("qualifyBySerial");
    return true;
}
