/*
 * Converts the payload to and from XML attributes; both directions must use the same attribute
 * names.
 */
#include "connection/ToggleRendaloPayload.h"

#include "payloads/XmlAttributes.h"

wxString ToggleRendaloPayload::toXml(int eventId) const
{
    XmlAttributeWriter writer("ToggleRendaloPayload", eventId);
    writer.text("serverSerial", serverSerial);
    writer.flag("on", on);
    return writer.finish();
}

bool ToggleRendaloPayload::fromXml(const wxString& xml)
{
    XmlAttributeReader reader;
    // Text that cannot be parsed leaves both fields unchanged.
    if (!reader.parse(xml))
        return false;
    serverSerial = reader.text("serverSerial");
    on = reader.flag("on");
    return true;
}
