#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

// What the client driver reads of the application's records of remote
// devices (each finder takes the application's connection-state lock).
class DeviceRecordFinder
{
public:
    virtual ~DeviceRecordFinder() = default;

    // The device's serial text, vendor and product ids; *found false (and
    // the empty text) when no record holds the device.
    virtual wxString findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                      uint16_t& idProduct, bool& found) = 0;

    // The device's parent-hub fields; *found false when no record holds it.
    virtual void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                                uint8_t& parentHubPort, bool& found) = 0;
};
