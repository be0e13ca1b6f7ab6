#include "connection/ToggleRendaloPayload.h"

#include <tinyxml2.h>

#include <cstring>

#include "connection/PayloadXml.h"

wxString ToggleRendaloPayload::toXml(int eventId) const
{
    return payloadxml::write("ToggleRendaloPayload", eventId, [this](tinyxml2::XMLPrinter& printer) {
        printer.PushAttribute("serverSerial", serverSerial.utf8_str().data());
        printer.PushAttribute("on", on ? "true" : "false");
    });
}

bool ToggleRendaloPayload::fromXml(const wxString& xml)
{
    return payloadxml::read(xml, [this](const tinyxml2::XMLElement& element) {
        serverSerial = payloadxml::fromUtf8(payloadxml::attribute(element, "serverSerial"));
        on = std::strcmp(payloadxml::attribute(element, "on"), "true") == 0;
    });
}
