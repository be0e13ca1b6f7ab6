/*
 * Counts requests per device address in one map and matches each arriving answer against those
 * counts. A change to an entry's counts or grant is followed by tell(), which works out the
 * standing over all devices again. tidy() and tell() rely on their caller holding mutex_. Releases
 * the client made on its own wait in a separate list.
 */
#include "connection/AskedDevices.h"
#include "connection/SteadyNanos.h"

#include <algorithm>

void AskedDevices::tidy(std::map<uint32_t, Device>::iterator it)
{
    // Call this last on an entry: a reference to the device is dead once it is erased. pendingTold
    // needs no check, as it is set only while a use is open.
    const Device& device = it->second;
    if (device.openUses == 0 && device.openStops == 0 && !device.granted)
        devices_.erase(it);
}

void AskedDevices::tell()
{
    Standing standing;
    const int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kUseAnswerWait).count();
    for (const auto& entry : devices_)
    {
        const Device& device = entry.second;
        standing.used = standing.used || device.granted;
        // (When one of a device's open uses is answered, the others count
        // from the first's sending on: never longer than they should.)
        if (device.openUses > 0 && (standing.askedUntil == 0 || device.openSince + wait < standing.askedUntil))
            standing.askedUntil = device.openSince + wait;
    }
    if (standing == told_)
        return;
    told_ = standing;
    // Runs with mutex_ held, so the watcher must not call back into a method that locks it.
    if (watcher_)
        watcher_(standing);
}

void AskedDevices::useSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device& device = devices_[address];
    // Only the first open use starts the clock: uses sent at 0 s and 2 s leave askedUntil at 3 s,
    // not 5 s.
    if (device.openUses++ == 0)
        device.openSince = steadyNanos();
    device.pendingTold = false;
    tell();
}

void AskedDevices::stopSent(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device& device = devices_[address];
    device.openUses = 0;
    device.pendingTold = false;
    ++device.openStops;
    tell();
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
    // openStops stays, so an unanswered stop request keeps the entry through tidy().
    it->second.openUses = 0;
    it->second.pendingTold = false;
    it->second.granted = false;
    tidy(it);
    tell();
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
    // A refusal leaves an earlier grant standing.
    if (status == kGrantedStatus)
        device.granted = true;
    tidy(it);
    tell();
    return Bind::Final;
}

AskedDevices::Unbind AskedDevices::unbindAnswered(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    // An open stop request takes the answer before the list of releases does, as the address can
    // stand in both.
    if (it != devices_.end() && (it->second.openStops > 0 || it->second.granted))
    {
        Device& device = it->second;
        if (device.openStops > 0)
            --device.openStops;
        device.granted = false;
        tidy(it);
        tell();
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
