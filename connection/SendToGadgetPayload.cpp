/*
 * Stores three numbers as XML attributes and reads them back; toXml and fromXml must keep using
 * the same attribute names.
 */
#include "connection/SendToGadgetPayload.h"

#include "payloads/XmlAttributes.h"

wxString SendToGadgetPayload::toXml(int eventId) const
{
    XmlAttributeWriter writer("SendToGadgetPayload", eventId);
    writer.number("address", address);
    writer.number("myConnectionId", myConnectionId);
    writer.number("targetConnectionId", targetConnectionId);
    return writer.finish();
}

bool SendToGadgetPayload::fromXml(const wxString& xml)
{
    XmlAttributeReader reader;
    // Fields are assigned only after a successful parse, so false leaves the earlier values.
    if (!reader.parse(xml))
        return false;
    address = reader.address("address");
    myConnectionId = reader.uint16("myConnectionId");
    targetConnectionId = reader.uint16("targetConnectionId");
    return true;
}
