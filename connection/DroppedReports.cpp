/*
 * Keeps one list of addresses sorted for binary search, each marked held or lost, under a mutex.
 * dropped() and held() feed note(), which inserts or re-marks an address, and passed() removes it.
 * count_ and lost_ mirror the list as atomics, so an empty list is answered without the lock.
 */
#include "connection/DroppedReports.h"

#include <algorithm>

void DroppedReports::dropped(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    note(address, false);
}

void DroppedReports::held(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    note(address, true);
}

void DroppedReports::note(uint32_t address, bool held)
{
    auto it = std::lower_bound(noted_.begin(), noted_.end(), address, before);
    const bool known = it != noted_.end() && it->address == address;
    if (known && it->held == held)
        return;
    const size_t lost = lost_.load();
    // With 1024 lost already, a further one sets a flag instead of being noted. A known address
    // here is a held one turning lost: its note goes, and lost_ stays at 1024, since held notes
    // are not counted in it.
    if (!held && lost >= kMost)
    {
        // Past the notes: a USE of it waits for its answer, and the server
        // is still asked again when listed.
        lostUnnoted_.store(true);
        if (known)
            noted_.erase(it);
    }
    else if (known)
    {
        it->held = held;
        lost_.store(held ? lost - 1 : lost + 1);
    }
    else
    {
        noted_.insert(it, Noted{address, held});
        lost_.store(held ? lost : lost + 1);
    }
    count_.store(noted_.size());
}

void DroppedReports::passed(uint32_t address)
{
    // Every report that goes on passes here: most servers never had one
    // dropped.
    if (count_.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(noted_.begin(), noted_.end(), address, before);
    if (it == noted_.end() || it->address != address)
        return;
    if (!it->held)
        lost_.store(lost_.load() - 1);
    noted_.erase(it);
    count_.store(noted_.size());
}

bool DroppedReports::contains(uint32_t address) const
{
    if (count_.load() == 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(noted_.begin(), noted_.end(), address, before);
    return it != noted_.end() && it->address == address;
}
