/*
 * Carries the server's serial and the client's host and port through XML; the port is read as 32
 * bits, the width of its field.
 */
#include "payloads/ReversePayload.h"

#include "payloads/XmlAttributes.h"

wxString ReversePayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("ReversePayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("clientHost", clientHost);
    xml.number("clientPort", clientPort);
    return xml.finish();
}

bool ReversePayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    clientHost = xml.text("clientHost");
    clientPort = xml.uint32("clientPort");
    return true;
}
