/*
 * Pairs a local device's name with the connection id, address, ids and serial of the remote
 * device, plus the hub and port that one hangs from.
 */
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// Links a local device to the remote device behind it.
class OsDeviceBoundEventPayload : public wxObject
{
public:
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString osDeviceName;
    wxString serverSerial;
    uint32_t parentHubAddress = 0;
    std::array<uint8_t, 16> parentHubContainerID{};
    uint8_t parentHubPort = 0;
    uint8_t parentHubContainerIDPrefix = 0;
};
