#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

// The devices one server has reported present, as its protocol handler
// passes the reports on: at most a bound of them. Every device reported
// is kept in the application's records and in the reports the user reads,
// and a server may report any number of addresses; real servers have a
// few hundred devices at most. A report of one more device past the bound
// is dropped, those of devices already kept always go on (in order), and
// a device reported gone makes room. Worker thread only.
class ReportedDevices
{
public:
    static constexpr size_t kDefaultBound = 1024;

    explicit ReportedDevices(size_t bound = kDefaultBound) : bound_(bound) {}

    // A report of the device with this state (0: gone) arrived: false when
    // it is dropped.
    bool admit(uint32_t address, uint8_t state);

    size_t size() const { return present_.size(); }
    size_t bound() const { return bound_; }

private:
    const size_t bound_;
    std::unordered_set<uint32_t> present_;
};
