#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The server's answer to a stop-using request; result 2 means this client was taken off the device.
class UnbindAckEvent : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};
