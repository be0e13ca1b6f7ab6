#include "connection/AskedDevices.h"

#include <algorithm>

void AskedDevices::tidy(std::map<uint32_t, Device>::iterator it)
{
    const Device& device = it->second;
    if (device.openUses == 0 && device.openStops == 0 && !device.granted)
        devices_.erase(it);
}

void AskedDevices::tell(bool askedBefore)
{
    const bool asked = !devices_.empty();
    if (asked != askedBefore && watcher_)
        watcher_(asked);
}

void AskedDevices::useSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool before = !devices_.empty();
    Device& device = devices_[address];
    ++device.openUses;
    device.pendingTold = false;
    tell(before);
}

void AskedDevices::stopSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool before = !devices_.empty();
    Device& device = devices_[address];
    device.openUses = 0;
    device.pendingTold = false;
    ++device.openStops;
    tell(before);
}

void AskedDevices::givenBack(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenBack_.size() == kMaxGivenBack)
        givenBack_.pop_front();
    givenBack_.push_back(address);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return;
    const bool before = !devices_.empty();
    it->second.openUses = 0;
    it->second.pendingTold = false;
    it->second.granted = false;
    tidy(it);
    tell(before);
}

AskedDevices::Bind AskedDevices::bindAnswered(uint32_t address, int32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it == devices_.end() || it->second.openUses == 0)
        return Bind::Unasked;
    Device& device = it->second;
    if (status == kPendingStatus)
    {
        if (device.pendingTold)
            return Bind::PendingAgain;
        device.pendingTold = true;
        return Bind::Pending;
    }
    --device.openUses;
    device.pendingTold = false;
    if (status == kGrantedStatus)
        device.granted = true;
    tidy(it);
    tell(true);
    return Bind::Final;
}

AskedDevices::Unbind AskedDevices::unbindAnswered(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it != devices_.end() && (it->second.openStops > 0 || it->second.granted))
    {
        Device& device = it->second;
        if (device.openStops > 0)
            --device.openStops;
        device.granted = false;
        tidy(it);
        tell(true);
        return Unbind::Ours;
    }
    auto given = std::find(givenBack_.begin(), givenBack_.end(), address);
    if (given == givenBack_.end())
        return Unbind::Unasked;
    givenBack_.erase(given);
    return Unbind::GivenBack;
}

bool AskedDevices::granted(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    return it != devices_.end() && it->second.granted;
}
