// zvsoak: the client's resources over a long run. The real zvclient uses
// and stops using one device of the test server's device hub through the
// fake kernel, cycle after cycle; then the hub drops the connection while
// transfers are in flight, again and again, and the client reconnects and
// uses the device anew each time. The client's open descriptors, threads
// and resident size are read from /proc at the start, along the way and at
// the end of each phase. Runs as root inside the black-box sandbox:
//
//   tests/blackbox/runner build/bench/zvsoak [--cycles N] [--drops N] [--settle N] [--client PATH]
//
// Defaults: 1000 use cycles, 100 drops, the zvclient built with it. A phase
// reads its starting figures after `--settle` cycles (default 5; a phase of
// fewer than 20 cycles reads them at once); a phase of 0 cycles is left out.
// --client names another zvclient program to run (an older build, say).

#include <dirent.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Sandbox.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ChildProcess.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/LoopbackModel.h"

namespace {

using namespace std::chrono_literals;
using fakekernel::KernelPort;

constexpr uint32_t kSourceEp = 6; // the loopback device's bulk IN source (0x86)
const char kDir[] = "/tmp/zvsoak";

struct Options
{
    int cycles = 1000;
    int drops = 100;
    int settle = 5;
    std::string client = ZV_BINARY_PATH;
};

// What the client holds, from /proc.
struct Resources
{
    int descriptors = -1;
    int threads = -1;
    long rssKiB = -1;
};

Resources resourcesOf(pid_t pid)
{
    Resources r;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/fd").c_str()))
    {
        r.descriptors = 0;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++r.descriptors;
        closedir(dir);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "Threads:")
            in >> r.threads;
        else if (key == "VmRSS:")
            in >> r.rssKiB;
    }
    return r;
}

// Short-lived threads (one per control request, the delayed close of a
// connection) come and go: read when the thread count has held still for a
// moment.
Resources settledResourcesOf(pid_t pid)
{
    Resources last = resourcesOf(pid);
    for (int stable = 0, tries = 0; stable < 5 && tries < 200; ++tries)
    {
        std::this_thread::sleep_for(20ms);
        const Resources now = resourcesOf(pid);
        stable = now.threads == last.threads && now.descriptors == last.descriptors ? stable + 1 : 0;
        last = now;
    }
    return last;
}

void printResources(const char* when, const Resources& r)
{
    std::printf("  %-22s descriptors %4d   threads %3d   resident %7ld KiB\n", when, r.descriptors, r.threads,
                r.rssKiB);
    std::fflush(stdout);
}

fakekernel::Submit bulkIn(uint32_t length)
{
    fakekernel::Submit s;
    s.direction = 1;
    s.ep = kSourceEp;
    s.length = length;
    return s;
}

class Soak
{
public:
    explicit Soak(std::string binary) : binary_(std::move(binary)) {}

    bool start()
    {
        zvts::DeviceHubOptions hubOptions;
        hubOptions.server.keepMessages = false;
        hub_ = std::make_unique<zvts::DeviceHub>(hubOptions);
        zvts::HubDevice device;
        device.model = std::make_shared<zvts::LoopbackModel>(2);
        device.product = zvts::LoopbackModel::kProduct;
        qualified_ = "testhub." + std::to_string(hub_->addDevice(device));

        fakekernel::VhciOptions vhciOptions;
        vhciOptions.clientPid = -1;
        vhci_ = std::make_unique<fakekernel::FakeVhci>(vhciOptions);
        std::string error;
        if (!vhci_->start(&error))
            return fail("fake vhci_hcd: " + error);
        mkdir(kDir, 0755);
        const std::string config = std::string(kDir) + "/zvclient.ini";
        log_ = std::string(kDir) + "/client.log";
        // A lookup pass every second: the client finds the server again soon
        // after a drop.
        std::ofstream(config) << "[General]\nAutoFind=0\nReverseLookup=0\nSSLReverseLookup=0\n"
                                 "AutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=127.0.0.1:"
                              << hub_->port() << "\n";
        if (!client_.start({binary_, "-c", config, "-l", log_}))
            return fail("cannot start " + binary_);
        return waitListed();
    }

    // USE (the device enumerated through the fake kernel), one bulk transfer,
    // STOP USING.
    bool useCycle()
    {
        std::shared_ptr<KernelPort> port;
        if (!use(&port))
            return false;
        fakekernel::Reply reply;
        const uint32_t seqnum = port->submit(bulkIn(512));
        if (!port->waitReply(seqnum, &reply, 20s) || reply.status != 0 || reply.data.size() != 512)
            return fail("the transfer through the used device failed");
        const size_t detaches = vhci_->detachLines().size();
        const std::string stopped = controlRequest("STOP USING," + qualified_);
        if (stopped != "OK")
            return fail("STOP USING answered \"" + stopped + "\"");
        if (!zvtest::waitUntil([&] { return vhci_->detachLines().size() > detaches; }, 20s) ||
            !vhci_->waitPortFree(port->port(), 20s))
            return fail("the device was not detached");
        return true;
    }

