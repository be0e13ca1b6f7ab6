#include "connection/SendToGadgetPayload.h"

#include <tinyxml2.h>

#include "connection/PayloadXml.h"

wxString SendToGadgetPayload::toXml(int eventId) const
{
    return payloadxml::write("SendToGadgetPayload", eventId, [this](tinyxml2::XMLPrinter& printer) {
        printer.PushAttribute("address", static_cast<unsigned>(address));
        printer.PushAttribute("myConnectionId", static_cast<unsigned>(myConnectionId));
        printer.PushAttribute("targetConnectionId", static_cast<unsigned>(targetConnectionId));
    });
}

bool SendToGadgetPayload::fromXml(const wxString& xml)
{
    return payloadxml::read(xml, [this](const tinyxml2::XMLElement& element) {
        address = payloadxml::toUint32(payloadxml::attribute(element, "address"));
        myConnectionId = static_cast<uint16_t>(payloadxml::toInt(payloadxml::attribute(element, "myConnectionId")));
        targetConnectionId =
            static_cast<uint16_t>(payloadxml::toInt(payloadxml::attribute(element, "targetConnectionId")));
    });
}
