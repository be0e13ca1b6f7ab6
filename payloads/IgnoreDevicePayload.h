/*
 * Names the device to ignore, by default with zero ids, an empty serial and no qualification by
 * serial.
 */
#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// Ignore a device.
class IgnoreDevicePayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;
};
