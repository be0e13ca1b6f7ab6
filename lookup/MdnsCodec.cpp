#include "lookup/MdnsCodec.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace mdns {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordFixedSize = 10; // type, class, TTL, data length
constexpr int kMaxPointers = 16;        // in a row, before one label
constexpr int kMaxLabels = 64;          // before the empty one
constexpr size_t kMaxLabelLength = 63;

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// One label read from `at`: compression pointers are followed first. On
// success `label` is the position of the label's length byte (0 there: the
// empty label that ends the name) and `pointer` tells whether a pointer was
// followed on the way.
bool readLabel(const uint8_t* data, size_t size, size_t at, size_t* label, bool* pointer)
{
    *pointer = false;
    if (at >= size)
        return false;
    int pointers = 0;
    while (data[at] >= 0xC0)
    {
        if (at + 2 > size || ++pointers > kMaxPointers)
            return false;
        const size_t target = static_cast<size_t>(be16(data + at) & 0x3FFF);
        if (target >= size)
            return false;
        at = target;
        *pointer = true;
    }
    // 0x40..0xBF are taken as plain lengths (the old extended label types).
    if (at + 1 + data[at] > size)
        return false;
    *label = at;
    return true;
}

// Walks the name from `at` to its empty label; calls `visit(position of the
// length byte)` for every other label. `end` gets the position right after
// the name as it stands at `at`.
template <class Visit>
bool walkName(const uint8_t* data, size_t size, size_t at, size_t* end, Visit visit)
{
    size_t position = at;
    bool jumped = false;
    size_t after = 0;
    for (int labels = 0;; ++labels)
    {
        size_t label = 0;
        bool pointer = false;
        if (!readLabel(data, size, position, &label, &pointer))
            return false;
        if (pointer && !jumped)
        {
            jumped = true;
            after = position + 2;
        }
        if (data[label] == 0)
        {
            *end = jumped ? after : label + 1;
            return true;
        }
        if (labels == kMaxLabels)
            return false;
        visit(label);
        position = label + 1 + data[label];
    }
}

void formatAddress(int family, const uint8_t* bytes, char* out, size_t capacity)
{
    if (!::inet_ntop(family, bytes, out, static_cast<socklen_t>(capacity)))
        out[0] = '\0';
}

void copyText(char* out, size_t capacity, const uint8_t* bytes, size_t length)
{
    const size_t n = std::min(length, capacity - 1);
    std::memcpy(out, bytes, n);
    out[n] = '\0';
}

