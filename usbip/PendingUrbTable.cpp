/*
 * Keeps requests in a hash map under one mutex, keyed by connection, device address and the
 * request's sequence number, which a reply brings back as its tag. Ownership moves in with add and
 * out to whichever of take or takeForUnlink comes first; the other then finds nothing and gets
 * null, so a stored request is handed out at most once.
 */
#include "usbip/PendingUrbTable.h"

void PendingUrbTable::add(std::unique_ptr<PendingUrb> urb)
{
    const Key key{urb->connectionId, urb->address, urb->seqnum};
    // Locals are destroyed in reverse order, so standing before the lock means the old request,
    // and perhaps the last reference to its link, goes after the mutex is free.
    std::unique_ptr<PendingUrb> replaced; // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<PendingUrb>& slot = entries_[key];
    replaced = std::move(slot);
    slot = std::move(urb);
}

std::unique_ptr<PendingUrb> PendingUrbTable::take(uint16_t connectionId, uint32_t address, uint32_t tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key{connectionId, address, tag});
    if (it == entries_.end())
        return nullptr;
    std::unique_ptr<PendingUrb> urb = std::move(it->second);
    entries_.erase(it);
    return urb;
}

std::shared_ptr<UsbipLink> PendingUrbTable::linkOf(uint16_t connectionId, uint32_t address, uint32_t tag) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key{connectionId, address, tag});
    // The returned copy shares ownership, so the link outlives the lock even if the request is
    // removed.
    return it == entries_.end() ? nullptr : it->second->link;
}

std::unique_ptr<PendingUrb> PendingUrbTable::takeForUnlink(const UsbipLink* link, uint32_t seqnum)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Links are not part of the key, hence the scan; the number alone could match another link's
    // request.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
    {
        if (it->second->seqnum == seqnum && it->second->link.get() == link)
        {
            std::unique_ptr<PendingUrb> urb = std::move(it->second);
            entries_.erase(it);
            return urb;
        }
    }
    return nullptr;
}

size_t PendingUrbTable::removeLink(const UsbipLink* link)
{
    std::vector<std::unique_ptr<PendingUrb>> removed; // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        if (it->second->link.get() == link)
        {
            removed.push_back(std::move(it->second));
            // erase gives the next valid iterator; the erased one must not be advanced.
            it = entries_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return removed.size();
}

size_t PendingUrbTable::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
