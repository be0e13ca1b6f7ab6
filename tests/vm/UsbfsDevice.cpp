/*
 * Turns a sysfs device name into an open usbfs node and runs the later operations as ioctls or
 * polls on that one descriptor. Failing ioctls go through fail(), which turns errno into text, so
 * each one must reach it before another call changes errno. Asynchronous work is a submit followed
 * by a reap of the same descriptor's completions; cancel adds a helper thread because the discard
 * itself can block. If that thread does not finish in time, stuck_ is set and the destructor
 * leaves the descriptor open.
 */
#include "tests/vm/UsbfsDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kTransferTimeoutMs = 10000;

// A file that is missing or unreadable gives an empty string, which the constructor takes as "no
// such device".
std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

UsbfsDevice::UsbfsDevice(const std::string& busid)
{
    const std::string dir = "/sys/bus/usb/devices/" + busid;
    const std::string busnum = readLine(dir + "/busnum");
    const std::string devnum = readLine(dir + "/devnum");
    if (busnum.empty() || devnum.empty())
    {
        error_ = "no device " + busid;
        return;
    }
    char node[64];
    // sysfs holds plain decimal numbers while the node names are padded to three digits: busnum 1
    // and devnum 12 give /dev/bus/usb/001/012.
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", std::atoi(busnum.c_str()), std::atoi(devnum.c_str()));
    // Write access is needed even for IN transfers: usbfs refuses its transfer ioctls on a
    // read-only descriptor.
    fd_ = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        fail(node);
}

UsbfsDevice::~UsbfsDevice()
{
    // A close would wait for the blocked cancel.
    if (fd_ >= 0 && !stuck_)
        ::close(fd_);
}

// Returns false so that callers can write "ioctl succeeded || fail(...)" in one expression.
bool UsbfsDevice::fail(const std::string& what)
{
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool UsbfsDevice::claim(unsigned interface, bool takeFromDriver)
{
    if (takeFromDriver)
    {
        // One ioctl unbinds and claims, so no driver can bind in between. Zero flags put no
        // condition on which driver is unbound.
        usbdevfs_disconnect_claim request = {};
        request.interface = interface;
        return ioctl(fd_, USBDEVFS_DISCONNECT_CLAIM, &request) == 0 || fail("take interface from its driver");
    }
    return ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &interface) == 0 || fail("claim interface");
}

void UsbfsDevice::release(unsigned interface)
{
    ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &interface);
}

bool UsbfsDevice::giveBack(unsigned interface)
{
    // CONNECT concerns one interface, so it travels inside USBDEVFS_IOCTL, which carries the
    // interface number. Release the interface first: a usbfs claim counts as a bound driver, and
    // the kernel then answers EBUSY.
    usbdevfs_ioctl request = {};
    request.ifno = static_cast<int>(interface);
    request.ioctl_code = USBDEVFS_CONNECT;
    // (1 when a driver took it)
    return ioctl(fd_, USBDEVFS_IOCTL, &request) >= 0 || fail("give the interface back to its driver");
}

// The kernel refuses the change with EBUSY while an interface is claimed, so release before
// calling this.
bool UsbfsDevice::setConfiguration(int value)
{
    return ioctl(fd_, USBDEVFS_SETCONFIGURATION, &value) == 0 ||
           fail("set configuration " + std::to_string(value));
}

bool UsbfsDevice::clearHalt(unsigned endpoint)
{
    return ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint) == 0 || fail("clear halt");
}

// Bit 7 of the endpoint address gives the direction. The kernel also accepts interrupt endpoints
// here and sends an interrupt transfer for them. A short IN is a success with a smaller count.
int UsbfsDevice::bulk(unsigned endpoint, void* data, unsigned length)
{
    usbdevfs_bulktransfer transfer = {};
    transfer.ep = endpoint;
    transfer.len = length;
    transfer.timeout = kTransferTimeoutMs;
    transfer.data = data;
    const int n = ioctl(fd_, USBDEVFS_BULK, &transfer);
    if (n < 0)
    {
        // Saved first, because building the error text may change errno.
        const int error = errno;
        fail("bulk transfer on endpoint " + std::to_string(endpoint));
        return -error;
    }
    return n;
}

