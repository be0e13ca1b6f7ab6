/*
 * Merges the records of many datagrams into one answer per service. add() decodes each record,
 * stores it through put() under a key made of kind and name, and then works out which services the
 * datagram touched. Reading follows the same keys: PTR to instance, instance to SRV and TXT, SRV
 * target to addresses. entries_ holds the records and byAge_ orders their keys by when they were
 * last heard; the two must change together.
 */
#include "lookup/MdnsCache.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace mdns {

namespace {

// Longer than any lookup lasts; keeps the sum with the clock in range.
constexpr uint32_t kMaxTtl = 86400;

// A goodbye (TTL 0) still counts for one second, as for every cache of
// multicast DNS records.
MdnsCache::Clock::time_point expiry(uint32_t ttl, MdnsCache::Clock::time_point now)
{
    // A TTL of 0 gives 1 second, 120 gives 120, and 200000 is cut to 86400.
    return now + std::chrono::seconds(std::min(std::max(ttl, 1u), kMaxTtl));
}

void copyText(char* out, size_t capacity, const std::string& text)
{
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Key prefixes, one per kind of entry.
constexpr char kPtr = 'P';
constexpr char kSrv = 'S';
constexpr char kTxt = 'T';
constexpr char kIPv4 = '4';
constexpr char kIPv6 = '6';
constexpr char kIPv6LinkLocal = 'L';

std::string keyOf(char kind, const std::string& name)
{
    std::string key(1, kind);
    key += name;
    return key;
}

} // namespace

std::vector<std::string> MdnsCache::add(const uint8_t* data, size_t size, const MdnsRecords& records,
                                        unsigned interfaceIndex, Clock::time_point now)
{
    // Expired records go first: a service heard again after its PTR ran out then takes a new place
    // in the order, and the scan of entries_ for hosts below needs no time check.
    dropExpired(now);
    std::unordered_set<std::string> instances;
    std::unordered_set<std::string> hosts;
    MdnsAnswerRecord decoded;
    for (size_t i = 0; i < records.count; ++i)
    {
        const MdnsRecord& r = records.records[i];
        Entry entry;
        if (!nameKey(data, size, r.owner, &entry.owner))
            continue;
        entry.type = r.type;
        entry.expires = expiry(r.ttl, now);
        entry.interfaceIndex = interfaceIndex;
        // Without this, a routable address left from an earlier record would make handleMdnsRecord
        // ignore a link-local one, and the old text would pass for the new.
        decoded.clear();
        handleMdnsRecord(data, size, r.type, r.offset, r.length, decoded);
        std::string key;
        switch (r.type)
        {
        case kTypePtr:
            if (decoded.ptrName[0] == '\0' || !nameKey(data, size, r.offset, &entry.target))
                continue;
            entry.text = decoded.ptrName;
            // Keyed by the instance, not the owner: several instances can share one owner, and
            // keying by that would keep only the last.
            key = keyOf(kPtr, entry.target);
            instances.insert(entry.target);
            break;
        case kTypeSrv:
            entry.port = decoded.port;
            // Priority, weight and port come first; a record too short for
            // them names no host.
            if (r.length < 8 || !nameKey(data, size, r.offset + 6, &entry.target))
                entry.target.clear();
            key = keyOf(kSrv, entry.owner);
            instances.insert(entry.owner);
            break;
        case kTypeTxt:
            // A first string that does not lie within the data is no text:
            // the one heard before stays.
            if (r.length < 1 || 1u + data[r.offset] > r.length)
                continue;
            entry.text = decoded.txt;
            key = keyOf(kTxt, entry.owner);
            instances.insert(entry.owner);
            break;
        case kTypeA:
            if (decoded.ipv4Address[0] == '\0')
                continue;
            entry.text = decoded.ipv4Address;
            key = keyOf(kIPv4, entry.owner);
            hosts.insert(entry.owner);
            break;
        case kTypeAaaa:
            if (decoded.ipv6Address[0] == '\0')
                continue;
            entry.text = decoded.ipv6Address;
            entry.linkLocal = decoded.ipv6LinkLocal;
            key = keyOf(entry.linkLocal ? kIPv6LinkLocal : kIPv6, entry.owner);
            hosts.insert(entry.owner);
            break;
        default:
            continue;
        }
        put(std::move(key), std::move(entry), now);
    }
    // An address record names only its host, so the services it affects are found through their
    // SRV targets; one host may carry several.
    if (!hosts.empty())
        for (const auto& item : entries_)
        {
            const Entry& e = item.second;
            if (e.type == kTypeSrv && !e.target.empty() && hosts.count(e.target) != 0)
                instances.insert(e.owner);
        }

    std::vector<std::string> changed;
    if (instances.empty())
        return changed;
    // Only names with a live PTR pass: an SRV or TXT that comes first is stored, and its service
    // is reported once the PTR arrives.
    for (std::string& instance : services(now))
        if (instances.count(instance) != 0)
            changed.push_back(std::move(instance));
    return changed;
}

std::vector<std::string> MdnsCache::services(Clock::time_point now) const
{
    std::vector<const Entry*> ptrs;
    for (const auto& item : entries_)
        if (item.second.type == kTypePtr && item.second.expires > now)
            ptrs.push_back(&item.second);
    std::sort(ptrs.begin(), ptrs.end(), [](const Entry* a, const Entry* b) { return a->firstHeard < b->firstHeard; });
    std::vector<std::string> out;
    out.reserve(ptrs.size());
    for (const Entry* e : ptrs)
        out.push_back(e->target);
    return out;
}

bool MdnsCache::describe(const std::string& instance, Clock::time_point now, MdnsAnswerRecord& record) const
{
    record.clear();
    const Entry* ptr = find(keyOf(kPtr, instance), now);
    if (!ptr)
        return false;
    copyText(record.ptrName, sizeof record.ptrName, ptr->text);
    if (const Entry* txt = find(keyOf(kTxt, instance), now))
        copyText(record.txt, sizeof record.txt, txt->text);
    const Entry* srv = find(keyOf(kSrv, instance), now);
    // Still true without an SRV: the record then has port 0 and no addresses, so callers must
    // check those fields before using them.
    if (!srv)
        return true;
    record.port = srv->port;
    if (srv->target.empty())
        return true;
    if (const Entry* a = find(keyOf(kIPv4, srv->target), now))
        copyText(record.ipv4Address, sizeof record.ipv4Address, a->text);
    // A link-local address holds only on one link: a routable one is the
    // better choice.
    const Entry* aaaa = find(keyOf(kIPv6, srv->target), now);
    if (!aaaa)
        aaaa = find(keyOf(kIPv6LinkLocal, srv->target), now);
    if (aaaa)
    {
        copyText(record.ipv6Address, sizeof record.ipv6Address, aaaa->text);
        record.ipv6LinkLocal = aaaa->linkLocal;
        record.ipv6Interface = aaaa->linkLocal ? aaaa->interfaceIndex : 0;
    }
    return true;
}

bool MdnsCache::hostOf(const std::string& instance, Clock::time_point now, std::string* host) const
{
    const Entry* srv = find(keyOf(kSrv, instance), now);
    if (!srv || srv->target.empty())
        return false;
    *host = srv->target;
    return true;
}

void MdnsCache::put(std::string key, Entry entry, Clock::time_point now)
{
    auto it = entries_.find(key);
    if (it != entries_.end())
    {
        // Erased while the old number is still known. A record with heard and firstHeard 3, heard
        // again when counter_ is 9, gets heard 10 and keeps firstHeard 3: it moves away from
        // eviction but keeps its place among the services.
        byAge_.erase(it->second.heard);
        entry.firstHeard = it->second.firstHeard;
        entry.heard = ++counter_;
        byAge_.emplace(entry.heard, key);
        it->second = std::move(entry);
        return;
    }
    if (entries_.size() >= kCapacity)
        dropExpired(now);
    // One eviction is enough, as one record is added. The smallest number in byAge_ marks the
    // record heard longest ago; its key is read from byAge_, so that item is erased second.
    if (entries_.size() >= kCapacity)
    {
        entries_.erase(byAge_.begin()->second);
        byAge_.erase(byAge_.begin());
    }
    entry.heard = entry.firstHeard = ++counter_;
    // Copies the key before the next line moves it away.
    byAge_.emplace(entry.heard, key);
    entries_.emplace(std::move(key), std::move(entry));
}

const MdnsCache::Entry* MdnsCache::find(const std::string& key, Clock::time_point now) const
{
    auto it = entries_.find(key);
    // A record is gone at the very instant it expires, the same bound as in dropExpired. The
    // pointer holds only until add() next changes the entries.
    return it == entries_.end() || it->second.expires <= now ? nullptr : &it->second;
}

void MdnsCache::dropExpired(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        if (it->second.expires <= now)
        {
            // Must come before the erase below, which destroys the number read here.
            byAge_.erase(it->second.heard);
            it = entries_.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

} // namespace mdns
