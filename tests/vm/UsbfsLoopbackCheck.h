#pragma once

#include <string>
#include <vector>

namespace zvtest {

// Drives the test server's loopback device (tests/testserver/LoopbackModel)
// through the kernel's usbfs, so that every kind of request the kernel makes
// crosses vhci_hcd and comes back the way the kernel parses it: vendor
// control requests both ways, the bulk loop, a bulk source and sink,
// interrupt IN, a halt set and cleared, isochronous IN with short packets
// (the kernel places them by the offsets of the answer) and OUT, a change
// of configuration, and a held bulk IN cancelled without swallowing the data
// that comes after it. The checks run in order and stop at the first
// failure.
class UsbfsLoopbackCheck
{
public:
    struct Outcome
    {
        bool ok = false;
        std::vector<std::string> passed; // names of the checks that passed
        std::string error;               // "check: what went wrong", when !ok
        bool stuck = false;              // see UsbfsDevice::stuck
    };

    // busid: the device's name under /sys/bus/usb/devices ("1-2").
    static Outcome run(const std::string& busid);
};

} // namespace zvtest
