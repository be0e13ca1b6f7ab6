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

void initIPCPaths()
{
    isAndroid = 0;
    setPaths("/tmp/zvclient", "/tmp/zvclient_response");

    struct utsname name;
    if (::uname(&name) != 0)
    {
        std::fprintf(stderr, "Warning, error %d (%m) calling uname, using platform defaults", errno);
        return;
    }
    std::string version = name.version;
    for (char& c : version)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (version.find("ANDROID") == std::string::npos && !isDirectory("/data/data"))
        return;

    isAndroid = 1;
    setPaths("/data/data/zvclient_ipc", "/data/data/zvclient_ipc_response");
}
