#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "payloads/UniqueFd.h"

// A vhci_hcd status file, read whole (status files are a page or less; at
// most 64 KiB is read).
struct VhciStatusFile
{
    bool opened = false; // false when the file cannot be opened
    int error = 0;       // the system error of the failed open or read; 0 when all was read
    std::string text;    // what was read, also before a failed read
};

// The socket of the kernel's object events, or why there is none.
struct UeventSocket
{
    UniqueFd fd;
    int error = 0;       // errno of the step that failed
    bool opened = false; // with an error: false when opening failed, true when binding did
};

// Everything the client asks of the kernel, behind one table of operations:
// the vhci_hcd sysfs files, module presence and loading, the usbfs trace
// switch, the kernel's release and version, the access check of daemon mode,
// the platform (Android), the kernel-event socket and the name of the
// driver's own USB/IP listener. The core never builds a kernel path itself.
// LinuxKernelSide is the one implementation; tests give it a root directory
// and names of their own.
class KernelSide
{
public:
    enum class VhciFile
    {
        Attach,
        Detach,
    };
    // The module files one attempt loads, usbip-core first.
    struct ModuleFiles
    {
        std::string core;
        std::string vhci;
    };

    virtual ~KernelSide() = default;

    // ---- the kernel ----
    // The release text of uname ("6.1.0-58-amd64"); false with errno set
    // when uname fails.
    virtual bool release(std::string* out) = 0;
    // Android: the kernel's version text names it (in any letter case), or
    // "/data/data" is a directory. `unameError` gets 0, or the system error
    // of a failed uname (then the answer is false).
    virtual bool isAndroid(int* unameError) = 0;

    // ---- vhci_hcd ----
    // Status file `index` of the layout (the older layout has only 0).
    virtual VhciStatusFile readVhciStatus(bool newLayout, int index) = 0;
    // The status file in a controller's own directory ("vhci_hcd.1").
    virtual VhciStatusFile readControllerStatus(const std::string& controllerName) = 0;
    // The attach or detach file, opened for one write; invalid with errno
    // set when it cannot be opened.
    virtual UniqueFd openVhciFile(VhciFile file, bool newLayout) = 0;
    // True when an entry that is not a directory and whose name matches
    // "vhci_hcd*" lies under the platform drivers directory (links not
    // followed).
    virtual bool vhciDriverPresent() = 0;
    // True when the control files are usable ("vhci_hcd" or "vhci_hcd.0"):
    // the driver directory exists, attach and detach are writable and status
    // is readable; or the effective user is root.
    virtual bool vhciAccessible() = 0;

    // ---- modules ----
    // What running the system's module loader gave.
    struct ModprobeResult
    {
        bool found = false;    // a modprobe program was there
        int startError = 0;    // errno when it could not be started
        int exitStatus = -1;   // its exit status; -1 when it did not exit by itself
        int termSignal = 0;    // the signal that ended it, or 0
        std::string complaint; // its last line of output (captured, never shown)
    };
    // Runs "modprobe vhci-hcd" and waits for it; what it writes is captured
    // rather than printed.
    virtual ModprobeResult runModprobe() = 0;
    // Inserts a module: fd is open on its file, image holds its bytes.
    // Returns 0, or -1 with errno set.
    virtual int insertModule(int fd, const void* image, size_t size) = 0;
    // Where module files are looked for, in order: the working directory,
    // then Android's module directory.
    virtual std::vector<ModuleFiles> moduleFileCandidates() = 0;
    // The one user who may own a module file and its directory: root.
    virtual uid_t moduleFileOwner() = 0;

    // ---- switches ----
    // Writes usbcore's usbfs_snoop parameter; false with `error` set (the
    // errno after the failed open or write).
    virtual bool setUsbfsSnoop(bool on, int* error) = 0;

    // ---- sockets ----
    // The abstract name of the driver's USB/IP listener (without the
    // leading NUL).
    virtual std::string usbipListenerName() = 0;
    // A datagram socket receiving the kernel's object events (with the
    // sender's credentials), non-blocking reads left to the caller.
    virtual UeventSocket openUeventSocket() = 0;
};
