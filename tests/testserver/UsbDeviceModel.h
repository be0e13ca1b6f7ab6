#pragma once

// What a device hub needs of a USB device it shares: its descriptors and
// speed for the bind reply, and a USB-level transfer interface. The hub
// turns transfer messages into these calls and their results back into
// replies; a model knows nothing of the server protocol.

#include <cstdint>
#include <vector>

#include "tests/massstorage/UsbTransfer.h"

namespace zvts {

// One isochronous transfer: a packet length per packet, OUT data packet
// after packet.
struct IsoRequest
{
    uint32_t tag = 0;
    uint8_t endpoint = 0; // bit 7 set for IN
    uint32_t startFrame = 0;
    std::vector<uint32_t> packetLengths;
    std::vector<uint8_t> data; // OUT
};

struct IsoPacketResult
{
    uint32_t actualLength = 0;
    int32_t status = 0;
    std::vector<uint8_t> data; // IN: actualLength bytes
};

struct IsoResult
{
    int32_t status = 0; // of the whole transfer
    uint32_t startFrame = 0;
    uint32_t errorCount = 0;
    std::vector<IsoPacketResult> packets; // one per requested packet
};

class UsbDeviceModel
{
public:
    virtual ~UsbDeviceModel() = default;

    // Speed code as a bind reply carries it: 0 low, 1 full, 2 high, 3 super.
    virtual uint8_t speed() const = 0;
    // The device descriptor followed by every configuration descriptor
    // (each as long as its wTotalLength).
    virtual std::vector<uint8_t> descriptors() const = 0;

    // Hands one transfer to the device; returns the completions now due
    // (a transfer the device cannot answer yet is held and completes from a
    // later call).
    virtual std::vector<zvtest::UsbCompletion> submit(zvtest::UsbTransfer transfer) = 0;
    // Drops a held transfer; false when none with that tag is held.
    virtual bool cancel(uint32_t tag) = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT); returns the request's status.
    virtual int32_t clearHalt(uint8_t endpoint) = 0;
    // A new host: unconfigured, nothing held.
    virtual void reset() = 0;

    // Isochronous transfers complete at once; devices without isochronous
    // endpoints stall them.
    virtual IsoResult iso(const IsoRequest& request)
    {
        IsoResult result;
        result.status = zvtest::usbstatus::kStall;
        result.packets.resize(request.packetLengths.size());
        return result;
    }
};

} // namespace zvts
