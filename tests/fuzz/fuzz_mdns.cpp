// Fuzzes the multicast DNS answer reader: the input is one datagram, as
// any host on the network may send it. The reader must stay within the
// bytes (ASan checks every read of the exactly sized copy), keep only
// records that lie within them, keep every text of each service's answer
// record terminated within its field, and the decision on each service must
// hold for whatever it filled in.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lookup/LiteLookupService.h"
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

    mdns::forEachService(bytes, datagram.size(), records, [](const mdns::MdnsAnswerRecord& record) {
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
    });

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
        if (mdns::sameName(datagram.data(), datagram.size(), at, at) != skipped)
            std::abort();
        if (extracted)
            checkText(name, sizeof name);
    }
    return 0;
}
