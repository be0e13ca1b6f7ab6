#pragma once

#include <wx/object.h>

#include <cstdint>
#include <vector>

// A server's list of gadgets for one device: `size` entries of 130 bytes
// each, uninterpreted (AvailableGadgets).
class AvailableGadgetsPayload : public wxObject
{
public:
    uint16_t connectionId = 0;
    uint32_t address = 0;
    int32_t size = 0;
    std::vector<uint8_t> data;
};
