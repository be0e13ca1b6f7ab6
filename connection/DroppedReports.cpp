#include "connection/DroppedReports.h"

#include <algorithm>

void DroppedReports::dropped(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
    if ((it != addresses_.end() && *it == address) || addresses_.size() >= kMost)
        return;
    addresses_.insert(it, address);
    count_.store(addresses_.size());
}

void DroppedReports::passed(uint32_t address)
{
    // Every report that goes on passes here: most servers never had one
    // dropped.
    if (count_.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
    if (it == addresses_.end() || *it != address)
        return;
    addresses_.erase(it);
    count_.store(addresses_.size());
}

bool DroppedReports::contains(uint32_t address) const
{
    if (count_.load() == 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::binary_search(addresses_.begin(), addresses_.end(), address);
}
