#pragma once

#include <wx/string.h>

#include "payloads/SerializablePayload.h"

// Switch the rendezvous service of the server with that serial on or off
// (PerformToggleRendalo).
class ToggleRendaloPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    bool on = false;
};
