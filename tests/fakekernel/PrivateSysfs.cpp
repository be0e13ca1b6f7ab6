/*
 * Gives the calling thread its own namespaces, then mounts a tmpfs over each listed directory,
 * stopping at the first failure with the step and errno's text in the caller's string.
 */
#include "tests/fakekernel/PrivateSysfs.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace fakekernel {

namespace {

const char* const kTmpfsDirs[] = {"/sys/devices/platform", "/sys/bus/platform/drivers", "/sys/module"};

bool fail(std::string* error, const std::string& what)
{
    if (error)
        *error = what + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool enterPrivateSysfs(std::string* error)
{
    // Comes first so that the mounts below act on a copy of the mount table.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return fail(error, "unshare");
    // Nothing mounted here may leak back to the real system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, "making / private");
    for (const char* dir : kTmpfsDirs)
    {
        // The directory must already exist, as mount does not create its target.
        if (mount("fakesys", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return fail(error, std::string("tmpfs over ") + dir);
    }
    return true;
}

} // namespace fakekernel
