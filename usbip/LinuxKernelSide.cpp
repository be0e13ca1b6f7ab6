/*
 * Gives the driver its access to the Linux kernel: uname texts, the vhci_hcd files in sysfs,
 * modprobe, module insertion and the uevent socket. Kernel paths go through path(), which puts the
 * configured root in front, while modprobe programs are run from their paths as configured.
 * Nothing is logged here; failures go back in the result, an error argument or errno, and the
 * caller words the report. The one thing remembered between calls is the uname result, read once
 * under unameMutex_. Opened descriptors are handed out as UniqueFd and belong to the caller.
 */
#include "usbip/LinuxKernelSide.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/netlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "usbip/Uevent.h"
#include "usbip/VhciStatus.h"

// POSIX leaves this declaration to the program; modprobe gets our environment through it.
extern char** environ;

namespace {

const char kDriversDir[] = "/sys/bus/platform/drivers";
const char kUsbfsSnoop[] = "/sys/module/usbcore/parameters/usbfs_snoop";
const char kCoreModule[] = "usbip-core.ko";
const char kVhciModule[] = "vhci-hcd.ko";
const char kAndroidModuleDir[] = "/system/lib/modules/";
const char kAndroidDataDir[] = "/data/data";

// Reading stops once this much text is held, so a file without an end cannot fill the memory.
constexpr size_t kStatusFileLimit = 65536;

// Deep enough for the drivers tree (driver directory, then its entries).
constexpr int kMaxDepth = 8;

// Looks depth first for an entry that is not a directory and whose name starts with vhci_hcd. A
// directory called vhci_hcd is not enough by itself, but a link vhci_hcd.0 inside it is. The
// descriptor is consumed: it is closed here on failure and by closedir otherwise.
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
        // Links are not followed, so a link to a device directory counts as a link and can match.
        // Following them would also lead the search out of the drivers tree.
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

// What modprobe writes is a line or two; more is not kept.
constexpr size_t kModprobeOutputLimit = 65536;
// How often the wait for modprobe looks whether it has ended.
constexpr int kModprobePollMs = 50;

// The last line that holds more than white space, without its line end.
std::string lastLine(const std::string& text)
{
    // For "one\ntwo \n" the last character that counts is the o at index 6, the line end before it
    // is at 3, so the text from 4 with length 3 is returned: "two".
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return std::string();
    const size_t newline = text.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end + 1 - start);
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// opened and error are separate: a file that opened but failed while being read has both set and
// keeps the text read so far.
VhciStatusFile readVhciStatusFile(const std::string& path)
{
    VhciStatusFile file;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        file.error = errno;
        return file;
    }
    file.opened = true;
    char buffer[4096];
    while (file.text.size() < kStatusFileLimit)
    {
        const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            file.error = errno;
            break;
        }
        if (n == 0)
            break;
        file.text.append(buffer, static_cast<size_t>(n));
    }
    return file;
}

// The first call decides for the life of the object, a failure included: its error number is
// stored and put into errno again on later calls. Either pointer may be null when that text is not
// wanted.
bool LinuxKernelSide::readUname(std::string* release, std::string* version)
{
    std::lock_guard<std::mutex> lock(unameMutex_);
    if (!unameRead_)
    {
        struct utsname name;
        if (::uname(&name) != 0)
        {
            unameError_ = errno;
        }
        else
        {
            unameRelease_ = name.release;
            unameVersion_ = name.version;
        }
        unameRead_ = true;
    }
    if (unameError_ != 0)
    {
        errno = unameError_;
        return false;
    }
    if (release)
        *release = unameRelease_;
    if (version)
        *version = unameVersion_;
    return true;
}

bool LinuxKernelSide::release(std::string* out)
{
    if (!options_.release.empty())
    {
        *out = options_.release;
        return true;
    }
    return readUname(out, nullptr);
}

bool LinuxKernelSide::versionNamesAndroid(const std::string& version)
{
    std::string upper(version);
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // cast to unsigned char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("ANDROID") != std::string::npos;
}

// False with *unameError at 0 means not Android; with another value it means that the version
// could not be read. A configured version text replaces uname's, but the data directory is looked
// for in either case.
bool LinuxKernelSide::isAndroid(int* unameError)
{
    *unameError = 0;
    std::string version = options_.version;
    if (version.empty() && !readUname(nullptr, &version))
    {
        *unameError = errno;
        return false;
    }
    return versionNamesAndroid(version) || isDirectory(path(kAndroidDataDir));
}

VhciStatusFile LinuxKernelSide::readVhciStatus(bool newLayout, int index)
{
    return readVhciStatusFile(path(vhci::statusPath(newLayout, index)));
}

// The name is a directory below the platform devices: "vhci_hcd.0" reads
// /sys/devices/platform/vhci_hcd.0/status below the root.
VhciStatusFile LinuxKernelSide::readControllerStatus(const std::string& controllerName)
{
    return readVhciStatusFile(path("/sys/devices/platform/" + controllerName + "/status"));
}

UniqueFd LinuxKernelSide::openVhciFile(VhciFile file, bool newLayout)
{
    const std::string name = file == VhciFile::Attach ? vhci::attachPath(newLayout) : vhci::detachPath(newLayout);
    // Opened without O_CREAT, so a missing driver shows as a failed open and no file is made in
    // its place.
    return UniqueFd(open(path(name).c_str(), O_WRONLY | O_CLOEXEC));
}

