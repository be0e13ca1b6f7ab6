#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The server's answer to a use request: result 0 bound, otherwise a failure code.
class BindAckEvent : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};
