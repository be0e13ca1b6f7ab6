#include "usbip/ModuleLoader.h"

#include <wx/log.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

extern char** environ;

namespace {

const char kDriversDir[] = "/sys/bus/platform/drivers";
const char kCoreModule[] = "usbip-core.ko";
const char kVhciModule[] = "vhci-hcd.ko";
const char kAndroidModuleDir[] = "/system/lib/modules/";

// Deep enough for the drivers tree (driver directory, then its entries).
constexpr int kMaxDepth = 8;

bool searchDriverEntry(UniqueFd dirFd, int depth)
{
    DIR* dir = fdopendir(dirFd.get());
    if (!dir)
        return false;
    dirFd.release(); // the stream owns it now
    bool found = false;
    while (!found)
    {
        const struct dirent* entry = readdir(dir);
        if (!entry)
            break;
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode))
        {
            found = fnmatch("vhci_hcd*", entry->d_name, 0) == 0;
        }
        else if (depth < kMaxDepth)
        {
            UniqueFd child(openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) // a directory that cannot be opened is skipped
                found = searchDriverEntry(std::move(child), depth + 1);
        }
    }
    closedir(dir);
    return found;
}

bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Prints the text and logs it as an error.
void report(const ResponseOutput& output, const wxString& text)
{
    if (output)
        output(text);
    wxLogError("%s", text);
}

// A file or directory root alone may change.
bool trustedByRoot(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole module file (the module loader's grab_file step). False
// after reporting the failure.
bool grab_file(const std::string& name, const ResponseOutput& output, UniqueFd* fdOut, std::vector<char>* image)
{
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        const int error = errno;
        report(output, wxString::Format("Failed to load driver %s, %d (%s)", name, error, syserr::text(error)));
        errno = error;
        return false;
    }
    struct stat st;
    struct stat dirSt;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trustedByRoot(st) ||
        stat(directoryOf(name).c_str(), &dirSt) != 0 || !trustedByRoot(dirSt))
    {
        report(output, wxString::Format("Module file %s skipped: the file and its directory must be owned by root "
                                        "and not writable by group or others",
                                        name));
        errno = EPERM;
        return false;
    }
    const off_t size = st.st_size;
    if (size == 0)
    {
        report(output, wxString::Format("Error, zero byte %s, its probably corrupt", name));
        return false;
    }
    try
    {
        image->assign(static_cast<size_t>(size), 0);
    }
    catch (const std::bad_alloc&)
    {
        report(output, wxString::Format("Failed to allocate memory to load driver %s", name));
        errno = ENOMEM;
        return false;
    }
    size_t total = 0;
    while (total < image->size())
    {
        const ssize_t n = read(fd.get(), image->data() + total, image->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total < image->size())
    {
        const int error = errno;
        report(output, wxString::Format("Failed to read entire driver %s, %d (%s)", name, error, syserr::text(error)));
        image->clear();
        errno = error;
        return false;
    }
    *fdOut = std::move(fd);
    return true;
}

} // namespace

void LinuxModuleSystem::runModprobe()
{
    static const char* const candidates[] = {"/sbin/modprobe", "/usr/sbin/modprobe", "/bin/modprobe",
                                             "/usr/bin/modprobe"};
    for (const char* path : candidates)
    {
        if (access(path, X_OK) != 0)
            continue;
        char arg0[] = "modprobe";
        char arg1[] = "vhci-hcd";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
            return;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return;
    }
}

int LinuxModuleSystem::insertModule(int fd, const void* image, size_t size)
{
    const long result = syscall(SYS_finit_module, fd, "", 0);
    if (result == 0 || errno != ENOSYS)
        return result == 0 ? 0 : -1;
    return syscall(SYS_init_module, image, size, "") == 0 ? 0 : -1;
}

wxString initModuleErrorText(int error)
{
    switch (error)
    {
    case ENOEXEC:
        return "Invalid module format";
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case EINVAL:
        return "Invalid parameters";
    default:
        return syserr::text(error);
    }
}

bool isVhciDriverPresent()
{
    UniqueFd fd(open(kDriversDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    return searchDriverEntry(std::move(fd), 0);
}

bool loadModule(const wxString& path, ModuleSystem& system, const ResponseOutput& output)
{
    const std::string name(path.fn_str());
    UniqueFd fd;
    std::vector<char> image;
    if (!grab_file(name, output, &fd, &image))
    {
        const int error = errno;
        report(output, wxString::Format("Cannot read '%s': %s", path, syserr::text(error)));
        return false;
    }
    const int result = system.insertModule(fd.get(), image.data(), image.size());
    const int error = errno;
    fd.reset();
    if (result == 0)
        return true;
    report(output, wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not compiled "
                                    "with dynamic module loading functionality",
                                    path, result, initModuleErrorText(error)));
    return false;
}

bool ensureVhciDriverLoaded(const ResponseOutput& output)
{
    LinuxModuleSystem system;
    return ensureVhciDriverLoaded(system, output);
}

bool ensureVhciDriverLoaded(ModuleSystem& system, const ResponseOutput& output)
{
    if (isVhciDriverPresent())
        return true;
    system.runModprobe();
    if (isVhciDriverPresent())
        return true;

    wxString core = kCoreModule;
    wxString vhci = kVhciModule;
    if (!exists(kCoreModule) || !exists(kVhciModule))
    {
        const std::string androidCore = std::string(kAndroidModuleDir) + kCoreModule;
        const std::string androidVhci = std::string(kAndroidModuleDir) + kVhciModule;
        if (!exists(androidCore.c_str()) || !exists(androidVhci.c_str()))
            return false;
        core = androidCore;
        vhci = androidVhci;
    }
    // usbip-core first: vhci-hcd depends on it.
    if (!loadModule(core, system, output) || !loadModule(vhci, system, output))
        return false;
    return isVhciDriverPresent();
}
