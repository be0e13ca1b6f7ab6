#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "connection/StrangerDevices.h"

// The devices one server has reported present, as its protocol handler
// passes the reports on: at most a bound of them. Every device reported
// is kept in the application's records and in the reports the user reads,
// and a server may report any number of addresses; real servers have a
// few hundred devices at most. A report of one more device past the bound
// is dropped, those of devices already kept always go on (in order), and
// a device reported gone makes room.
//
// A server the client did not choose also has its allowance in the
// strangers' ledger (StrangerDevices): a report that would take it past
// that is dropped too, whether of a new device or of a kept one that grew
// (that device stays as last kept). Worker thread only.
class ReportedDevices
{
public:
    static constexpr size_t kDefaultBound = 1024;

    enum class Outcome
    {
        Kept,
        OverBound,         // the server's own bound
        OverStrangersRoom, // the server's allowance as a stranger
    };

    explicit ReportedDevices(size_t bound = kDefaultBound) : bound_(bound) {}
    ~ReportedDevices();
    ReportedDevices(const ReportedDevices&) = delete;
    ReportedDevices& operator=(const ReportedDevices&) = delete;

    // Counts this server's devices in its allowance in the strangers'
    // ledger from its first report on (set before any device is kept).
    void countIn(std::shared_ptr<StrangerDevices> strangers);
    // The user chose the server after all: its devices leave the
    // allowance.
    void leaveStrangers();

    // A report of the device with this state (0: gone) that counts `bytes`
    // (StrangerDevices::bytesOf) arrived.
    Outcome admit(uint32_t address, uint8_t state, size_t bytes);

    size_t size() const { return present_.size(); }
    // Whether the device is kept.
    bool holds(uint32_t address) const { return present_.count(address) != 0; }
    size_t bound() const { return bound_; }
    const StrangerDevices* strangers() const { return strangers_.get(); }

private:
    const size_t bound_;
    std::shared_ptr<StrangerDevices> strangers_;
    // Each device kept, with what it counts in the strangers' ledger.
    std::unordered_map<uint32_t, size_t> present_;
};
