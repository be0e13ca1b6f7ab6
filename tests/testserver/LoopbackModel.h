#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/testserver/UsbDeviceModel.h"

namespace zvts {

// A vendor-class test device (VID 1209, PID 0002) for the device hub:
//   configuration 1, interface 0:
//     bulk IN 0x81 / bulk OUT 0x02   a loop: bytes written to 0x02 are read
//                                    back from 0x81; an IN with nothing to
//                                    read is held until data comes
//     interrupt IN 0x83 (8 bytes)    a counter byte, then 1..7
//     isochronous IN 0x84            odd packets come back half full; byte j
//                                    of packet i is i * 16 + j
//     isochronous OUT 0x05           stores what it gets
//     bulk IN 0x86                   a source: every IN gets all it asks for,
//                                    byte k being sourceByte(k)
//     bulk OUT 0x07                  a sink: takes everything, counts it
//   configuration 2: bulk IN 0x88 ("config2"), interrupt OUT 0x09.
// Control: the standard descriptors, GET/SET_CONFIGURATION, GET_STATUS,
// SET/CLEAR_FEATURE(ENDPOINT_HALT), vendor request 0x01 (OUT, stores its
// data) and 0x02 (IN, returns it); anything else stalls, and so does every
// transfer while the device is unconfigured or the endpoint halted.
class LoopbackModel : public UsbDeviceModel
{
public:
    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x0002;
    static constexpr const char* kManufacturer = "zvtest";
    static constexpr const char* kProduct = "zvtest loopback";
    static constexpr const char* kSerial = "LOOP0001";

    explicit LoopbackModel(uint8_t speedCode = 2);

    static uint8_t sourceByte(uint32_t index) { return static_cast<uint8_t>(index * 7 + (index >> 8)); }

    uint8_t speed() const override { return speed_; }
    std::vector<uint8_t> descriptors() const override;
    std::vector<zvtest::UsbCompletion> submit(zvtest::UsbTransfer transfer) override;
    bool cancel(uint32_t tag) override;
    int32_t clearHalt(uint8_t endpoint) override;
    void reset() override;
    IsoResult iso(const IsoRequest& request) override;

    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configurationDescriptor(uint8_t index) const;

    // For tests.
    size_t heldCount() const;
    uint8_t configuration() const;
    std::vector<uint8_t> isoOutData() const;
    uint64_t sinkBytes() const;

private:
    struct Held
    {
        uint32_t tag;
        uint32_t length;
    };

    zvtest::UsbCompletion control(const zvtest::UsbTransfer& transfer);
    bool endpointExists(uint8_t endpoint) const;
    bool* haltFlag(uint8_t endpoint);
    zvtest::UsbCompletion readLoop(const Held& held);

    const uint8_t speed_;
    mutable std::mutex mutex_;
    uint8_t configuration_ = 0;
    std::deque<uint8_t> loop_;
    std::deque<Held> held_;
    std::vector<uint8_t> vendorData_;
    std::vector<uint8_t> isoOut_;
    std::vector<uint8_t> source_; // the source pattern, grown as needed
    uint64_t sinkBytes_ = 0;
    uint8_t interruptCounter_ = 0;
    bool halted_[32] = {}; // by endpoint number + 16 for IN
};

} // namespace zvts
