/*
 * Turns kernel object events into bus reports of video, serial and sound capture devices. The
 * thread body waits on the event socket and a wake descriptor, drains the queued datagrams, and
 * drops those with an unaccepted sender or a malformed text. What remains is classified, given a
 * name and a vhci_hcd port, and posted. The stop flag and the wake descriptor are shared with the
 * thread that asks the monitor to stop.
 */
#include "usbip/Globals.h"

#include <wx/log.h>
#include <wx/string.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "connection/MsgText.h"
#include "payloads/Bus.h"
#include "payloads/OSDeviceAddedPayload.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"
#include "usbip/KernelSide.h"
#include "usbip/VhciStatus.h"

std::atomic<bool> monitorStopFlag{false};
std::thread monitorThread;

// The V4L2 interface as the monitor relies on it.
static_assert(sizeof(v4l2_fmtdesc) == 64, "v4l2_fmtdesc");
static_assert(sizeof(v4l2_capability) == 104, "v4l2_capability");
// An ioctl number carries the size of its structure, so these checks go with the two above: 0x40
// is 64 bytes and 0x68 is 104.
static_assert(VIDIOC_ENUM_FMT == 0xC0405602u, "VIDIOC_ENUM_FMT");
static_assert(VIDIOC_QUERYCAP == 0x80685600u, "VIDIOC_QUERYCAP");

namespace {

// How long one wait lasts when no wake comes.
constexpr int kPollTimeoutMs = 500;
// The kernel builds a uevent in a 2048-byte buffer; anything longer is not
// one of its events.
constexpr size_t kDatagramSize = 8192;

// The monitor's wake-up: one eventfd for the life of the process, so a stop
// request never writes to a descriptor that a finished monitor has closed.
int wakeDescriptor()
{
    // Initialised once even when two threads arrive together, so both sides use the same counter.
    // If creation fails, -1 stays for the life of the process and the monitor relies on its poll
    // timeout alone.
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void clearWake(int fd)
{
    // A read returns the count and resets it to zero; the next one fails at once because the
    // descriptor is non-blocking, which ends the loop. A count left in place would make every
    // later poll return immediately.
    uint64_t count = 0;
    while (read(fd, &count, sizeof(count)) > 0)
    {
    }
}

// A fixed-size text field of a kernel structure, up to its NUL or its end.
std::string fixedText(const uint8_t* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), msgtext::fieldLength(field, size));
}

// V4L2 texts are UTF-8; a device that sends something else is read as Latin-1.
wxString deviceText(const std::string& text)
{
    return msgtext::readLocale(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void logIgnored(const uevent::Sender& sender)
{
    // The uid is printed only when credentials came with the message and name a user other than
    // root; otherwise the port and groups have to explain the refusal.
    if (sender.truncated)
        wxLogInfo("Ignored a kernel event message too long to be one");
    else if (sender.hasCredentials && sender.uid != 0)
        wxLogInfo("Ignored a kernel event message not sent by the kernel (port %u, groups 0x%x, uid %u)",
                  static_cast<unsigned>(sender.portId), static_cast<unsigned>(sender.groups),
                  static_cast<unsigned>(sender.uid));
    else
        wxLogInfo("Ignored a kernel event message not sent by the kernel (port %u, groups 0x%x)",
                  static_cast<unsigned>(sender.portId), static_cast<unsigned>(sender.groups));
}

// Receives one datagram without blocking; false when none is left or the
// receive fails.
bool receiveOne(int fd, std::vector<uint8_t>& buffer, size_t* length, uevent::Sender* sender)
{
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    // The CMSG macros read headers in place, hence the alignment. The space is enough for one set
    // of credentials.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    // MSG_DONTWAIT lets the caller's drain loop end when the queue is empty; a blocking receive
    // would keep the monitor from seeing the stop flag. A signal only repeats the call.
    do
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;

    *sender = uevent::Sender();
    *length = static_cast<size_t>(n);
    if (msg.msg_namelen >= sizeof(from) && from.nl_family == AF_NETLINK)
    {
        sender->portId = from.nl_pid;
        sender->groups = from.nl_groups;
    }
    else
    {
        // Without an address the sender cannot be told: not the kernel.
        sender->portId = UINT32_MAX;
    }
    // Set when the datagram exceeded the buffer or the control data did not fit: a 9000-byte
    // message arrives as 8192 bytes with MSG_TRUNC.
    sender->truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
        {
            ucred credentials;
            // Copied out rather than read through a cast pointer, since CMSG_DATA need not be
            // aligned for the structure.
            std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            sender->hasCredentials = true;
            sender->uid = credentials.uid;
        }
    }
    return true;
}

void handleDatagram(KernelSide& kernel, const uint8_t* data, size_t length, const uevent::Sender& sender)
{
    // The sender is judged before the content is parsed, so text from another process gets no
    // further than the log line.
    if (!uevent::isKernelDatagram(sender))
    {
        logIgnored(sender);
        return;
    }
    uevent::Message event;
    std::string why;
    if (!uevent::parse(data, length, &event, &why))
    {
        wxLogInfo("Ignored a malformed kernel event message (%s)", why);
        return;
    }
    reportKernelEvent(kernel, event);
}

} // namespace

void requestMonitorStop()
{
    // The flag must be set before the wake is written. Woken first, the monitor could find the
    // flag still clear, consume the wake and sleep for another full timeout.
    monitorStopFlag = true;
    const int fd = wakeDescriptor();
    if (fd >= 0)
    {
        const uint64_t one = 1;
        // A full counter already wakes the monitor.
        if (write(fd, &one, sizeof(one)) < 0)
        {
        }
    }
}

