#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// Rename the server of that serial.
class RenameServerPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
};
