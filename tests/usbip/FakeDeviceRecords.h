/*
 * Answers two device look-ups from a map that tests fill through add. Both report a hit through
 * found and leave the other output arguments untouched on a miss. One mutex guards the map, so
 * look-ups may run on other threads while a test adds records.
 */
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "usbip/DeviceRecordFinder.h"

namespace usbiptest {

// The application's records of remote devices as the driver reads them.
class FakeDeviceRecords : public DeviceRecordFinder
{
public:
    struct Record
    {
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        wxString deviceSerial;
        uint32_t parentHubAddress = 0;
        std::array<uint8_t, 16> parentHubContainerID{};
        uint8_t parentHubContainerIDPrefix = 0;
        uint8_t parentHubPort = 0;
        bool hasHubInfo = true; // false: the second look-up misses
    };

    // Adding the same connection and address again replaces the earlier record.
    void add(uint16_t connectionId, uint32_t address, const Record& record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[{connectionId, address}] = record;
    }

    wxString findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                              bool& found) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find({connectionId, address});
        found = it != records_.end();
        if (!found)
            return wxString();
        idVendor = it->second.idVendor;
        idProduct = it->second.idProduct;
        return it->second.deviceSerial;
    }

    // A record with hasHubInfo false is a hit for findDeviceString but a miss here, which gives a
    // known device without hub data.
    void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                        std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                        uint8_t& parentHubPort, bool& found) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find({connectionId, address});
        found = it != records_.end() && it->second.hasHubInfo;
        if (!found)
            return;
        parentHubAddress = it->second.parentHubAddress;
        parentHubContainerID = it->second.parentHubContainerID;
        parentHubContainerIDPrefix = it->second.parentHubContainerIDPrefix;
        parentHubPort = it->second.parentHubPort;
    }

private:
    std::mutex mutex_;
    // The key holds both numbers, so the same address on two connections means two separate
    // records.
    std::map<std::pair<uint16_t, uint32_t>, Record> records_;
};

} // namespace usbiptest
