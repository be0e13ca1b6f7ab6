#include "ipc/IPCPaths.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int isAndroid = 0;
char ipcRequestPipePath[64];
char ipcResponsePipePath[64];

namespace {

void setPaths(const char* request, const char* response)
{
    std::memset(ipcRequestPipePath, 0, sizeof ipcRequestPipePath);
    std::memset(ipcResponsePipePath, 0, sizeof ipcResponsePipePath);
    std::strncpy(ipcRequestPipePath, request, sizeof ipcRequestPipePath - 1);
    std::strncpy(ipcResponsePipePath, response, sizeof ipcResponsePipePath - 1);
}

bool isDirectory(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

wxString ipcSocketPath()
{
    return wxString::Format("%s/socket", kIpcSocketDirectory);
}

bool kernelVersionNamesAndroid(const char* version)
{
    std::string upper(version ? version : "");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("ANDROID") != std::string::npos;
}

void initIPCPaths()
{
    isAndroid = 0;
    setPaths("/tmp/zvclient", "/tmp/zvclient_response");

    struct utsname name;
    if (::uname(&name) != 0)
    {
        // Logging is not set up yet this early.
        std::fprintf(stderr, "Warning, error %d (%m) calling uname, using platform defaults", errno);
        return;
    }
    if (!kernelVersionNamesAndroid(name.version) && !isDirectory("/data/data"))
        return;

    isAndroid = 1;
    setPaths("/data/data/zvclient_ipc", "/data/data/zvclient_ipc_response");
}
