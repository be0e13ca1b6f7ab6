/*
 * Carries serial and name through XML as two text attributes; fromXml assigns them only after the
 * parse has succeeded, so they change together or not at all.
 */
#include "payloads/RenameServerPayload.h"

#include "payloads/XmlAttributes.h"

wxString RenameServerPayload::toXml(int eventId) const
{
    XmlAttributeWriter xml("RenameServerPayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    return xml.finish();
}

bool RenameServerPayload::fromXml(const wxString& text)
{
    XmlAttributeReader xml;
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    serverName = xml.text("serverName");
    return true;
}
