#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lookup/MdnsCodec.h"

namespace mdns {

// What the datagrams of one lookup said, kept by owner name, so that a
// service is complete once the last of its records has arrived, in
// whichever datagram. A responder leaves out of an answer the records it
// multicast within the last second (the host's addresses, typically, when
// another of its services was just announced), so one datagram need not
// describe a service on its own.
//
// A record counts until its TTL has run out (a TTL of 0, a goodbye, one
// second after it came). A later record of the same owner and type takes
// the place of the earlier one, as within one datagram; only the AAAA
// records keep a routable and a link-local address side by side. At most
// kCapacity records are kept: the one heard longest ago makes room. Pure,
// and for one thread.
class MdnsCache
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kCapacity = 1024;

    // Takes the records that readMdnsAnswers kept of one datagram, which
    // came in on interface `interfaceIndex` (0: unknown). Returns the
    // services (their instance names, as nameKey gives them) that the
    // datagram may have completed or changed: those whose PTR, SRV or TXT
    // record came, and those whose host's address came, in the order their
    // PTR records were first heard. A service without a PTR record is none.
    std::vector<std::string> add(const uint8_t* data, size_t size, const MdnsRecords& records, unsigned interfaceIndex,
                                 Clock::time_point now);

    // Every service that a PTR record names, in the order first heard.
    std::vector<std::string> services(Clock::time_point now) const;

    // The answer record of a service from the records that count at `now`:
    // its PTR name, the port of its SRV record and the first string of its
    // TXT record, and the addresses of the host that the SRV names. False
    // when no PTR record names it.
    bool describe(const std::string& instance, Clock::time_point now, MdnsAnswerRecord& record) const;

    // The host that a service's SRV record names (as nameKey gives it);
    // false when it has no SRV record with a target.
    bool hostOf(const std::string& instance, Clock::time_point now, std::string* host) const;

    size_t size() const { return entries_.size(); }

private:
    struct Entry
    {
        uint16_t type = 0;
        std::string owner;
        // PTR: the instance; SRV: the host (empty when the data has none).
        std::string target;
        // PTR: the instance's name as text; TXT: the first string; A and
        // AAAA: the numeric address.
        std::string text;
        uint16_t port = 0;
        bool linkLocal = false;
        unsigned interfaceIndex = 0;
        Clock::time_point expires;
        uint64_t heard = 0;      // when last heard: the order of eviction
        uint64_t firstHeard = 0; // the order of services
    };

    void put(std::string key, Entry entry, Clock::time_point now);
    const Entry* find(const std::string& key, Clock::time_point now) const;
    void dropExpired(Clock::time_point now);

    std::unordered_map<std::string, Entry> entries_;
    std::map<uint64_t, std::string> byAge_; // heard -> key
    uint64_t counter_ = 0;
};

} // namespace mdns
