#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// Add or remove a reverse client of a server.
class ReversePayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    uint32_t clientPort = 0;
};
