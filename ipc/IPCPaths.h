#pragma once

// Where the named pipes of the IPC server live, and whether the program runs
// on Android. Set once by initIPCPaths at the very start of main, before any
// other thread exists; read-only afterwards.

#include <wx/string.h>

class KernelSide;

extern int isAndroid;
extern char ipcRequestPipePath[64];
extern char ipcResponsePipePath[64];

// The directory of the local control socket ("%s/socket" inside it); the
// same on every platform.
constexpr const char* kIpcSocketDirectory = "/tmp/zvclient_ipc";

// Asks the kernel side for the platform and sets the paths and the flag.
void initIPCPaths(KernelSide& kernel);

// "%s/socket" in kIpcSocketDirectory.
wxString ipcSocketPath();
