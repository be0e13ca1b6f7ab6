#pragma once

#include <linux/usbdevice_fs.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zvtest {

// A USB device through the kernel's usbfs (/dev/bus/usb/BBB/DDD), for the
// VM stage's checks of what reaches a device through vhci_hcd. Every call
// that can fail returns false or a negative errno and leaves the reason in
// error(). Transfers are bounded: synchronous ones by the kernel's time-out,
// asynchronous ones by the caller's limit.
class UsbfsDevice
{
public:
    // busid: the device's name under /sys/bus/usb/devices ("1-1").
    explicit UsbfsDevice(const std::string& busid);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // Claims an interface; takeFromDriver first unbinds the kernel driver
    // that has it.
    bool claim(unsigned interface, bool takeFromDriver);
    void release(unsigned interface);
    // Lets the kernel bind a driver to the interface again.
    bool giveBack(unsigned interface);
    bool setConfiguration(int value);
    bool clearHalt(unsigned endpoint);

    // Synchronous transfers: bytes moved, or -errno.
    int bulk(unsigned endpoint, void* data, unsigned length);
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index, void* data,
                std::uint16_t length);

    // Asynchronous requests. reap waits up to `limit` for the next completed
    // request: 0 and *done, or -ETIMEDOUT, or another -errno.
    bool submit(usbdevfs_urb* urb);
    int reap(usbdevfs_urb** done, std::chrono::milliseconds limit);
    // True when nothing completes within `time` (the request is held).
    bool nothingCompletes(std::chrono::milliseconds time);

    // Cancels a submitted request and waits up to `limit` for it to come
    // back; 0 and its status in *status, or -ETIMEDOUT. usbfs cancels
    // synchronously, so the cancel runs on a thread of its own: after a
    // time-out that thread stays blocked in the kernel and stuck() is true;
    // the device can then not be used or closed any more, and the process
    // should end with _exit. `urb` must stay valid for good in that case.
    int cancel(usbdevfs_urb* urb, std::chrono::milliseconds limit, int* status);
    bool stuck() const { return stuck_; }

private:
    bool fail(const std::string& what);

    int fd_ = -1;
    bool stuck_ = false;
    std::string error_;
};

} // namespace zvtest
