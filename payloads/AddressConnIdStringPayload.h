#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// One remote device and a text (password, nickname, event text or configuration entry).
class AddressConnIdStringPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};
