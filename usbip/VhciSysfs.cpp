/*
 * Searches the vhci_hcd status files for a free port and writes the attach and detach lines.
 * KernelSide reads and opens the files, and the vhci functions interpret or format the text. Ports
 * are 0 or higher, so callers can tell them from the negative results. Attaching and detaching
 * open the file, pass one line to writeLine() and log a failure from the errno that the failed
 * step left.
 */
#include "usbip/VhciSysfs.h"

#include <wx/log.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "payloads/SystemError.h"
#include "usbip/KernelSide.h"
#include "usbip/VhciStatus.h"

namespace {

// Writes one line with one write call, as sysfs wants it.
bool writeLine(int fd, const std::string& line)
{
    for (;;)
    {
        // Repeated only when a signal interrupted the write before any byte was taken.
        const ssize_t n = write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == static_cast<ssize_t>(line.size()))
            return true;
        // A short write sets no errno, so EIO gives the caller something to log. The rest is not
        // sent, because sysfs would take a second write as a separate command.
        if (n >= 0)
            errno = EIO;
        return false;
    }
}

// Controllers are numbered from 0; more than this many status files means
// something is wrong with the tree.
constexpr int kMaxControllers = 1024;

} // namespace

int usbip_vhci_get_free_port(KernelSide& kernel, bool newLayout, int kernelSpeed)
{
    if (newLayout)
        return usbip_vhci_get_free_port_new_method(kernel, kernelSpeed);

    const VhciStatusFile status = kernel.readVhciStatus(false, 0);
    if (!status.opened)
    {
        wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?", syserr::number(status.error));
        return -1;
    }
    // The file opened but gave no text, so this is logged as a read error and not taken for a lack
    // of ports.
    if (status.text.empty())
    {
        wxLogError("Error %lu reading free virtual port", syserr::number(status.error));
        return -1;
    }
    // With no free port the older layout returns -1 and not kNoFreeVhciPort, and logs nothing
    // here.
    return vhci::findFreePort(status.text.c_str(), false, kernelSpeed);
}

int usbip_vhci_get_free_port_new_method(KernelSide& kernel, int kernelSpeed)
{
    for (int index = 0; index < kMaxControllers; ++index)
    {
        const VhciStatusFile status = kernel.readVhciStatus(true, index);
        if (!status.opened)
        {
            // A missing file marks the end of the numbering: with two controllers, index 2 ends
            // the search. Other open errors are logged and give -1.
            if (status.error == ENOENT)
                return kNoFreeVhciPort;
            wxLogMessage("Error %lu reading vhci_hcd status", syserr::number(status.error));
            return -1;
        }
        if (status.text.empty())
        {
            wxLogError("Error %lu determining free virtual port", syserr::number(status.error));
            return -1;
        }
        // A result of -1 only means that this controller has no suitable free port, so the loop
        // goes on to the next file.
        const int port = vhci::findFreePort(status.text.c_str(), true, kernelSpeed);
        if (port >= 0)
            return port;
    }
    return kNoFreeVhciPort;
}

bool usbip_vhci_attach_device(KernelSide& kernel, bool newLayout, const std::string& line, uint32_t address, int port)
{
    // `address` and `port` serve only the log lines; what the kernel receives is decided by `line`
    // alone.
    const UniqueFd fd = kernel.openVhciFile(KernelSide::VhciFile::Attach, newLayout);
    if (!fd)
    {
        // errno is used in the first log call, since logging may change it before the second.
        wxLogError("Open error %lu while attaching device to the virtual host controller", syserr::number(errno));
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return false;
    }
    if (!writeLine(fd.get(), line))
    {
        wxLogError("Write error %lu while attaching device to the virtual host controller", syserr::number(errno));
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return false;
    }
    return true;
}

bool usbip_vhci_detach_device(KernelSide& kernel, bool newLayout, int port)
{
    const UniqueFd fd = kernel.openVhciFile(KernelSide::VhciFile::Detach, newLayout);
    if (!fd)
    {
        wxLogError("Open error %lu when detaching device from virtual host controller", syserr::number(errno));
        wxLogError("Failed to detach device from vhci_hcd");
        return false;
    }
    // The line is the bare number, so port 3 is written as "3" with no newline.
    if (!writeLine(fd.get(), vhci::formatDetachLine(port)))
    {
        wxLogError("Write error %lu when detaching device from virtual host controller", syserr::number(errno));
        wxLogError("Failed to detach device from vhci_hcd");
        return false;
    }
    return true;
}
