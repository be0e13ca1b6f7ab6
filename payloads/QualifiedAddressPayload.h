#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// One remote device: its address on the server and the server's connection id.
class QualifiedAddressPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
};
