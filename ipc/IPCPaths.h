#pragma once

// Where the named pipes of the IPC server live, and whether the program runs
// on Android. Set once by initIPCPaths at the very start of main, before any
// other thread exists; read-only afterwards.

#include <wx/string.h>

extern int isAndroid;
extern char ipcRequestPipePath[64];
extern char ipcResponsePipePath[64];

// The directory of the local control socket ("%s/socket" inside it); the
// same on every platform.
constexpr const char* kIpcSocketDirectory = "/tmp/zvclient_ipc";

void initIPCPaths();

// "%s/socket" in kIpcSocketDirectory.
wxString ipcSocketPath();

// True when a kernel version text names Android, in any letter case.
bool kernelVersionNamesAndroid(const char* version);
