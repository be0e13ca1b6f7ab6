#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "payloads/DeviceEvent.h"

// The devices of one connection record in the order the reports keep
// (newest first), each found by its address in constant time: every
// report and every request looks its device up, and a server may report
// hundreds. All devices of a record share its connection id, so the
// address alone keys them.
class DeviceList
{
public:
    using const_iterator = std::list<DeviceEvent>::const_iterator;

    DeviceList() = default;
    DeviceList(const DeviceList& other);
    DeviceList& operator=(const DeviceList& other);

    const_iterator begin() const { return devices_.begin(); }
    const_iterator end() const { return devices_.end(); }
    size_t size() const { return devices_.size(); }
    bool empty() const { return devices_.empty(); }

    // The device at this address, or null.
    DeviceEvent* find(uint32_t address);
    const DeviceEvent* find(uint32_t address) const;

    // Adds the device first or last; a device already at its address is
    // replaced where it stands instead.
    DeviceEvent& push_front(const DeviceEvent& device);
    DeviceEvent& push_back(const DeviceEvent& device);

    // Removes the device at this address; false when there was none.
    bool erase(uint32_t address);
    void clear();

private:
    DeviceEvent& insert(std::list<DeviceEvent>::iterator where, const DeviceEvent& device);
    void reindex();

    std::list<DeviceEvent> devices_;
    std::unordered_map<uint32_t, std::list<DeviceEvent>::iterator> byAddress_;
};
