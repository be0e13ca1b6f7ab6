/*
 * Builds this process's private kernel tree once and hands out paths and kernel sides that point
 * into it. The accessors go through environment(), whose local static creates the tree on first
 * use, so globals in other files may ask for paths during start-up. The tree is deleted when that
 * static is destroyed at normal exit.
 */
#include "tests/usbip/TestEnvironment.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace usbiptest {

namespace {

struct Environment
{
    Environment()
    {
        // The program ignores SIGPIPE; so does the test program.
        std::signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/zvusbipXXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        root = dir;
        // The process id keeps the listener names of test programs running at the same time apart.
        listenerName = "usbip_test_" + std::to_string(getpid());
        for (const char* sub : {"/sys/devices/platform", "/sys/bus/platform/drivers", "/sys/module"})
            std::filesystem::create_directories(root + sub);
    }
    ~Environment()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
    std::string listenerName;
};

Environment& environment()
{
    static Environment instance;
    return instance;
}

// Before main, while this is the only thread.
const bool gEnvironmentReady = !environment().root.empty();

} // namespace

const std::string& sysRoot() { return environment().root; }

std::string sysPath(const std::string& systemPath) { return sysRoot() + systemPath; }

LinuxKernelSide::Options kernelOptions()
{
    LinuxKernelSide::Options options;
    options.root = sysRoot();
    options.listenerName = environment().listenerName;
    options.moduleFileOwner = geteuid();
    return options;
}

LinuxKernelSide& treeKernel()
{
    static LinuxKernelSide kernel(kernelOptions());
    return kernel;
}

} // namespace usbiptest
