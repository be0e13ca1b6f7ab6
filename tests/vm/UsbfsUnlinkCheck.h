#pragma once

#include <string>

namespace zvtest {

// Cancels a USB request in flight through the kernel's usbfs and checks that
// the device carries on: takes interface 0 of a bulk-only mass-storage device
// away from its driver, submits a bulk IN the device holds (it waits for a
// command, so it has nothing to send), cancels it, and expects it back as
// cancelled within a bound. On a USB/IP device the cancel is the host
// controller's CMD_UNLINK, and its answer must come back over the same
// connection. Then one READ(10) of sectors 0-7 with bulk transfers shows the
// device still in step with the host (and the data still the disk pattern),
// and the interface goes back to its driver. The cancel is usbfs's
// synchronous one; when it does not complete within the bound the check
// fails with `stuck` set (see Outcome).
class UsbfsUnlinkCheck
{
public:
    struct Outcome
    {
        bool ok = false;
        int cancelStatus = 0;         // status of the cancelled request
        double cancelSeconds = 0;     // from the cancel to its completion
        std::string error;            // what went wrong, when !ok
        bool stuck = false;           // the cancel never completed: a thread of the process is
                                      // blocked in the kernel, the process cannot end normally
    };

    // busid: the device's name under /sys/bus/usb/devices ("1-1").
    static Outcome run(const std::string& busid);
};

} // namespace zvtest