uint8_t foldCase(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// FNV-1a over the labels (length bytes included) with the letter case
// folded; 0 for an invalid name.
uint32_t nameHash(const uint8_t* data, size_t size, size_t at)
{
    uint32_t hash = 2166136261u;
    size_t end = 0;
    const bool valid = walkName(data, size, at, &end, [&](size_t label) {
        for (size_t i = 0; i <= data[label]; ++i)
            hash = (hash ^ foldCase(data[label + i])) * 16777619u;
    });
    return valid ? hash : 0;
}

// The SRV record's target (after priority, weight and port), or none when
// the data is too short to give a port at all (under 8 bytes).
bool srvTarget(const MdnsRecord& r, size_t* at)
{
    if (r.length < 8)
        return false;
    *at = r.offset + 6;
    return true;
}

bool isLinkLocal(const uint8_t* address)
{
    return address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

// Keeps a record whose data lies within the datagram when its type can
// describe a server.
void keepRecord(const uint8_t* data, size_t size, MdnsRecord r, MdnsRecords& records)
{
    switch (r.type)
    {
    case kTypeA:
    case kTypeAaaa:
        if (r.length != (r.type == kTypeA ? 4u : 16u))
        {
            ++records.ignoredAddresses;
            return;
        }
        break;
    case kTypePtr:
        r.targetHash = nameHash(data, size, r.offset);
        break;
    case kTypeSrv:
    {
        size_t target = 0;
        if (srvTarget(r, &target))
            r.targetHash = nameHash(data, size, target);
        break;
    }
    case kTypeTxt:
        break;
    default:
        return;
    }
    if (records.count == MdnsRecords::kCapacity)
        return;
    r.ownerHash = nameHash(data, size, r.owner);
    records.records[records.count++] = r;
}

} // namespace

void MdnsAnswerRecord::clear()
{
    std::memset(ipv4Address, 0, sizeof ipv4Address);
    std::memset(ipv6Address, 0, sizeof ipv6Address);
    ipv6LinkLocal = false;
    port = 0;
    std::memset(txt, 0, sizeof txt);
    std::memset(ptrName, 0, sizeof ptrName);
}

void MdnsRecords::clear()
{
    count = 0;
    ignoredAddresses = 0;
}

int buildMdnsQuery(const std::string& name, bool unicastResponse, uint8_t* buffer, size_t size)
{
    if (size < kHeaderSize)
        return -1;
    std::memset(buffer, 0, kHeaderSize);
    put16(buffer + 4, 1); // one question

    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    size_t at = kHeaderSize;
    size_t begin = 0;
    for (;;)
    {
        const size_t dot = text.find('.', begin);
        const size_t length = (dot == std::string::npos ? text.size() : dot) - begin;
        if (length == 0 || length > kMaxLabelLength || at + 1 + length >= size)
            return -1;
        buffer[at] = static_cast<uint8_t>(length);
        std::memcpy(buffer + at + 1, text.data() + begin, length);
        at += 1 + length;
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    if (at + 5 > size)
        return -1;
    buffer[at++] = 0;
    put16(buffer + at, kTypePtr);
    put16(buffer + at + 2, unicastResponse ? 0x8001 : 0x0001);
    return static_cast<int>(at + 4);
}

int sendMdnsQuery(int socket, const std::string& name, uint8_t* buffer, const sockaddr_in& destination)
{
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return -1;
    uint16_t localPort = 0;
    if (local.ss_family == AF_INET)
        localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
        localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    const int length = buildMdnsQuery(name, localPort != kPort, buffer, kBufferSize);
    if (length < 0)
        return -1;
    const ssize_t sent = ::sendto(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == length ? 0 : -1;
}

bool skipName(const uint8_t* data, size_t size, size_t at, size_t* end)
{
    return walkName(data, size, at, end, [](size_t) {});
}

bool sameName(const uint8_t* data, size_t size, size_t a, size_t b)
{
    for (int labels = 0; labels <= kMaxLabels; ++labels)
    {
        size_t la = 0, lb = 0;
        bool pointer = false;
        if (!readLabel(data, size, a, &la, &pointer) || !readLabel(data, size, b, &lb, &pointer))
            return false;
        const size_t length = data[la];
        if (data[lb] != length)
            return false;
        for (size_t i = 1; i <= length; ++i)
            if (foldCase(data[la + i]) != foldCase(data[lb + i]))
                return false;
        if (length == 0)
            return true;
        a = la + 1 + length;
        b = lb + 1 + length;
    }
    return false; // more labels than a name may have
}

bool extractName(const uint8_t* data, size_t size, size_t at, char* out, size_t capacity)
{
    if (capacity == 0)
        return false;
    char text[256];
    const size_t limit = std::min(capacity, sizeof text) - 1;
    size_t length = 0;
    size_t end = 0;
    const bool valid = walkName(data, size, at, &end, [&](size_t label) {
        const size_t n = std::min<size_t>(data[label], limit - length);
        std::memcpy(text + length, data + label + 1, n);
        length += n;
        if (length < limit)
            text[length++] = '.';
    });
    if (!valid)
        return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

void handleMdnsRecord(const uint8_t* data, size_t size, uint16_t type, size_t offset, size_t length,
                      MdnsAnswerRecord& record)
{
    if (offset > size || length > size - offset)
        return;
    const uint8_t* bytes = data + offset;
    switch (type)
    {
    // An address of the wrong length is no address: taking it as the
    // all-zero one would send the login to this very machine.
    case kTypeA:
        if (length == 4)
            formatAddress(AF_INET, bytes, record.ipv4Address, sizeof record.ipv4Address);
        break;
    case kTypeAaaa:
        // A link-local address reaches the host only through the interface
        // it was heard on: any routable one is the better choice.
        if (length == 16 && !(isLinkLocal(bytes) && record.ipv6Address[0] != '\0' && !record.ipv6LinkLocal))
        {
            formatAddress(AF_INET6, bytes, record.ipv6Address, sizeof record.ipv6Address);
            record.ipv6LinkLocal = isLinkLocal(bytes);
        }
        break;
    case kTypePtr:
        if (length >= 2)
            extractName(data, size, offset, record.ptrName, sizeof record.ptrName);
        break;
    case kTypeTxt:
        if (length >= 1 && 1 + static_cast<size_t>(bytes[0]) <= length)
            copyText(record.txt, sizeof record.txt, bytes + 1, bytes[0]);
        break;
    case kTypeSrv:
        record.port = length >= 8 ? be16(bytes + 4) : 0;
        break;
    default:
        break;
    }
}

void readMdnsAnswers(const uint8_t* data, size_t size, MdnsRecords& records)
{
    if (size < kHeaderSize)
        return;
    const uint16_t questions = be16(data + 4);
    const uint16_t counts[3] = {be16(data + 6), be16(data + 8), be16(data + 10)};

    size_t at = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i)
    {
        size_t end = 0;
        if (!skipName(data, size, at, &end))
            return;
        at = end + 4;
    }
    for (uint16_t count : counts)
    {
        for (uint16_t i = 0; i < count; ++i)
        {
            // An owner name that cannot be skipped ends the reading: nothing
            // after it can be delimited.
            const size_t owner = at;
            size_t end = 0;
            if (!skipName(data, size, owner, &end) || end > size || size - end < kRecordFixedSize)
                return;
            const uint16_t type = be16(data + end);
            const size_t length = be16(data + end + 8);
            at = end + kRecordFixedSize;
            if (length <= size - at)
                keepRecord(data, size, MdnsRecord{type, owner, at, length, 0, 0}, records);
            at += length;
        }
    }
}

void describeService(const uint8_t* data, size_t size, const MdnsRecords& records, size_t ptr,
                     MdnsAnswerRecord& record)
{
    record.clear();
    if (ptr >= records.count || records.records[ptr].type != kTypePtr)
        return;
    const MdnsRecord& named = records.records[ptr];
    handleMdnsRecord(data, size, named.type, named.offset, named.length, record);
    if (record.ptrName[0] == '\0')
        return;

    // The instance's own SRV and TXT records; the last SRV names the host.
    bool haveHost = false;
    size_t host = 0;
    for (size_t i = 0; i < records.count; ++i)
    {
        const MdnsRecord& r = records.records[i];
        if ((r.type != kTypeSrv && r.type != kTypeTxt) || r.ownerHash != named.targetHash ||
            !sameName(data, size, r.owner, named.offset))
            continue;
        handleMdnsRecord(data, size, r.type, r.offset, r.length, record);
        if (r.type == kTypeSrv)
            haveHost = srvTarget(r, &host);
    }
    if (!haveHost)
        return;
    const uint32_t hostHash = nameHash(data, size, host);
    for (size_t i = 0; i < records.count; ++i)
    {
        const MdnsRecord& r = records.records[i];
        if ((r.type == kTypeA || r.type == kTypeAaaa) && r.ownerHash == hostHash &&
            sameName(data, size, r.owner, host))
            handleMdnsRecord(data, size, r.type, r.offset, r.length, record);
    }
}

void forEachService(const uint8_t* data, size_t size, const MdnsRecords& records,
                    const std::function<void(const MdnsAnswerRecord&)>& each)
{
    MdnsAnswerRecord record;
    for (size_t i = 0; i < records.count; ++i)
    {
        const MdnsRecord& r = records.records[i];
        if (r.type != kTypePtr)
            continue;
        bool named = false;
        for (size_t j = 0; j < i && !named; ++j)
        {
            const MdnsRecord& earlier = records.records[j];
            named = earlier.type == kTypePtr && earlier.targetHash == r.targetHash &&
                    sameName(data, size, earlier.offset, r.offset);
        }
        if (named)
            continue;
        describeService(data, size, records, i, record);
        each(record);
    }
}

} // namespace mdns
