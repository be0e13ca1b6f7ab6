/*
 * Writes host and port as XML attributes and reads them back under the same names, which must
 * match in both methods.
 */
#include "payloads/HostPortPayload.h"

#include "payloads/XmlAttributes.h"

wxString HostPortPayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("HostPortPayload", eventId);
    xml.text("host", host);
    xml.number("port", port);
    return xml.finish();
}

bool HostPortPayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    host = xml.text("host");
    port = xml.int32("port");
    return true;
}
