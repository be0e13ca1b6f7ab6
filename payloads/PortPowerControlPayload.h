#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Switch a device port's power on (1) or off (0).
class PortPowerControlPayload : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t on = 0;
};
