#pragma once

#include <cstdint>
#include <string>

// The vhci_hcd sysfs files: finding a free port, attaching and detaching.
// Every failure is logged here; the callers only see the result.

// A vhci_hcd status file, read whole (status files are a page or less; at
// most 64 KiB is read).
struct VhciStatusFile
{
    bool opened = false; // false when the file cannot be opened
    int error = 0;       // the system error of the failed open or read; 0 when all was read
    std::string text;    // what was read, also before a failed read
};
VhciStatusFile readVhciStatusFile(const std::string& path);

// A free port for a device of the vhci_hcd speed number, or -1.
int usbip_vhci_get_free_port(bool newLayout, int kernelSpeed);
// Newer layout: walks "status", "status.1", ... until a free port of the
// right hub turns up or the files run out.
int usbip_vhci_get_free_port_new_method(int kernelSpeed);

// Writes the attach line (one write); `address` and `port` name the device
// in the failure line.
bool usbip_vhci_attach_device(bool newLayout, const std::string& line, uint32_t address, int port);

// Writes the port number into the detach file.
bool usbip_vhci_detach_device(bool newLayout, int port);
