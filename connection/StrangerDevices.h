#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

class DeviceEvent;

// One server's allowance in the strangers' ledger: the devices that a server
// the client did not choose (found by multicast DNS, or connected in to a
// reverse listener) has reported present and the client keeps, at most
// kMaxDevices of them and kMaxBytes. Anyone on the network can open such
// connections, each with its own 1024 devices; every device kept goes into
// the application's records and into every LIST and GET CLIENT STATE, which
// the main thread writes out while the user's other commands wait, and
// which must fit the control channel's reply limit (16 MiB).
//
// Each stranger's connection has an allowance of its own, which no other
// server can take: one stranger, or many, cannot keep another server's
// devices out. The ledger is bounded by the number of strangers'
// connections (ConnectionManager::kMaxStrangerConnections): 256 allowances
// take at most 12 MiB of either reply, whatever the texts.
//
// A device counts what it takes at most in the replies: kDeviceBytes, and
// the UTF-8 bytes of every text its report carries (its own and its
// server's, which the state document repeats for each device) as the state
// document writes it, escapes included (servertext::xmlAttributeBytes).
// kDeviceBytes holds the rest of its element there, and the rest of its
// line in LIST, whose texts are at most four times as long written out as
// they count (servertext::forReply writes "(" as "\x28").
//
// The user's own servers do not count here. The connection's
// ReportedDevices takes and gives back its devices' share. Safe to use from
// several threads.
class StrangerDevices
{
public:
    // Room for a real server: 48 devices, or 40 whose texts (its server's
    // among them) take 200 bytes each; 25 whose every text is full.
    static constexpr size_t kMaxDevices = 48;
    static constexpr size_t kMaxBytes = 48 * 1024;
    // At least a device's element in the state document without its texts
    // (838 bytes) and its line in LIST without its name and client (339
    // bytes, its server's host name 255 of them) with three times the bytes
    // of those two (64 each).
    static constexpr size_t kDeviceBytes = 1024;

    explicit StrangerDevices(size_t maxDevices = kMaxDevices, size_t maxBytes = kMaxBytes)
        : maxDevices_(maxDevices), maxBytes_(maxBytes)
    {
    }
    StrangerDevices(const StrangerDevices&) = delete;
    StrangerDevices& operator=(const StrangerDevices&) = delete;

    // What a report's device counts: its own part and its server's texts'.
    static size_t bytesOf(const DeviceEvent& device);
    static size_t ownBytesOf(const DeviceEvent& device);
    static size_t serverBytesOf(const wxString& serial, const wxString& name, const wxString& interfaceName);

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
