#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The server's answer to a port power request.
class PortPowerControlAckPayload : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};