    // USE, transfers in flight, the server drops the connection; the client
    // lets the device go and finds the server again.
    bool dropCycle()
    {
        std::shared_ptr<KernelPort> port;
        if (!use(&port))
            return false;
        std::vector<uint32_t> first;
        for (int i = 0; i < 8; ++i)
            first.push_back(port->submit(bulkIn(16384)));
        fakekernel::Reply reply;
        if (!port->waitReply(first[0], &reply, 20s))
            return fail("no transfer came back before the drop");
        for (int i = 0; i < 8; ++i)
            port->submit(bulkIn(16384));
        hub_->dropConnections();
        if (!vhci_->waitPortFree(port->port(), 30s))
            return fail("the device of the dropped connection was not let go");
        return waitListed();
    }

    Resources resources() { return settledResourcesOf(client_.pid()); }

    bool stop()
    {
        client_.signal(SIGTERM);
        client_.wait(15s);
        bool ok = true;
        if (vhci_)
        {
            for (const std::string& e : vhci_->errors())
            {
                std::fprintf(stderr, "fake kernel: %s\n", e.c_str());
                ok = false;
            }
            vhci_->stop();
        }
        return ok;
    }

    const std::string& firstFailure() const { return failure_; }

private:
    bool use(std::shared_ptr<KernelPort>* port)
    {
        const std::string used = controlRequest("USE," + qualified_);
        if (used != "OK")
            return fail("USE answered \"" + used + "\"");
        *port = vhci_->waitForAttach(20s);
        if (!*port)
            return fail("the used device did not reach the kernel");
        // What the kernel does with a new device first.
        fakekernel::DeviceInfo info;
        if (!(*port)->enumerate(&info, 20s))
            return fail("the used device could not be enumerated");
        return true;
    }

    // The device is listed free: the connection is up and has reported it.
    bool waitListed()
    {
        const std::string free = "(" + qualified_ + ") \n";
        if (!zvtest::waitUntil([&] { return controlRequest("LIST").find(free) != std::string::npos; }, 60s))
            return fail("the client does not list the device as free");
        return true;
    }

    bool fail(const std::string& what)
    {
        if (failure_.empty())
            failure_ = what + "\n" + zvtest::readFile(log_);
        return false;
    }

    const std::string binary_;
    std::unique_ptr<zvts::DeviceHub> hub_;
    std::unique_ptr<fakekernel::FakeVhci> vhci_;
    zvtest::ChildProcess client_;
    std::string qualified_;
    std::string log_;
    std::string failure_;
};

// Runs `count` cycles, reading the resources at the start (after a few
// cycles, so that what the first use creates is there), every tenth of the
// way and at the end.
bool phase(const char* name, int count, int settle, Soak& soak, bool (Soak::*cycle)(), Resources* start, Resources* end)
{
    if (count <= 0)
        return true;
    std::printf("%s: %d\n", name, count);
    const int warmUp = count >= 20 ? std::min(settle, count - 1) : 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
    {
        if (i == warmUp)
        {
            *start = soak.resources();
            printResources(("after " + std::to_string(i)).c_str(), *start);
        }
        if (!(soak.*cycle)())
        {
            std::fprintf(stderr, "%s %d failed: %s\n", name, i + 1, soak.firstFailure().c_str());
            return false;
        }
        if ((i + 1) % std::max(1, count / 10) == 0 && i + 1 < count)
            printResources(("after " + std::to_string(i + 1)).c_str(), soak.resources());
    }
    *end = soak.resources();
    printResources(("after " + std::to_string(count)).c_str(), *end);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("  %.1f s, %.0f ms per cycle\n", seconds, 1000 * seconds / std::max(1, count));
    return true;
}

void verdict(const char* name, const Resources& start, const Resources& end)
{
    std::printf("%s: descriptors %+d, threads %+d, resident %+ld KiB\n", name, end.descriptors - start.descriptors,
                end.threads - start.threads, end.rssKiB - start.rssKiB);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc)
            options.cycles = std::atoi(argv[++i]);
        else if (arg == "--drops" && i + 1 < argc)
            options.drops = std::atoi(argv[++i]);
        else if (arg == "--settle" && i + 1 < argc)
            options.settle = std::atoi(argv[++i]);
        else if (arg == "--client" && i + 1 < argc)
            options.client = argv[++i];
        else
        {
            std::fprintf(stderr,
                         "usage: tests/blackbox/runner %s [--cycles N] [--drops N] [--settle N] [--client PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvsoak runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }

    Soak soak(options.client);
    if (!soak.start())
    {
        std::fprintf(stderr, "%s\n", soak.firstFailure().c_str());
        soak.stop();
        return 1;
    }
    const Resources started = soak.resources();
    std::printf("zvsoak: one device, fake kernel <-> zvclient <-> test server over TCP 127.0.0.1\n");
    std::printf("client: %s\n", options.client.c_str());
    printResources("client started", started);
    Resources useStart, useEnd, dropStart, dropEnd;
    bool ok =
        phase("USE / STOP USING cycles", options.cycles, options.settle, soak, &Soak::useCycle, &useStart, &useEnd) &&
        phase("server drops during transfers", options.drops, options.settle, soak, &Soak::dropCycle, &dropStart,
              &dropEnd);
    if (ok && options.cycles > 0)
        verdict("use cycles", useStart, useEnd);
    if (ok && options.drops > 0)
        verdict("server drops", dropStart, dropEnd);
    ok = soak.stop() && ok;
    return ok ? 0 : 1;
}