int UsbfsDevice::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         void* data, std::uint16_t length)
{
    usbdevfs_ctrltransfer transfer = {};
    transfer.bRequestType = requestType;
    transfer.bRequest = request;
    transfer.wValue = value;
    transfer.wIndex = index;
    transfer.wLength = length;
    transfer.timeout = kTransferTimeoutMs;
    transfer.data = data;
    const int n = ioctl(fd_, USBDEVFS_CONTROL, &transfer);
    if (n < 0)
    {
        const int error = errno;
        fail("control request " + std::to_string(request));
        return -error;
    }
    return n;
}

bool UsbfsDevice::submit(usbdevfs_urb* urb)
{
    return ioctl(fd_, USBDEVFS_SUBMITURB, urb) == 0 || fail("submit");
}

int UsbfsDevice::reap(usbdevfs_urb** done, std::chrono::milliseconds limit)
{
    // Fixed once, so that repeated wake-ups cannot stretch the wait beyond the limit.
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        void* completed = nullptr;
        if (ioctl(fd_, USBDEVFS_REAPURBNDELAY, &completed) == 0)
        {
            *done = static_cast<usbdevfs_urb*>(completed);
            return 0;
        }
        // EAGAIN only means that nothing has completed yet; any other error ends the wait.
        if (errno != EAGAIN)
        {
            const int error = errno;
            fail("reap");
            return -error;
        }
        // Truncated to whole milliseconds: 0.4 ms left counts as 0 and times out. The reap above
        // comes first, so even a zero limit collects a request that is already done.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
            error_ = "no request completed within " + std::to_string(limit.count()) + " ms";
            return -ETIMEDOUT;
        }
        // usbfs reports a reapable request as POLLOUT, for IN requests too. A poll that times out
        // or is interrupted just goes round again to the reap and the deadline.
        pollfd p = {fd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLERR | POLLHUP)))
        {
            error_ = "the device went away";
            return -ENODEV;
        }
    }
}

// Only a poll time-out counts as true; a poll error or a vanished device gives false. A completed
// request is left for reap.
bool UsbfsDevice::nothingCompletes(std::chrono::milliseconds time)
{
    pollfd p = {fd_, POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(time.count())) == 0;
}

int UsbfsDevice::cancel(usbdevfs_urb* urb, std::chrono::milliseconds limit, int* status)
{
    // Owned jointly by this call and the thread, because after a time-out the thread outlives the
    // call and its stack.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        int error = 0;
    };
    auto shared = std::make_shared<Shared>();
    // Copied so that the detached thread never touches this object, which may be gone by then.
    const int fd = fd_;
    std::thread([shared, fd, urb] {
        const int result = ioctl(fd, USBDEVFS_DISCARDURB, urb);
        const int error = errno;
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = result;
        shared->error = error;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (!shared->done.wait_for(lock, limit, [&] { return shared->finished; }))
        {
            stuck_ = true;
            error_ = "the cancel did not complete within " + std::to_string(limit.count()) +
                     " ms (the host controller still waits for its answer)";
            return -ETIMEDOUT;
        }
        if (shared->result != 0)
        {
            // errno belongs to each thread, so the helper's value is put back here for fail() to
            // read.
            errno = shared->error;
            fail("cancel");
            return -shared->error;
        }
    }
    // A discarded request still has to be reaped; that is when usbfs writes its final status into
    // the urb.
    usbdevfs_urb* done = nullptr;
    const int result = reap(&done, limit);
    if (result != 0)
        return result;
    if (done != urb)
    {
        error_ = "another request completed instead of the cancelled one";
        return -EPROTO;
    }
    *status = urb->status;
    return 0;
}

} // namespace zvtest
