#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "connection/MsgHeader.h"

namespace fakekernel {

// The server's side of one shared USB device, answering the bridge's
// transfer messages like a server would (its own encoding, built from the
// message tables): a vendor-class device (VID 1209, PID 0001) with
//   configuration 1: bulk IN 0x81 and bulk OUT 0x02 (a loop: bytes written
//   to 0x02 are read back from 0x81; an IN with nothing to read is held),
//   interrupt IN 0x83 (8 bytes, first one counting), isochronous IN 0x84
//   (odd packets come back half full) and isochronous OUT 0x05;
//   configuration 2: bulk IN 0x86 ("config2") and interrupt OUT 0x07;
// control: the standard descriptors, SET_CONFIGURATION, GET_STATUS, vendor
// request 0x01 (OUT, stores the data) and 0x02 (IN, returns it); anything
// else stalls.
class LoopbackDevice
{
public:
    // speedCode as a BindAck carries it: 0 low, 1 full, 2 high, 3 super.
    explicit LoopbackDevice(uint8_t speedCode = 2);

    // The BindAck of a successful bind (status 1) for this device.
    MsgPtr makeBindAck(uint32_t address, const std::string& name) const;
    // Device descriptor followed by both configurations.
    std::vector<uint8_t> descriptors() const;

    // Answers one request (the caller keeps it); returns the replies to send
    // now, in order: none while a bulk IN waits for data, two when an OUT
    // also completes a waiting IN.
    std::vector<MsgPtr> handle(const MsgHeader* request);

    // After cancelling a waiting IN, also send its (late) reply.
    void setLateReplyAfterUnlink(bool on);
    size_t heldCount() const;
    uint32_t configuration() const;
    std::vector<uint8_t> isoOutData() const;

private:
    struct Held
    {
        uint32_t tag;
        uint32_t address;
        uint8_t context[16];
        uint32_t length;
    };

    MsgPtr control(const MsgHeader* request);
    MsgPtr bulkInt(const MsgHeader* request, std::vector<MsgPtr>* more);
    MsgPtr iso(const MsgHeader* request);
    MsgPtr bulkInReply(const Held& held);
    std::vector<uint8_t> stringDescriptor(uint8_t index) const;

    const uint8_t speedCode_;
    mutable std::mutex mutex_;
    std::deque<uint8_t> loop_;
    std::deque<Held> held_;
    std::vector<uint8_t> vendorData_;
    std::vector<uint8_t> isoOut_;
    uint32_t configuration_ = 0;
    uint8_t interruptCounter_ = 0;
    bool lateReplyAfterUnlink_ = false;
};

} // namespace fakekernel
