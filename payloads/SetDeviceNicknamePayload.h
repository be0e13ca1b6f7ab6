/*
 * Holds the data of one nickname request; its numbers start at 0, and fromXml overwrites every
 * field once its text has parsed.
 */
#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// Set a device's nickname on its server.
class SetDeviceNicknamePayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};
