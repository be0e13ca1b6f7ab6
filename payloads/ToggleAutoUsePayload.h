/*
 * Holds the server, device and state of one auto-use request; its numbers start at 0, which is
 * also what a missing attribute reads as.
 */
#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// Flip an auto-use rule.
class ToggleAutoUsePayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
};
