#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// One text whose meaning the id gives.
class StringPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString string;
};
