#include "usbip/VhciSysfs.h"

#include <wx/log.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "usbip/VhciStatus.h"

namespace {

constexpr size_t kStatusBufferSize = 2048;

// Reads up to 2047 bytes of a status file; the buffer always ends with a
// zero byte. Returns the bytes read, or -1 with errno set.
ssize_t readStatus(int fd, char* buffer)
{
    size_t total = 0;
    while (total < kStatusBufferSize - 1)
    {
        const ssize_t n = read(fd, buffer + total, kStatusBufferSize - 1 - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            buffer[total] = 0;
            return total ? static_cast<ssize_t>(total) : -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    buffer[total] = 0;
    return static_cast<ssize_t>(total);
}

// Writes one line with one write call, as sysfs wants it.
bool writeLine(int fd, const std::string& line)
{
    for (;;)
    {
        const ssize_t n = write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == static_cast<ssize_t>(line.size()))
            return true;
        if (n >= 0)
            errno = EIO;
        return false;
    }
}

unsigned long lastError()
{
    return static_cast<unsigned long>(errno);
}

// Controllers are numbered from 0; more than this many status files means
// something is wrong with the tree.
constexpr int kMaxControllers = 1024;

} // namespace

int usbip_vhci_get_free_port(bool newLayout, int kernelSpeed)
{
    if (newLayout)
        return usbip_vhci_get_free_port_new_method(kernelSpeed);

    const int fd = open(vhci::statusPath(false, 0).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?", lastError());
        return -1;
    }
    char buffer[kStatusBufferSize];
    const ssize_t n = readStatus(fd, buffer);
    const unsigned long error = lastError();
    close(fd);
    if (n <= 0)
    {
        wxLogError("Error %lu reading free virtual port", n < 0 ? error : 0ul);
        return -1;
    }
    return vhci::findFreePort(buffer, false, kernelSpeed);
}

int usbip_vhci_get_free_port_new_method(int kernelSpeed)
{
    for (int index = 0; index < kMaxControllers; ++index)
    {
        const int fd = open(vhci::statusPath(true, index).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            if (errno == ENOENT)
                wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
            else
                wxLogMessage("Error %lu reading vhci_hcd status", lastError());
            return -1;
        }
        char buffer[kStatusBufferSize];
        const ssize_t n = readStatus(fd, buffer);
        const unsigned long error = lastError();
        close(fd);
        if (n <= 0)
        {
            wxLogError("Error %lu determining free virtual port", n < 0 ? error : 0ul);
            return -1;
        }
        const int port = vhci::findFreePort(buffer, true, kernelSpeed);
        if (port >= 0)
            return port;
    }
    wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
    return -1;
}

bool usbip_vhci_attach_device(bool newLayout, const std::string& line, uint32_t address, int port)
{
    const int fd = open(vhci::attachPath(newLayout).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        wxLogError("Open error %lu while attaching device to the virtual host controller", lastError());
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return false;
    }
    if (!writeLine(fd, line))
    {
        wxLogError("Write error %lu while attaching device to the virtual host controller", lastError());
        close(fd);
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return false;
    }
    close(fd);
    return true;
}

bool usbip_vhci_detach_device(bool newLayout, int port)
{
    const int fd = open(vhci::detachPath(newLayout).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        wxLogError("Open error %lu when detaching device from virtual host controller", lastError());
        wxLogError("Failed to detach device from vhci_hcd");
        return false;
    }
    if (!writeLine(fd, vhci::formatDetachLine(port)))
    {
        wxLogError("Write error %lu when detaching device from virtual host controller", lastError());
        close(fd);
        wxLogError("Failed to detach device from vhci_hcd");
        return false;
    }
    close(fd);
    return true;
}
