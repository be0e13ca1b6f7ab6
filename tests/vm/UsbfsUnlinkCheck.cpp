#include "tests/vm/UsbfsUnlinkCheck.h"

#include "tests/massstorage/DiskPattern.h"
#include "tests/massstorage/MassStorageDevice.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kInterface = 0;
constexpr auto kHoldTime = std::chrono::milliseconds(500);   // the held request reaches the device meanwhile
constexpr auto kCancelLimit = std::chrono::seconds(10);
constexpr unsigned kBulkTimeoutMs = 10000;
constexpr std::uint32_t kSectors = 8;
constexpr std::uint32_t kReadLength = kSectors * DiskPattern::kSectorSize;

std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLe32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int bulk(int fd, unsigned endpoint, void* data, unsigned length)
{
    usbdevfs_bulktransfer transfer = {};
    transfer.ep = endpoint;
    transfer.len = length;
    transfer.timeout = kBulkTimeoutMs;
    transfer.data = data;
    return ioctl(fd, USBDEVFS_BULK, &transfer);
}

// READ(10) of the first sectors, bulk-only transport: command block,
// data, status. Empty on success.
std::string readFirstSectors(int fd)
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
    if (bulk(fd, MassStorageDevice::kBulkOut, cbw, sizeof(cbw)) != static_cast<int>(sizeof(cbw)))
        return errnoText("command block after the cancel");
    std::vector<std::uint8_t> data(kReadLength);
    const int n = bulk(fd, MassStorageDevice::kBulkIn, data.data(), kReadLength);
    if (n != static_cast<int>(kReadLength))
        return n < 0 ? errnoText("data after the cancel") : "short data after the cancel: " + std::to_string(n);
    const std::size_t wrong = DiskPattern::firstMismatch(0, data.data(), data.size());
    if (wrong != data.size())
        return "sector data after the cancel differs from the pattern at byte " + std::to_string(wrong);
    std::uint8_t csw[13] = {};
    if (bulk(fd, MassStorageDevice::kBulkIn, csw, sizeof(csw)) != static_cast<int>(sizeof(csw)))
        return errnoText("status after the cancel");
    if (getLe32(csw) != 0x53425355 || getLe32(csw + 4) != tag || getLe32(csw + 8) != 0 || csw[12] != 0)
        return "bad command status after the cancel (signature, tag, residue or status)";
    return std::string();
}

// Waits for the completion of `urb`; fills `status`. Empty on success.
std::string reap(int fd, usbdevfs_urb* urb, int* status)
{
    const auto deadline = Clock::now() + kCancelLimit;
    for (;;)
    {
        void* done = nullptr;
        if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0)
        {
            if (done != urb)
                return "an unexpected request completed";
            *status = urb->status;
            return std::string();
        }
        if (errno != EAGAIN)
            return errnoText("reap");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return "the cancelled request did not come back within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCancelLimit).count()) + " s";
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

// The cancel itself, on a claimed interface. Empty on success.
std::string cancelHeldRequest(int fd, UsbfsUnlinkCheck::Outcome* out)
{
    // Shared with the thread that cancels: the request and its buffer must
    // outlive a cancel that never returns.
    struct Request
    {
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MassStorageDevice::kMaxPacket);
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        int error = 0;
        usbdevfs_urb urb = {}; // last: it ends in a flexible array (unused here)
    };
    auto request = std::make_shared<Request>();
    usbdevfs_urb* urb = &request->urb;
    urb->type = USBDEVFS_URB_TYPE_BULK;
    urb->endpoint = MassStorageDevice::kBulkIn;
    urb->buffer = request->buffer.data();
    urb->buffer_length = static_cast<int>(request->buffer.size());
    if (ioctl(fd, USBDEVFS_SUBMITURB, urb) != 0)
        return errnoText("submit");

    // Nothing may complete it: the device waits for a command.
    const auto start = Clock::now();
    while (Clock::now() - start < kHoldTime)
    {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 50) > 0)
        {
            if (p.revents & (POLLERR | POLLHUP))
                return "the device went away while a request was held";
            int status = 0;
            reap(fd, urb, &status);
            return "the device answered a bulk IN without a command (status " + std::to_string(status) + ")";
        }
    }

    // usbfs cancels like usb_kill_urb: the call returns once the host
    // controller gave the request back, which on vhci_hcd takes the answer
    // to its CMD_UNLINK. It runs on a thread of its own so that a missing
    // answer is reported instead of waited for forever.
    const auto cancelled = Clock::now();
    std::thread([request, fd] {
        const int result = ioctl(fd, USBDEVFS_DISCARDURB, &request->urb);
        const int error = errno;
        std::lock_guard<std::mutex> lock(request->mutex);
        request->result = result;
        request->error = error;
        request->finished = true;
        request->done.notify_all();
    }).detach();
    {
        std::unique_lock<std::mutex> lock(request->mutex);
        if (!request->done.wait_for(lock, kCancelLimit, [&] { return request->finished; }))
        {
            out->stuck = true;
            return "the cancel did not complete within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCancelLimit).count()) +
                   " s (the host controller still waits for its answer)";
        }
        if (request->result != 0)
        {
            errno = request->error;
            return errnoText("cancel");
        }
    }
    const std::string error = reap(fd, urb, &out->cancelStatus);
    out->cancelSeconds = secondsSince(cancelled);
    if (!error.empty())
        return error;
    // usb_kill_urb's status; -ECONNRESET where a kernel unlinks asynchronously.
    if (out->cancelStatus != -ENOENT && out->cancelStatus != -ECONNRESET)
        return "the cancelled request came back with status " + std::to_string(out->cancelStatus);
    return readFirstSectors(fd);
}

} // namespace

UsbfsUnlinkCheck::Outcome UsbfsUnlinkCheck::run(const std::string& busid)
{
    Outcome out;
    const std::string dir = "/sys/bus/usb/devices/" + busid;
    const std::string busnum = readLine(dir + "/busnum");
    const std::string devnum = readLine(dir + "/devnum");
    if (busnum.empty() || devnum.empty())
    {
        out.error = "no device " + busid;
        return out;
    }
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", std::atoi(busnum.c_str()), std::atoi(devnum.c_str()));
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        out.error = errnoText(node);
        return out;
    }

    usbdevfs_disconnect_claim claim = {};
    claim.interface = kInterface;
    if (ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim) != 0)
    {
        out.error = errnoText("claim interface");
        ::close(fd);
        return out;
    }
    out.error = cancelHeldRequest(fd, &out);
    if (out.stuck)
        return out; // the device is locked by the cancel: nothing more can be done with it

    // Back to its driver, whatever happened.
    unsigned interface = kInterface;
    ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    usbdevfs_ioctl connect = {};
    connect.ifno = static_cast<int>(kInterface);
    connect.ioctl_code = USBDEVFS_CONNECT;
    // (returns 1 when a driver took it)
    if (ioctl(fd, USBDEVFS_IOCTL, &connect) < 0 && out.error.empty())
        out.error = errnoText("give the interface back to its driver");
    ::close(fd);
    out.ok = out.error.empty();
    return out;
}

} // namespace zvtest
