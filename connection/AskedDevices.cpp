#include "connection/AskedDevices.h"

void AskedDevices::tidy(std::map<uint32_t, Device>::iterator it)
{
    const Device& device = it->second;
    if (device.openUses == 0 && device.openStops == 0 && !device.granted)
        devices_.erase(it);
}

void AskedDevices::useSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++devices_[address].openUses;
}

void AskedDevices::stopSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device& device = devices_[address];
    device.openUses = 0;
    ++device.openStops;
}

void AskedDevices::givenBack(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return;
    it->second.openUses = 0;
    it->second.granted = false;
    tidy(it);
}

bool AskedDevices::bindAnswered(uint32_t address, int32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it == devices_.end() || it->second.openUses == 0)
        return false;
    if (status == kPendingStatus)
        return true;
    --it->second.openUses;
    if (status == kGrantedStatus)
        it->second.granted = true;
    tidy(it);
    return true;
}

bool AskedDevices::unbindAnswered(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return false;
    Device& device = it->second;
    if (device.openStops == 0 && !device.granted)
        return false;
    if (device.openStops > 0)
        --device.openStops;
    device.granted = false;
    tidy(it);
    return true;
}

bool AskedDevices::granted(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    return it != devices_.end() && it->second.granted;
}
