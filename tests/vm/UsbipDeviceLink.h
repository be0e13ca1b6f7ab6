#pragma once

#include "tests/massstorage/MassStorageDevice.h"

#include <cstdint>
#include <map>

namespace zvtest {

// Serves a MassStorageDevice to the kernel's vhci_hcd over a stream socket
// that was handed to the vhci attach file: reads USB/IP CMD_SUBMIT and
// CMD_UNLINK requests, answers RET_SUBMIT and RET_UNLINK. Used in the VM to
// check the emulated device against the kernel's own usb-storage and sd
// drivers without the client in between. One thread; run() returns when the
// kernel closes the connection or sends something it cannot handle.
class UsbipDeviceLink
{
public:
    UsbipDeviceLink(int socket, MassStorageDevice& device) : socket_(socket), device_(device) {}

    // Returns the number of requests handled, or -1 after a protocol error.
    long run();

    void setVerbose(bool verbose) { verbose_ = verbose; }

private:
    struct Request
    {
        std::uint32_t devid = 0;
        std::uint32_t direction = 0;
        std::uint32_t ep = 0;
        std::uint32_t length = 0;
    };

    bool reply(const UsbCompletion& done);
    bool sendUnlinkReply(std::uint32_t seqnum, std::uint32_t devid, const Request& victim, std::int32_t status);

    int socket_;
    MassStorageDevice& device_;
    std::map<std::uint32_t, Request> pending_; // by seqnum, until answered
    bool verbose_ = false;
};

} // namespace zvtest
