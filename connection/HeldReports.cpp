#include "connection/HeldReports.h"

#include "connection/EventCredit.h"

namespace {

// Beyond the event and its texts: its node in the list and in the index,
// the share and count beside it, and the allocator's header of each block
// (the two nodes and up to ten texts), generously.
constexpr size_t kPlaceBytes = 256;

} // namespace

size_t HeldReports::bytesOf(const DeviceEvent& device) { return eventShare(device) + kPlaceBytes; }

bool HeldReports::hold(DeviceEvent device, size_t share)
{
    forget(device.address);
    const size_t bytes = bytesOf(device);
    if (index_.size() >= maxDevices_ || bytes > maxBytes_ - bytes_)
        return false;
    const uint32_t address = device.address;
    order_.push_back(Held{std::move(device), share, bytes});
    index_.emplace(address, std::prev(order_.end()));
    bytes_ += bytes;
    return true;
}

void HeldReports::forget(uint32_t address)
{
    const auto it = index_.find(address);
    if (it == index_.end())
        return;
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
}

void HeldReports::offer(const std::function<Taken(DeviceEvent& device, size_t share)>& take)
{
    for (auto it = order_.begin(); it != order_.end();)
    {
        const uint32_t address = it->device.address;
        const Taken taken = take(it->device, it->share);
        if (taken == Taken::Stop)
            return;
        if (taken == Taken::No)
        {
            ++it;
            continue;
        }
        bytes_ -= it->bytes;
        index_.erase(address);
        it = order_.erase(it);
    }
}
