// Fuzzes the multicast DNS answer reader: the input is one datagram, as
// any host on the network may send it, read twice into one lookup's cache
// of records. The reader must stay within the bytes (ASan checks every read
// of the exactly sized copy), keep only records that lie within them, the
// cache must stay within its bound and keep every text of each service's
// answer record terminated within its field, and the decision on each
// service must hold for whatever it filled in.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lookup/LiteLookupService.h"
#include "lookup/MdnsCache.h"
#include "lookup/MdnsCodec.h"

namespace {

void checkText(const char* field, size_t capacity)
{
    if (std::memchr(field, '\0', capacity) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> datagram(data, data + size);
    const uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();
    static mdns::MdnsRecords records; // too large for a fuzzer's stack frame
    records.clear();
    mdns::readMdnsAnswers(bytes, datagram.size(), records);
    if (records.count > mdns::MdnsRecords::kCapacity)
        std::abort();
    for (size_t i = 0; i < records.count; ++i)
    {
        const mdns::MdnsRecord& r = records.records[i];
        if (r.owner >= datagram.size() || r.offset > datagram.size() || r.length > datagram.size() - r.offset)
            std::abort();
    }

    mdns::MdnsCache cache;
    const auto now = mdns::MdnsCache::Clock::now();
    cache.add(bytes, datagram.size(), records, 1, now);
    cache.add(bytes, datagram.size(), records, 2, now);
    if (cache.size() > mdns::MdnsCache::kCapacity)
        std::abort();
    mdns::MdnsAnswerRecord record;
    for (const std::string& instance : cache.services(now))
    {
        if (!cache.describe(instance, now, record))
            std::abort();
        checkText(record.ipv4Address, sizeof record.ipv4Address);
        checkText(record.ipv6Address, sizeof record.ipv6Address);
        checkText(record.txt, sizeof record.txt);
        checkText(record.ptrName, sizeof record.ptrName);
        for (bool preferIPv6 : {false, true})
            for (const char* zone : {"", "eth0"})
            {
                const auto found = LiteLookupService::decideAnswer(record, "_zvusb._tcp.local.", preferIPv6, zone);
                if (found && (found->port == 0 || found->host.empty() || found->host == found->fallbackHost))
                    std::abort();
            }
        // The address question for the service's host, when it can be
        // asked, is two questions whose names read back as that host.
        std::string host;
        static uint8_t question[mdns::kBufferSize];
        if (cache.hostOf(instance, now, &host))
        {
            const int length = mdns::buildMdnsAddressQuery(host, true, question, sizeof question);
            if (length >= 0)
            {
                const size_t second = 12 + host.size() + 4;
                size_t end = 0;
                std::string key;
                if (static_cast<size_t>(length) != second + 6 ||
                    !mdns::nameKey(question, static_cast<size_t>(length), 12, &key) || key != host ||
                    !mdns::skipName(question, static_cast<size_t>(length), second, &end) || end != second + 2)
                    std::abort();
            }
        }
    }

    // Every name position of the datagram, read both ways: the skip ends
    // within the datagram (or right after its last byte) and agrees with
    // the extraction on validity.
    for (size_t at = 0; at < datagram.size(); ++at)
    {
        size_t end = 0;
        char name[255];
        const bool skipped = mdns::skipName(datagram.data(), datagram.size(), at, &end);
        const bool extracted = mdns::extractName(datagram.data(), datagram.size(), at, name, sizeof name);
        if (skipped != extracted || (skipped && (end <= at || end > datagram.size())))
            std::abort();
        std::string key;
        if (mdns::nameKey(datagram.data(), datagram.size(), at, &key) && (!skipped || key.size() > 255))
            std::abort();
        if (extracted)
            checkText(name, sizeof name);
    }
    return 0;
}
