#pragma once

#include <wx/string.h>

#include <cstddef>
#include <functional>

// Making sure the kernel's vhci_hcd driver is present: the system's module
// loader first, then module files from the working directory or from
// "/system/lib/modules/" (Android). No shell is involved.

// Prints a text for the user (the application's response output).
using ResponseOutput = std::function<void(const wxString&)>;

// The calls that change the kernel's module state.
class ModuleSystem
{
public:
    virtual ~ModuleSystem() = default;
    // Runs "modprobe vhci-hcd" and waits for it; its result is not used.
    virtual void runModprobe() = 0;
    // Inserts a module: fd is open on its file, image holds its bytes.
    // Returns 0, or -1 with errno set.
    virtual int insertModule(int fd, const void* image, size_t size) = 0;
};

// The real thing: modprobe from the system directories (fork/exec with an
// argument vector), finit_module, or init_module on kernels without it.
class LinuxModuleSystem : public ModuleSystem
{
public:
    void runModprobe() override;
    int insertModule(int fd, const void* image, size_t size) override;
};

// True when an entry that is not a directory and whose name matches
// "vhci_hcd*" lies under "/sys/bus/platform/drivers" (links not followed).
bool isVhciDriverPresent();

// True when vhci_hcd is present at the end.
bool ensureVhciDriverLoaded(const ResponseOutput& output);
bool ensureVhciDriverLoaded(ModuleSystem& system, const ResponseOutput& output);

// Inserts one module file; only a regular file owned by root and not
// writable by group or others, in a directory of the same kind, is loaded.
// Failures are printed and logged.
bool loadModule(const wxString& path, ModuleSystem& system, const ResponseOutput& output);

// The module loader's words for an init_module error number.
wxString initModuleErrorText(int error);
