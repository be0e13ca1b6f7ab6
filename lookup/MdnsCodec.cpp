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
constexpr size_t kMaxNameLength = 255; // in wire form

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

bool isLinkLocal(const uint8_t* address)
{
    return address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

// Keeps a record whose data lies within the datagram when its type can
// describe a server.
void keepRecord(const MdnsRecord& r, MdnsRecords& records)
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
    case kTypeSrv:
    case kTypeTxt:
        break;
    default:
        return;
    }
    if (records.count < MdnsRecords::kCapacity)
        records.records[records.count++] = r;
}

// The header of a question message with `questions` questions.
bool putQuestionHeader(uint8_t* buffer, size_t size, uint16_t questions)
{
    if (size < kHeaderSize)
        return false;
    std::memset(buffer, 0, kHeaderSize);
    put16(buffer + 4, questions);
    return true;
}

// Sends a question message that `build` writes, asking for a unicast
// answer unless the socket's local port is 5353.
template <class Build>
int sendQuestion(int socket, uint8_t* buffer, const sockaddr_in& destination, Build build)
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
    const int length = build(localPort != kPort);
    if (length < 0)
        return -1;
    const ssize_t sent = ::sendto(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == length ? 0 : -1;
}

} // namespace

void MdnsAnswerRecord::clear()
{
    std::memset(ipv4Address, 0, sizeof ipv4Address);
    std::memset(ipv6Address, 0, sizeof ipv6Address);
    ipv6LinkLocal = false;
    ipv6Interface = 0;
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
    if (!putQuestionHeader(buffer, size, 1))
        return -1;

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
    return sendQuestion(socket, buffer, destination, [&](bool unicastResponse) {
        return buildMdnsQuery(name, unicastResponse, buffer, kBufferSize);
    });
}

int buildMdnsAddressQuery(const std::string& host, bool unicastResponse, uint8_t* buffer, size_t size)
{
    // The name must be one nameKey could give: labels of 1 to 63 bytes, the
    // empty one last, at most 255 bytes.
    size_t at = 0;
    while (at < host.size() && host[at] != 0)
    {
        const size_t length = static_cast<uint8_t>(host[at]);
        if (length > kMaxLabelLength)
            return -1;
        at += 1 + length;
    }
    if (at + 1 != host.size() || host.size() > kMaxNameLength || !putQuestionHeader(buffer, size, 2))
        return -1;
    const uint16_t questionClass = unicastResponse ? 0x8001 : 0x0001;
    const size_t needed = kHeaderSize + host.size() + 4 + 2 + 4;
    if (needed > size)
        return -1;
    at = kHeaderSize;
    std::memcpy(buffer + at, host.data(), host.size());
    at += host.size();
    put16(buffer + at, kTypeA);
    put16(buffer + at + 2, questionClass);
    at += 4;
    put16(buffer + at, static_cast<uint16_t>(0xC000 | kHeaderSize)); // the same name
    put16(buffer + at + 2, kTypeAaaa);
    put16(buffer + at + 4, questionClass);
    return static_cast<int>(at + 6);
}

int sendMdnsAddressQuery(int socket, const std::string& host, uint8_t* buffer, const sockaddr_in& destination)
{
    return sendQuestion(socket, buffer, destination, [&](bool unicastResponse) {
        return buildMdnsAddressQuery(host, unicastResponse, buffer, kBufferSize);
    });
}

bool skipName(const uint8_t* data, size_t size, size_t at, size_t* end)
{
    return walkName(data, size, at, end, [](size_t) {});
}

bool nameKey(const uint8_t* data, size_t size, size_t at, std::string* out)
{
    std::string key;
    size_t end = 0;
    const bool valid = walkName(data, size, at, &end, [&](size_t label) {
        for (size_t i = 0; i <= data[label]; ++i)
            key.push_back(static_cast<char>(foldCase(data[label + i])));
    });
    key.push_back('\0');
    // Longer than DNS lets a name be (pointers can repeat labels).
    if (!valid || key.size() > kMaxNameLength)
        return false;
    *out = std::move(key);
    return true;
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
            const uint32_t ttl = static_cast<uint32_t>(be16(data + end + 4)) << 16 | be16(data + end + 6);
            const size_t length = be16(data + end + 8);
            at = end + kRecordFixedSize;
            if (length <= size - at)
                keepRecord(MdnsRecord{type, owner, at, length, ttl}, records);
            at += length;
        }
    }
}

} // namespace mdns
