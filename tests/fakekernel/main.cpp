// fakekernel: runs a command (normally the client) in a private mount and
// network namespace over a fake vhci_hcd, and plays the kernel for it.
//
//   fakekernel [--old-layout] [--controllers N] [--ports N] [--enumerate] -- command [args...]
//
// Prints one line per event on standard output ("ATTACH port=.. devid=..
// speed=..", "ENUMERATED port=.. vid=.. pid=.. product=..", "DETACH ..",
// "ERROR .."), and exits with the command's exit code, or 3 when the fake
// kernel saw a fault.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakekernel/FakeVhci.h"
#include "tests/fakekernel/PrivateSysfs.h"

namespace {

volatile sig_atomic_t gChild = 0;

void forwardSignal(int signal)
{
    if (gChild > 0)
        kill(gChild, signal);
}

int usage()
{
    std::fprintf(stderr, "usage: fakekernel [--old-layout] [--controllers N] [--ports N] [--enumerate] -- command...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    fakekernel::VhciOptions options;
    bool enumerate = false;
    int i = 1;
    for (; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--")
        {
            ++i;
            break;
        }
        if (arg == "--old-layout")
            options.newLayout = false, options.portsPerHub = 8;
        else if (arg == "--controllers" && i + 1 < argc)
            options.controllers = std::atoi(argv[++i]);
        else if (arg == "--ports" && i + 1 < argc)
            options.portsPerHub = std::atoi(argv[++i]);
        else if (arg == "--enumerate")
            enumerate = true;
        else
            return usage();
    }
    if (i >= argc)
        return usage();

    std::string error;
    if (!fakekernel::enterPrivateSysfs(&error))
    {
        std::fprintf(stderr, "fakekernel: %s\n", error.c_str());
        return 2;
    }
    int go[2];
    if (pipe(go) != 0)
        return 2;
    const pid_t child = fork();
    if (child == 0)
    {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1)
            _exit(127);
        close(go[0]);
        execvp(argv[i], argv + i);
        std::perror("exec");
        _exit(127);
    }
    close(go[0]);
    gChild = child;
    signal(SIGTERM, forwardSignal);
    signal(SIGINT, forwardSignal);
    signal(SIGPIPE, SIG_IGN);

    // The client may fork (daemon mode): serve whichever process writes.
    options.clientPid = -1;
    fakekernel::FakeVhci vhci(options);
    if (!vhci.start(&error))
    {
        std::fprintf(stderr, "fakekernel: %s\n", error.c_str());
        kill(child, SIGKILL);
        return 2;
    }
    if (write(go[1], "g", 1) != 1)
        return 2;
    close(go[1]);

    int status = 0;
    bool failed = false;
    size_t detachesShown = 0;
    std::vector<std::shared_ptr<fakekernel::KernelPort>> ports;
    for (;;)
    {
        if (auto port = vhci.waitForAttach(std::chrono::milliseconds(100)))
        {
            std::printf("ATTACH port=%d devid=%u speed=%d\n", port->port(), port->devid(), port->speed());
            if (enumerate)
            {
                fakekernel::DeviceInfo info;
                if (port->enumerate(&info))
                    std::printf("ENUMERATED port=%d vid=%04x pid=%04x product=%s\n", port->port(), info.idVendor,
                                info.idProduct, info.product.c_str());
                else
                {
                    std::printf("ERROR enumeration of port %d failed\n", port->port());
                    failed = true;
                }
            }
            ports.push_back(port);
        }
        const std::vector<std::string> detaches = vhci.detachLines();
        for (; detachesShown < detaches.size(); ++detachesShown)
            std::printf("DETACH %s\n", detaches[detachesShown].c_str());
        std::fflush(stdout);
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
    }
    vhci.stop();
    const std::vector<std::string> errors = vhci.errors();
    for (const std::string& e : errors)
        std::printf("ERROR %s\n", e.c_str());
    std::fflush(stdout);
    if (failed || !errors.empty())
        return 3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
