#pragma once

#include <cstdint>
#include <string>

class KernelSide;

// The vhci_hcd sysfs files, through the kernel side: finding a free port,
// attaching and detaching. Every failure is logged here, except running out
// of ports, which a server can cause with every bind it grants: the caller
// logs that one at the rate it allows. The callers only see the result.

// What the search for a free port returns when the newer layout's
// controllers have no port left.
constexpr int kNoFreeVhciPort = -2;

// A free port for a device of the vhci_hcd speed number, kNoFreeVhciPort,
// or -1.
int usbip_vhci_get_free_port(KernelSide& kernel, bool newLayout, int kernelSpeed);
// Newer layout: walks "status", "status.1", ... until a free port of the
// right hub turns up or the files run out (kNoFreeVhciPort).
int usbip_vhci_get_free_port_new_method(KernelSide& kernel, int kernelSpeed);

// Writes the attach line (one write); `address` and `port` name the device
// in the failure line.
bool usbip_vhci_attach_device(KernelSide& kernel, bool newLayout, const std::string& line, uint32_t address, int port);

// Writes the port number into the detach file.
bool usbip_vhci_detach_device(KernelSide& kernel, bool newLayout, int port);