bool LinuxKernelSide::vhciDriverPresent()
{
    UniqueFd fd(open(path(kDriversDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    return searchDriverEntry(std::move(fd), 0);
}

// Root passes at once, whether or not the driver is loaded. For others attach, detach and status
// must all be usable below the same device name; rights spread over the two names do not count.
bool LinuxKernelSide::vhciAccessible()
{
    if (geteuid() == 0)
        return true;
    if (access(path(std::string(kDriversDir) + "/vhci_hcd").c_str(), F_OK) != 0)
        return false;
    for (const char* name : {"vhci_hcd", "vhci_hcd.0"})
    {
        const std::string base = path(std::string("/sys/devices/platform/") + name);
        if (access((base + "/attach").c_str(), W_OK) == 0 && access((base + "/detach").c_str(), W_OK) == 0 &&
            access((base + "/status").c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

// Runs the first program of the list that is executable and no other, even if it fails. found
// stays false when there is none. startError is for a modprobe that could not be run; exitStatus,
// termSignal and complaint describe one that did run.
KernelSide::ModprobeResult LinuxKernelSide::runModprobe()
{
    ModprobeResult result;
    for (const std::string& program : options_.modprobePrograms)
    {
        if (access(program.c_str(), X_OK) != 0)
            continue;
        result.found = true;
        // Its output comes back through a pipe: the caller reports the
        // complaint once, in its own words around it.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
        {
            result.startError = errno;
            return result;
        }
        UniqueFd readEnd(fds[0]);
        UniqueFd writeEnd(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both output streams go into the one pipe. The copies made by dup2 stay open across the
        // exec, while the original ends are closed there by O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
        char arg0[] = "modprobe";
        char arg1[] = "vhci-hcd";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        const int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Our own copy of the write end has to go, or the read below would never see the end of
        // the pipe.
        writeEnd.reset();
        // posix_spawn returns the error number itself and does not promise to set errno.
        if (spawnError != 0)
        {
            result.startError = spawnError;
            return result;
        }
        // Read until modprobe has ended, not until every writer is gone: a
        // program it starts in the background (an "install" command) may
        // keep the pipe open for good.
        std::string output;
        int status = 0;
        bool ended = false;
        for (;;)
        {
            if (!ended)
            {
                // Asked before the poll on purpose: once modprobe is known to have ended, what it
                // wrote is already in the pipe, and polls with a timeout of 0 drain it until
                // nothing is left.
                const pid_t done = waitpid(pid, &status, WNOHANG);
                // A waitpid error other than EINTR counts as ended too, since waiting on could not
                // bring a result.
                ended = done == pid || (done < 0 && errno != EINTR);
            }
            pollfd readable{readEnd.get(), POLLIN, 0};
            if (poll(&readable, 1, ended ? 0 : kModprobePollMs) < 0 && errno != EINTR)
                break;
            // After the end the limit also stops the draining, because a background program could
            // go on writing. An interrupted poll leaves revents at 0 and is treated as no data
            // yet.
            if ((readable.revents & (POLLIN | POLLHUP)) == 0 || (ended && output.size() >= kModprobeOutputLimit))
            {
                if (ended)
                    break;
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                if (!ended) // every writer is gone: only the exit is left
                {
                    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
                    {
                    }
                }
                break;
            }
            // Output beyond the limit is still read and thrown away; otherwise modprobe could
            // block on a full pipe and never end.
            if (output.size() < kModprobeOutputLimit)
                output.append(buffer, static_cast<size_t>(n));
        }
        if (WIFEXITED(status))
            result.exitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.termSignal = WTERMSIG(status);
        result.complaint = lastLine(output);
        return result;
    }
    return result;
}

// Kernels without finit_module answer ENOSYS, and only then is the image in memory used. Other
// errors are final. On -1 errno is that of the last call made, and loadModule reads it.
int LinuxKernelSide::insertModule(int fd, const void* image, size_t size)
{
    const long result = syscall(SYS_finit_module, fd, "", 0);
    if (result == 0 || errno != ENOSYS)
        return result == 0 ? 0 : -1;
    return syscall(SYS_init_module, image, size, "") == 0 ? 0 : -1;
}

std::vector<KernelSide::ModuleFiles> LinuxKernelSide::moduleFileCandidates()
{
    const std::string android = path(kAndroidModuleDir);
    // The first pair is relative to the working directory and gets no root prefix. The order
    // matters, as ensureVhciDriverLoaded takes the first place that holds both files.
    return {{kCoreModule, kVhciModule}, {android + kCoreModule, android + kVhciModule}};
}

// *error is filled from errno on success as well, so it means something only when the result is
// false.
bool LinuxKernelSide::setUsbfsSnoop(bool on, int* error)
{
    const UniqueFd fd(open(path(kUsbfsSnoop).c_str(), O_WRONLY | O_CLOEXEC));
    *error = errno;
    if (!fd)
        return false;
    const bool ok = write(fd.get(), on ? "Y\n" : "N\n", 2) == 2;
    *error = errno;
    return ok;
}

// opened tells the two failures apart: false when no socket could be made, true with an empty fd
// when the bind failed.
UeventSocket LinuxKernelSide::openUeventSocket()
{
    UeventSocket result;
    result.fd.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!result.fd)
    {
        result.error = errno;
        return result;
    }
    result.opened = true;
    // The kernel's own group only; the port id is left to the kernel, so no
    // other netlink socket of the process can be in the way.
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = uevent::kKernelGroupMask;
    if (bind(result.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        result.error = errno;
        result.fd.reset();
        return result;
    }
    // The sender's credentials come with every datagram.
    const int on = 1;
    setsockopt(result.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    return result;
}
