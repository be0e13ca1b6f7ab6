#pragma once

#include "tests/massstorage/ScsiDisk.h"
#include "tests/massstorage/UsbTransfer.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

// An emulated high-speed USB mass-storage device: bulk-only transport with
// the SCSI transparent command set (interface class 8, subclass 6, protocol
// 0x50), bulk IN 0x81 and bulk OUT 0x02 with 512-byte packets, in front of a
// ScsiDisk. A server feeds it one transfer at a time, whatever carries them;
// every call is thread-safe.
//
// Like a real device, it does not answer a bulk transfer before it can: an
// IN asked for while the device still waits for a command (or an OUT while it
// still has data or a status to send) is held, and completes later, when a
// transfer on the other endpoint moves the protocol on. submit() therefore
// returns every completion that became due, which may include earlier held
// transfers and may not include the one just submitted.
class MassStorageDevice
{
public:
    static constexpr std::uint8_t kBulkIn = 0x81;
    static constexpr std::uint8_t kBulkOut = 0x02;
    static constexpr std::uint16_t kMaxPacket = 512;
    static constexpr std::uint8_t kSpeedHigh = 2; // 0 low, 1 full, 2 high, 3 super

    struct Options
    {
        std::uint16_t vendorId = 0x1209;  // pid.codes test vendor
        std::uint16_t productId = 0x0001;
        std::uint16_t deviceRelease = 0x0100;
        std::string manufacturer = "zvtest";
        std::string product = "zvtest mass storage";
        std::string serial = "0123456789AB";
        ScsiDisk::Options disk;
    };

    MassStorageDevice();
    explicit MassStorageDevice(const Options& options);

    // Hands one transfer to the device; returns the completions now due.
    std::vector<UsbCompletion> submit(UsbTransfer transfer);

    // Drops a held transfer (the host gave up on it). False when the device
    // holds no transfer with that tag (it completed already, or never came).
    bool cancel(std::uint32_t tag);

    // Clears a halted endpoint, as CLEAR_FEATURE(ENDPOINT_HALT) does. Returns
    // the status of that request.
    std::int32_t clearHalt(std::uint8_t endpoint);

    // A bus reset or a new host: unconfigured, no halts, waiting for a
    // command. Returns the held transfers it dropped, with status kShutdown.
    std::vector<UsbCompletion> reset();

    const Options& options() const { return options_; }
    std::uint8_t speed() const { return kSpeedHigh; }
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configurationDescriptor() const; // the whole configuration, 32 bytes
    std::uint8_t configuration() const;

    std::uint64_t imageSize() const;
    std::vector<std::uint8_t> readImage(std::uint64_t offset, std::size_t size) const;

private:
    enum class Phase { Command, DataIn, DataOut, Status, NeedsReset };

    UsbCompletion control(const UsbTransfer& transfer);
    bool stringDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out) const;
    std::int32_t clearHaltLocked(std::uint8_t endpoint);
    bool* haltFlag(std::uint8_t endpoint);
    void pump(std::vector<UsbCompletion>& done);
    bool step(std::vector<UsbCompletion>& done);
    UsbCompletion command(const UsbTransfer& transfer);
    UsbCompletion dataIn(const UsbTransfer& transfer);
    UsbCompletion dataOut(const UsbTransfer& transfer);
    UsbCompletion status(const UsbTransfer& transfer);
    void endCommand();

    mutable std::mutex mutex_;
    Options options_;
    ScsiDisk disk_;
    std::uint8_t configuration_ = 0;
    bool haltIn_ = false;
    bool haltOut_ = false;
    std::deque<UsbTransfer> heldIn_;
    std::deque<UsbTransfer> heldOut_;

    // Bulk-only transport state of the current command.
    Phase phase_ = Phase::Command;
    std::uint32_t commandTag_ = 0;
    std::uint32_t residue_ = 0;        // host length not (yet) moved
    std::uint32_t deviceLeft_ = 0;     // bytes the device still moves
    std::uint32_t hostLeft_ = 0;       // data-out bytes the host still sends
    bool phaseError_ = false;
    std::uint8_t commandStatus_ = 0;
};

} // namespace zvtest
