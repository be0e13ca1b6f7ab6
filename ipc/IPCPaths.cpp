/*
 * Stores the default pipe paths first and replaces them only when the kernel side reports Android
 * without an error, so a failed query still leaves usable values; the socket path is the same
 * either way.
 */
#include "ipc/IPCPaths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "usbip/KernelSide.h"

int isAndroid = 0;
char ipcRequestPipePath[64];
char ipcResponsePipePath[64];

namespace {

void setPaths(const char* request, const char* response)
{
    // Clearing first and copying one byte less than the size keeps both arrays terminated and free
    // of remains of an earlier, longer path.
    std::memset(ipcRequestPipePath, 0, sizeof ipcRequestPipePath);
    std::memset(ipcResponsePipePath, 0, sizeof ipcResponsePipePath);
    std::strncpy(ipcRequestPipePath, request, sizeof ipcRequestPipePath - 1);
    std::strncpy(ipcResponsePipePath, response, sizeof ipcResponsePipePath - 1);
}

} // namespace

wxString ipcSocketPath()
{
    return wxString::Format("%s/socket", kIpcSocketDirectory);
}

void initIPCPaths(KernelSide& kernel)
{
    isAndroid = 0;
    setPaths("/tmp/zvclient", "/tmp/zvclient_response");

    int unameError = 0;
    const bool android = kernel.isAndroid(&unameError);
    if (unameError != 0)
    {
        // Logging is not set up yet this early.
        errno = unameError;
        // %m prints the text for the current errno, hence the assignment just before.
        std::fprintf(stderr, "Warning, error %d (%m) calling uname, using platform defaults", errno);
        return;
    }
    if (!android)
        return;

    isAndroid = 1;
    setPaths("/data/data/zvclient_ipc", "/data/data/zvclient_ipc_response");
}
