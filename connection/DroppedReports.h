#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The devices of one server whose latest report the client does not show,
// since the server reported more devices than the client keeps for it (its
// own bound, or its allowance as a stranger): a user who names one is told
// so at once, not left to a time-out. Of a stranger's, the latest report
// may be held (HeldReports) to be shown later; one that is not ("lost")
// comes back only when the server reports it again, which the connection
// manager has a server do by connecting to it anew when the user lists it.
//
// At most kMost lost devices are noted (a server may report any number):
// past that, only that more were lost. Held ones are bounded by the store
// that holds them. Its protocol handler's worker notes and clears them;
// anyone may ask. Safe to use from several threads.
class DroppedReports
{
public:
    static constexpr size_t kMost = 1024;

    // The report of a device the client does not show was dropped: nothing
    // of it is kept.
    void dropped(uint32_t address);
    // The report of a device the client does not show is held.
    void held(uint32_t address);
    // A report of the device went on (it is shown), or it is gone.
    void passed(uint32_t address);

    bool contains(uint32_t address) const;
    // Whether the latest report of some device was dropped and not held.
    bool anyLost() const { return lost_.load() != 0 || lostUnnoted_.load(); }

private:
    struct Noted
    {
        uint32_t address;
        bool held;
    };
    static bool before(const Noted& noted, uint32_t address) { return noted.address < address; }

    // Notes the device as held or lost (under the lock).
    void note(uint32_t address, bool held);

    mutable std::mutex mutex_;
    std::vector<Noted> noted_; // by address
    std::atomic<size_t> count_{0};
    std::atomic<size_t> lost_{0};
    std::atomic<bool> lostUnnoted_{false};
};
