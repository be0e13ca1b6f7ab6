/*
 * Keeps devices in a list for order and in a hash map from address to list iterator for lookup.
 * Insertion and removal go through both containers, so each map entry points at a live list node.
 * List iterators survive changes to other nodes, which is why the map can hold them.
 */
#include "app/DeviceList.h"

DeviceList::DeviceList(const DeviceList& other) : devices_(other.devices_) { reindex(); }

DeviceList& DeviceList::operator=(const DeviceList& other)
{
    if (this != &other)
    {
        // The copied nodes are new, so the map must be rebuilt; copied iterators would still point
        // into the other object's list.
        devices_ = other.devices_;
        reindex();
    }
    return *this;
}

void DeviceList::reindex()
{
    byAddress_.clear();
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
        byAddress_.emplace(it->address, it);
}

DeviceEvent* DeviceList::find(uint32_t address)
{
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : &*it->second;
}

const DeviceEvent* DeviceList::find(uint32_t address) const
{
    return const_cast<DeviceList*>(this)->find(address);
}

DeviceEvent& DeviceList::insert(std::list<DeviceEvent>::iterator where, const DeviceEvent& device)
{
    if (DeviceEvent* present = find(device.address))
    {
        *present = device;
        return *present;
    }
    auto it = devices_.insert(where, device);
    byAddress_.emplace(device.address, it);
    return *it;
}

DeviceEvent& DeviceList::push_front(const DeviceEvent& device) { return insert(devices_.begin(), device); }

DeviceEvent& DeviceList::push_back(const DeviceEvent& device) { return insert(devices_.end(), device); }

bool DeviceList::erase(uint32_t address)
{
    auto it = byAddress_.find(address);
    if (it == byAddress_.end())
        return false;
    // The list node goes first because its iterator is read from the map entry erased next.
    devices_.erase(it->second);
    byAddress_.erase(it);
    return true;
}

void DeviceList::clear()
{
    devices_.clear();
    byAddress_.clear();
}
