#pragma once

#include <cstdint>

#include "payloads/SerializablePayload.h"

// Send a device of one connection's server to another connection's server
// (PerformSendToGadget); myConnectionId selects the sending connection.
class SendToGadgetPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t myConnectionId = 0;
    uint16_t targetConnectionId = 0;
};
