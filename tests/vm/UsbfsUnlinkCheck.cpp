#include "tests/vm/UsbfsUnlinkCheck.h"

#include "payloads/ByteOrder.h"
#include "tests/massstorage/DiskPattern.h"
#include "tests/massstorage/MassStorageDevice.h"
#include "tests/vm/UsbfsDevice.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kInterface = 0;
constexpr auto kHoldTime = std::chrono::milliseconds(500); // the held request reaches the device meanwhile
constexpr auto kCancelLimit = std::chrono::milliseconds(10000);
constexpr std::uint32_t kSectors = 8;
constexpr std::uint32_t kReadLength = kSectors * DiskPattern::kSectorSize;

using byteorder::putLe32;

// READ(10) of the first sectors, bulk-only transport: command block, data,
// status. Empty on success.
std::string readFirstSectors(UsbfsDevice& device)
{
    const std::uint32_t tag = 0x7a760001;
    std::uint8_t cbw[31] = {};
    putLe32(cbw, 0x43425355); // "USBC"
    putLe32(cbw + 4, tag);
    putLe32(cbw + 8, kReadLength);
    cbw[12] = 0x80; // data in
    cbw[14] = 10;   // command length
    cbw[15] = 0x28; // READ(10), LBA 0
    cbw[22] = static_cast<std::uint8_t>(kSectors >> 8);
    cbw[23] = static_cast<std::uint8_t>(kSectors);
    if (device.bulk(MassStorageDevice::kBulkOut, cbw, sizeof(cbw)) != static_cast<int>(sizeof(cbw)))
        return "command block after the cancel: " + device.error();
    std::vector<std::uint8_t> data(kReadLength);
    const int n = device.bulk(MassStorageDevice::kBulkIn, data.data(), kReadLength);
    if (n != static_cast<int>(kReadLength))
        return n < 0 ? "data after the cancel: " + device.error() : "short data after the cancel: " + std::to_string(n);
    const std::size_t wrong = DiskPattern::firstMismatch(0, data.data(), data.size());
    if (wrong != data.size())
        return "sector data after the cancel differs from the pattern at byte " + std::to_string(wrong);
    std::uint8_t csw[13] = {};
    if (device.bulk(MassStorageDevice::kBulkIn, csw, sizeof(csw)) != static_cast<int>(sizeof(csw)))
        return "status after the cancel: " + device.error();
    if (byteorder::le32(csw) != 0x53425355 || byteorder::le32(csw + 4) != tag || byteorder::le32(csw + 8) != 0 || csw[12] != 0)
        return "bad command status after the cancel (signature, tag, residue or status)";
    return std::string();
}

std::string cancelHeldRequest(UsbfsDevice& device, UsbfsUnlinkCheck::Outcome* out)
{
    // Static: a cancel that never completes keeps using them.
    static std::vector<std::uint8_t> buffer(MassStorageDevice::kMaxPacket);
    static usbdevfs_urb urb;
    urb = usbdevfs_urb();
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = MassStorageDevice::kBulkIn;
    urb.buffer = buffer.data();
    urb.buffer_length = static_cast<int>(buffer.size());
    if (!device.submit(&urb))
        return device.error();
    // Nothing may complete it: the device waits for a command.
    if (!device.nothingCompletes(kHoldTime))
        return "the device answered a bulk IN without a command";

    const auto cancelled = Clock::now();
    if (device.cancel(&urb, kCancelLimit, &out->cancelStatus) != 0)
    {
        out->stuck = device.stuck();
        return device.error();
    }
    out->cancelSeconds = std::chrono::duration<double>(Clock::now() - cancelled).count();
    // usbfs cancels like usb_kill_urb (-ENOENT); -ECONNRESET where a kernel
    // unlinks asynchronously.
    if (out->cancelStatus != -ENOENT && out->cancelStatus != -ECONNRESET)
        return "the cancelled request came back with status " + std::to_string(out->cancelStatus);
    return readFirstSectors(device);
}

} // namespace

UsbfsUnlinkCheck::Outcome UsbfsUnlinkCheck::run(const std::string& busid)
{
    Outcome out;
    UsbfsDevice device(busid);
    if (!device.isOpen() || !device.claim(kInterface, true))
    {
        out.error = device.error();
        return out;
    }
    out.error = cancelHeldRequest(device, &out);
    if (out.stuck)
        return out; // the device is locked by the cancel: nothing more can be done with it
    // Back to its driver, whatever happened.
    device.release(kInterface);
    if (!device.giveBack(kInterface) && out.error.empty())
        out.error = device.error();
    out.ok = out.error.empty();
    return out;
}

} // namespace zvtest
