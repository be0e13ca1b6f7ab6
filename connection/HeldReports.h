#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "payloads/DeviceEvent.h"

// The latest reports of the devices a stranger's server reported beyond its
// allowance in the strangers' ledger (StrangerDevices), kept on its
// connection so that they are shown once there is room for them, or once
// the user chooses the server, without the server reporting them again:
// the wire has no request for a server's reports, which a server sends
// after its login.
//
// A newer report of a device takes the place of the one held, as the
// latest; a device reported gone is forgotten. At most maxDevices reports
// and maxBytes are held, counted as what each kept event holds (its object,
// its texts and its place here); a report past that is not held, and one
// that takes the place of a held one and does not fit leaves nothing of
// that device held (the older report is no longer the latest).
//
// A report is held without its server's texts, which are added when it
// goes on. With each the caller keeps its share: what the device counts in
// its server's allowance without them. Worker thread only.
class HeldReports
{
public:
    // The devices a server may have kept (ReportedDevices::kDefaultBound)
    // and 256 KiB: of a real server's devices, some 300 with short texts or
    // 100 whose every text is full.
    static constexpr size_t kMaxDevices = 1024;
    static constexpr size_t kMaxBytes = 256 * 1024;

    explicit HeldReports(size_t maxDevices = kMaxDevices, size_t maxBytes = kMaxBytes)
        : maxDevices_(maxDevices), maxBytes_(maxBytes)
    {
    }
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;

    // What a held report counts here.
    static size_t bytesOf(const DeviceEvent& device);

    // Holds the report as its device's latest, after any held before:
    // false when it does not fit (nothing of its device is held then).
    bool hold(DeviceEvent device, size_t share);
    // Forgets the device's held report (gone, or a newer one went on).
    void forget(uint32_t address);
    bool holds(uint32_t address) const { return index_.count(address) != 0; }

    // What `offer` is told for each held report.
    enum class Taken
    {
        Yes,  // it went on (moved away): forgotten here
        No,   // held on
        Stop, // held on, and the reports after it are not offered
    };
    // Offers the held reports, oldest first, each with its share; `take`
    // leaves the store itself alone.
    void offer(const std::function<Taken(DeviceEvent& device, size_t share)>& take);

    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    size_t bytes() const { return bytes_; }

private:
    struct Held
    {
        DeviceEvent device;
        size_t share;
        size_t bytes;
    };

    const size_t maxDevices_;
    const size_t maxBytes_;
    std::list<Held> order_; // oldest first
    std::unordered_map<uint32_t, std::list<Held>::iterator> index_;
    size_t bytes_ = 0;
};
