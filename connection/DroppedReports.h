#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The devices of one server whose latest report the client dropped, since
// the server reported more devices than the client keeps for it (its own
// bound, or its allowance as a stranger): the client does not show them,
// and a user who names one is told so at once, not left to a time-out. The
// connection manager also asks such a server again when the user lists it.
//
// At most kMost addresses are noted (a server may report any number): the
// further ones are dropped unnoted. Its protocol handler's worker notes
// and clears them; anyone may ask. Safe to use from several threads.
class DroppedReports
{
public:
    static constexpr size_t kMost = 1024;

    // The report of a device the client does not keep was dropped.
    void dropped(uint32_t address);
    // A report of the device went on (it is kept), or it is gone.
    void passed(uint32_t address);

    bool contains(uint32_t address) const;
    bool any() const { return count_.load() != 0; }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> addresses_; // sorted
    std::atomic<size_t> count_{0};
};