uint16_t vhciPortForDevicePath(KernelSide& kernel, const std::string& header)
{
    uevent::VhciLocation location;
    if (!uevent::locateVhciDevice(header, &location))
        return 0;
    // The kernel lists the ports of every controller in files of the first
    // one: vhci_hcd.0/status, vhci_hcd.0/status.1, ...
    VhciStatusFile status = kernel.readControllerStatus(location.controllerName);
    // For a device on vhci_hcd.1, its own directory is tried first, then status file 1 of the
    // newer layout. Controller 0 has no such second try.
    if ((!status.opened || status.error) && location.controller != 0)
        status = kernel.readVhciStatus(true, location.controller);
    if (!status.opened || status.error)
        return 0;
    return vhci::portOfBusId(status.text, location.busId);
}

bool probeVideoDevice(const std::string& devicePath, VideoDeviceInfo* info)
{
    // The descriptor closes itself on every return below. O_CLOEXEC keeps it out of programs the
    // process starts meanwhile.
    const UniqueFd fd(open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, not the path, so the file examined is the one the queries go
    // to.
    if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    v4l2_fmtdesc format;
    std::memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.index = 0;
    // Index 0 asks for the first capture format. A video node that offers none, such as one
    // carrying only metadata, fails here and is not reported.
    if (ioctl(fd.get(), VIDIOC_ENUM_FMT, &format) != 0)
        return false;
    v4l2_capability capability;
    std::memset(&capability, 0, sizeof(capability));
    if (ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) != 0)
        return false;
    info->card = fixedText(capability.card, sizeof(capability.card));
    info->busInfo = fixedText(capability.bus_info, sizeof(capability.bus_info));
    return true;
}

bool reportKernelEvent(KernelSide& kernel, const uevent::Message& event, const VideoProbe& probe)
{
    OSDeviceAddedPayload payload;
    EventId id;
    switch (uevent::classify(event.header))
    {
    case uevent::OsDeviceKind::Video:
    {
        const std::string name = uevent::deviceNodeName(event.header);
        VideoDeviceInfo info;
        // The probe runs only for a named node, and info is read only after it succeeds. An empty
        // probe function means that no video device is reported.
        if (name.empty() || !probe || !probe("/dev/" + name, &info))
            return false;
        payload.osDeviceName = wxString::FromUTF8("/dev/" + name) + " " + deviceText(info.card) + " " +
                               deviceText(info.busInfo);
        id = EventId::VideoDeviceAdded;
        break;
    }
    case uevent::OsDeviceKind::Serial:
    {
        const std::string name = uevent::deviceNodeName(event.header);
        if (name.empty())
            return false;
        payload.osDeviceName = wxString::FromUTF8("/dev/" + name);
        id = EventId::SerialDeviceAdded;
        break;
    }
    // No device node is looked up for sound; the event header itself serves as the name.
    case uevent::OsDeviceKind::SoundCapture:
        payload.osDeviceName = wxString::FromUTF8(event.header);
        id = EventId::SoundCaptureDeviceAdded;
        break;
    case uevent::OsDeviceKind::None:
    default:
        return false;
    }
    // Reported even when the port cannot be told (0).
    payload.controllerPort = vhciPortForDevicePath(kernel, event.header);
    return bus::postPayload(id, payload);
}

// The caller keeps ownership of kernel, which must outlive the thread. The socket belongs to this
// function and closes when it returns.
void linuxMonitoringThreadRoutine(KernelSide* kernel)
{
    const UeventSocket sock = kernel->openUeventSocket();
    if (!sock.fd)
    {
        const int error = sock.error;
        if (!sock.opened)
            wxLogMessage("Error %d opening netlink socket for monitoring kernel events, %s", error,
                         syserr::text(error));
        else
            wxLogMessage("Error %d binding netlink socket for monitoring kernel events, %s", error,
                         syserr::text(error));
        return;
    }

    const int wake = wakeDescriptor();
    std::vector<uint8_t> buffer(kDatagramSize);
    while (!monitorStopFlag)
    {
        pollfd fds[2] = {{sock.fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        // Without a wake descriptor only the socket entry is passed. The timeout then bounds how
        // long a stop request can go unseen.
        const int ready = poll(fds, wake >= 0 ? 2 : 1, kPollTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[0].revents & POLLNVAL))
        {
            // With POLLNVAL the poll itself succeeded and errno says nothing about the socket, so
            // EBADF is reported instead.
            const int error = ready < 0 ? errno : EBADF;
            wxLogMessage("Error %d waiting on netlink socket for monitoring kernel events, %s", error,
                         syserr::text(error));
            return;
        }
        if (wake >= 0 && fds[1].revents)
            clearWake(wake);
        // Nothing for the socket: the wait timed out or only the wake fired, and the loop
        // condition looks at the flag again.
        if (!fds[0].revents)
            continue;
        // Also on POLLERR: the receive takes the pending error (an overrun).
        size_t length = 0;
        uevent::Sender sender;
        // Empties the queue before the next poll. The flag is tested between datagrams so that a
        // long burst of events cannot hold up a stop.
        while (!monitorStopFlag && receiveOne(sock.fd.get(), buffer, &length, &sender))
            handleDatagram(*kernel, buffer.data(), length, sender);
    }
}
