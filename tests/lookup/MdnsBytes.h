#pragma once

// Hand-built DNS messages (RFC 1035 layout, big-endian) for the multicast DNS
// tests: a byte appender and the answer of one server.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zvtest {

struct DnsBytes
{
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    DnsBytes& u8(unsigned value)
    {
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    DnsBytes& u16(unsigned value) { return u8(value >> 8).u8(value & 0xFF); }
    DnsBytes& u32(uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    DnsBytes& raw(const std::string& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // One label: length byte and characters.
    DnsBytes& label(const std::string& text) { return u8(static_cast<unsigned>(text.size())).raw(text); }
    // Labels and the empty label.
    DnsBytes& name(std::initializer_list<const char*> labels)
    {
        for (const char* part : labels)
            label(part);
        return u8(0);
    }
    // A compression pointer to `offset`.
    DnsBytes& pointer(unsigned offset) { return u16(0xC000 | offset); }
    // Header: id 0, flags, counts.
    DnsBytes& header(unsigned flags, unsigned questions, unsigned answers, unsigned authority, unsigned additional)
    {
        return u16(0).u16(flags).u16(questions).u16(answers).u16(authority).u16(additional);
    }
    // The fixed part of a record after its owner name.
    DnsBytes& fixed(unsigned type, unsigned dataLength, unsigned rrClass = 0x0001, uint32_t ttl = 120)
    {
        return u16(type).u16(rrClass).u32(ttl).u16(dataLength);
    }
};

// The answer of one server to the question for `serviceType` ("_zvusb",
// "_ssl_zvusb"): PTR (instance `instance`), SRV (port, host "host.local"),
// TXT (serial) and the host's A, in this order as answers. `ends` gets the
// end offset of each record.
inline DnsBytes serverAnswer(const std::string& serviceType, const std::string& instance, unsigned port,
                             const std::string& serial, std::vector<size_t>* ends = nullptr)
{
    DnsBytes d;
    d.header(0x8400, 0, 4, 0, 0);
    // PTR: owner is the service name at 12, data the instance label followed
    // by a pointer to it.
    d.label(serviceType).label("_tcp").label("local").u8(0);
    d.fixed(12, static_cast<unsigned>(1 + instance.size() + 2));
    const size_t instanceAt = d.size();
    d.label(instance).pointer(12);
    if (ends)
        ends->push_back(d.size());
    // SRV: owner the instance name, target "host.local".
    d.pointer(static_cast<unsigned>(instanceAt));
    d.fixed(33, 6 + 12, 0x8001).u16(0).u16(0).u16(port);
    const size_t hostAt = d.size();
    d.name({"host", "local"});
    if (ends)
        ends->push_back(d.size());
    // TXT: one character-string.
    d.pointer(static_cast<unsigned>(instanceAt));
    d.fixed(16, static_cast<unsigned>(1 + serial.size())).label(serial);
    if (ends)
        ends->push_back(d.size());
    // A of the host: 192.0.2.7 (documentation range; only ever data here).
    d.pointer(static_cast<unsigned>(hostAt));
    d.fixed(1, 4).u8(192).u8(0).u8(2).u8(7);
    if (ends)
        ends->push_back(d.size());
    return d;
}

// One answer naming a service of the plain type per port, all on the host
// "h.local" at 127.0.0.1: PTR, SRV and TXT records of each service (instance
// and TXT string the same two characters, unique per service, compressed
// wherever a name repeats) and the host's A record last. 150 services fit
// in 7.9 KB.
inline DnsBytes manyServices(const std::vector<uint16_t>& ports)
{
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    DnsBytes d;
    d.header(0x8400, 0, static_cast<unsigned>(3 * ports.size() + 1), 0, 0);
    const size_t type = d.size();
    d.name({"_zvusb", "_tcp", "local"});
    size_t host = 0;
    for (size_t i = 0; i < ports.size(); ++i)
    {
        const std::string label{kDigits[i / 36 % 36], kDigits[i % 36]};
        if (i > 0)
            d.pointer(static_cast<unsigned>(type));
        d.fixed(12, 5);
        const size_t instance = d.size();
        d.label(label).pointer(static_cast<unsigned>(type));
        d.pointer(static_cast<unsigned>(instance)).fixed(33, host ? 8 : 10).u16(0).u16(0).u16(ports[i]);
        if (host)
        {
            d.pointer(static_cast<unsigned>(host));
        }
        else
        {
            host = d.size();
            d.label("h").pointer(static_cast<unsigned>(type + 12)); // "local" of the type's name
        }
        d.pointer(static_cast<unsigned>(instance)).fixed(16, 3).label(label);
    }
    d.pointer(static_cast<unsigned>(host)).fixed(1, 4).u8(127).u8(0).u8(0).u8(1);
    return d;
}

// The bytes of a hexadecimal text (a datagram captured from a responder).
inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 1 < text.size(); at += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    return out;
}

} // namespace zvtest
