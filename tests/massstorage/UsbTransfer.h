#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zvtest {

// One USB transfer as a device model sees it, whatever carried it (a server
// message, a USB/IP request).
struct UsbTransfer
{
    std::uint32_t tag = 0;      // identity of the request; echoed in its completion
    std::uint8_t endpoint = 0;  // endpoint address: 0 control, bit 7 set for IN (0x81)
    std::array<std::uint8_t, 8> setup{}; // control transfers only, USB byte order
    std::uint32_t length = 0;   // IN: bytes asked for (control: wLength); OUT: data.size()
    std::vector<std::uint8_t> data; // OUT data

    bool isIn() const { return endpoint == 0 ? (setup[0] & 0x80) != 0 : (endpoint & 0x80) != 0; }
};

// The answer to one transfer. Status values are the Linux URB status codes
// a host controller driver hands to the USB core.
struct UsbCompletion
{
    std::uint32_t tag = 0;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0; // bytes moved (OUT: accepted; IN: data.size())
    std::vector<std::uint8_t> data; // IN data
};

namespace usbstatus {
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kStall = -32;     // -EPIPE: endpoint halted / request refused
constexpr std::int32_t kOverflow = -75;  // -EOVERFLOW: more data than the host asked for
constexpr std::int32_t kShutdown = -108; // -ESHUTDOWN: dropped by a device reset
} // namespace usbstatus

} // namespace zvtest
