#include "tests/usbip/TestEnvironment.h"

#include <csignal>

#include "tests/fakekernel/PrivateSysfs.h"

namespace usbiptest {

namespace {

struct Environment
{
    Environment()
    {
        // The program ignores SIGPIPE; so does the test program.
        std::signal(SIGPIPE, SIG_IGN);
        ready = fakekernel::enterPrivateSysfs(&error);
    }
    bool ready = false;
    std::string error;
};

Environment& environment()
{
    static Environment instance;
    return instance;
}

// Before main, while this is the only thread.
const bool gEnvironmentReady = environment().ready;

} // namespace

bool privateSysfsReady()
{
    return environment().ready;
}

std::string privateSysfsError()
{
    return environment().error;
}

} // namespace usbiptest
