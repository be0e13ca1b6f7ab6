/*
 * Passes device lookups on to the application, so that code holding a DeviceRecordFinder needs to
 * know nothing of LocalApplication. Both overrides hand the caller's out parameters straight
 * through, and no record is kept here.
 */
#pragma once

#include "app/LocalApplication.h"
#include "usbip/DeviceRecordFinder.h"

// The application's records of remote devices, as the client driver reads
// them.
class ApplicationDeviceRecords : public DeviceRecordFinder
{
public:
    explicit ApplicationDeviceRecords(LocalApplication& application) : application_(application) {}

    wxString findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                              bool& found) override
    {
        return application_.findDeviceString(connectionId, address, idVendor, idProduct, found);
    }

    void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                        std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                        uint8_t& parentHubPort, bool& found) override
    {
        application_.findDeviceInfo(connectionId, address, parentHubAddress, parentHubContainerID,
                                    parentHubContainerIDPrefix, parentHubPort, found);
    }

private:
    // Held by reference, not owned: the application must outlive this object.
    LocalApplication& application_;
};
