#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class DeviceEvent;

// The devices that servers the client did not choose (found by multicast
// DNS, or connected in to a reverse listener) have reported present, all
// their connections together: at most a number of devices and a number of
// bytes. Anyone on the network can open such connections, each with its
// own 1024 devices; every device kept goes into the application's records
// and into every LIST and GET CLIENT STATE, which the main thread writes
// out while the user's other commands wait, and which must fit the control
// channel's reply limit. A device counts kDeviceBytes and the UTF-8 bytes of
// every text its report carries (its own and its server's, which the state
// document repeats for each device).
//
// The user's own servers do not count here: strangers cannot squeeze them
// out. One ledger is shared by every stranger's connection; each
// connection's ReportedDevices takes and gives back its devices' share.
// Safe to use from several threads.
class StrangerDevices
{
public:
    static constexpr size_t kMaxDevices = 4096;
    static constexpr size_t kMaxBytes = 1024 * 1024;
    // What a device counts beyond its texts: the fixed part of its record
    // and of its element in the state document.
    static constexpr size_t kDeviceBytes = 256;

    explicit StrangerDevices(size_t maxDevices = kMaxDevices, size_t maxBytes = kMaxBytes)
        : maxDevices_(maxDevices), maxBytes_(maxBytes)
    {
    }
    StrangerDevices(const StrangerDevices&) = delete;
    StrangerDevices& operator=(const StrangerDevices&) = delete;

    // What a report's device counts.
    static size_t bytesOf(const DeviceEvent& device);

    // A device not kept so far, of `bytes`: false when it does not fit.
    bool take(size_t bytes);
    // A kept device's report now counts `bytes` instead of `held`: false
    // (nothing changed) when it grew past what is left.
    bool retake(size_t held, size_t bytes);
    // A kept device of `bytes` is gone.
    void give(size_t bytes);

    size_t devices() const;
    size_t bytes() const;
    size_t maxDevices() const { return maxDevices_; }
    size_t maxBytes() const { return maxBytes_; }

private:
    const size_t maxDevices_;
    const size_t maxBytes_;
    mutable std::mutex mutex_;
    size_t devices_ = 0;
    size_t bytes_ = 0;
};
