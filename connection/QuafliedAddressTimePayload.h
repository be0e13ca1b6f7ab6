#pragma once

#include <wx/object.h>

#include <cstdint>

// A time value a server reports for one device (AddressTimeReply82, 86).
class QuafliedAddressTimePayload : public wxObject
{
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t time = 0;
};
