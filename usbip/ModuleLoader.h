#pragma once

#include <wx/string.h>

#include <functional>

#include "usbip/KernelSide.h"

// Making sure the kernel's vhci_hcd driver is present: the system's module
// loader first, then module files from the places the kernel side names
// (the working directory, Android's module directory). No shell is
// involved.

// Prints a text for the user (the application's response output).
using ResponseOutput = std::function<void(const wxString&)>;

// True when vhci_hcd is present at the end. Otherwise `cause`, when given,
// gets why in one phrase: modprobe's own complaint (which is captured, so
// it is not printed besides), or which step came to nothing.
bool ensureVhciDriverLoaded(KernelSide& kernel, const ResponseOutput& output, wxString* cause = nullptr);

// Why modprobe left vhci_hcd absent, in one phrase.
wxString modprobeFailureText(const KernelSide::ModprobeResult& result);

// Inserts one module file; only a regular file owned by the kernel side's
// trusted owner (root) and not writable by group or others, in a directory
// of the same kind, is loaded. Failures are printed and logged.
bool loadModule(const wxString& path, KernelSide& kernel, const ResponseOutput& output);

// The module loader's words for an init_module error number.
wxString initModuleErrorText(int error);
