#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// A device needs a password (wrongPassword: the one given was wrong).
class RequestDevicePasswordPayload : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool wrongPassword = false;
};
