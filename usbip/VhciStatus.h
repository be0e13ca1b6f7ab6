#pragma once

#include <cstdint>
#include <string>

// The vhci_hcd sysfs interface as text: kernel generations, status-file
// parsing, attach and detach lines. Pure functions; VhciSysfs does the I/O.
namespace vhci {

struct KernelVersion
{
    int major = 0;
    int minor = 0;
};

// Reads "major.minor.rest" like the release text of uname; fields that do
// not parse stay 0 ("6" gives 6.0, "abc" 0.0).
KernelVersion parseKernelRelease(const char* release);

// Kernels from 4.13 on name the controller "vhci_hcd.0", split the ports
// over several status files and put the hub type first on each line.
bool usesNewSysfsLayout(const KernelVersion& version);

// vhci_hcd speed numbers.
constexpr int kSpeedLow = 1;
constexpr int kSpeedFull = 2;
constexpr int kSpeedHigh = 3;
constexpr int kSpeedSuper = 5;

// The BindAck speed byte (0 low, 1 full, 2 high, 3 and above super) as a
// vhci_hcd speed number.
int kernelSpeedFromBindAck(uint8_t speedCode);

// The first free port (status 4) of a status text, skipping its heading
// line; -1 when there is none. Newer layout: only lines of the hub that
// serves the speed count ("ss" for super speed, "hs" for the others). The
// older layout has no hub column and ignores the speed. Numbers are decimal
// (the kernel pads them with zeros).
int findFreePort(const char* statusText, bool newLayout, int kernelSpeed);

// The port number plus one of the device with the bus id, from a status
// text of the newer layout (hub, port number, status, ..., bus id last):
// the first line whose last column is exactly the bus id decides; 0 when no
// line has it, or when that line's port column is not a decimal number
// below 65535. The text ends at a NUL byte, if one slipped in.
uint16_t portOfBusId(const std::string& statusText, const std::string& busId);

// "port socket devid speed", the whole port number.
std::string formatAttachLine(int port, int socketFd, uint32_t devid, int speed);
std::string formatDetachLine(int port);

// The files of each layout.
std::string attachPath(bool newLayout);
std::string detachPath(bool newLayout);
// Status file of controller `index` (the older layout has only index 0).
std::string statusPath(bool newLayout, int index);

} // namespace vhci
