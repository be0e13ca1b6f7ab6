// zvbench: the USB/IP bridge's figures. One device, everything on this
// machine:
//
//   fake kernel (KernelPort) <-> zvclient <-> test server (device hub) on TCP 127.0.0.1
//   fake kernel (KernelPort) <-> relay    <-> USB/IP responder        on TCP 127.0.0.1
//
// The first line is the real program; the second is the baseline: the same
// sockets and the same bytes copied through a process that translates
// nothing. Prints the figures of both and their ratio. Runs as root inside
// the black-box sandbox (private mount and network namespaces, tmpfs over
// the sysfs directories):
//
//   tests/blackbox/runner build/bench/zvbench [--scale F] [--urbs N]
//
// --scale multiplies the length of the timed phases (default 1), --urbs is
// the number of URBs of the memory phase (default 1000000).

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "bench/Relay.h"
#include "bench/UrbLoad.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ChildProcess.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/LoopbackModel.h"

namespace {

using namespace std::chrono_literals;
using fakekernel::KernelPort;
using fakekernel::Submit;

constexpr uint32_t kSourceEp = 6; // the loopback device's bulk IN source (0x86)
constexpr uint32_t kSinkEp = 7;   // its bulk OUT sink (0x07)
constexpr uint32_t kBig = 64 * 1024;
const char kDir[] = "/tmp/zvbench";

struct Options
{
    double scale = 1;
    uint64_t memoryUrbs = 1000000;
};

uint64_t scaled(const Options& options, uint64_t count)
{
    const uint64_t n = static_cast<uint64_t>(count * options.scale);
    return n ? n : 1;
}

Submit bulkIn(uint32_t length)
{
    Submit s;
    s.direction = 1;
    s.ep = kSourceEp;
    s.length = length;
    return s;
}

Submit bulkOut(std::vector<uint8_t> data)
{
    Submit s;
    s.direction = 0;
    s.ep = kSinkEp;
    s.out = std::move(data);
    return s;
}

std::vector<Submit> randomOuts()
{
    std::vector<Submit> out;
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 8; ++i)
    {
        std::vector<uint8_t> data(kBig);
        for (auto& b : data)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        out.push_back(bulkOut(std::move(data)));
    }
    return out;
}

// Text-like data: what a log file or a document written to a disk holds.
std::vector<Submit> compressibleOuts()
{
    std::vector<Submit> out;
    for (int i = 0; i < 8; ++i)
    {
        std::string text;
        for (int line = 0; text.size() < kBig; ++line)
            text += "2024-05-0" + std::to_string(i) + " 12:00:" + std::to_string(line % 60) +
                    " INFO  :Device 7 of connection 1 attached on port " + std::to_string(line % 16) + "\n";
        out.push_back(bulkOut(std::vector<uint8_t>(text.begin(), text.begin() + kBig)));
    }
    return out;
}

struct Figures
{
    double urbsPerSecond = 0, p50 = 0, p99 = 0;
    double inMBps = 0, outRandomMBps = 0, outTextMBps = 0;
    double inCpuPerGB = 0, outRandomCpuPerGB = 0, outTextCpuPerGB = 0;
    double smallDepth8UrbsPerSecond = 0;
    uint64_t failures = 0;
    std::string firstFailure;
};

bool check(const UrbLoad::Result& r, Figures* f, const char* phase)
{
    if (r.failures)
    {
        f->failures += r.failures;
        if (f->firstFailure.empty())
            f->firstFailure = std::string(phase) + ": " + r.firstFailure;
        std::fprintf(stderr, "%s: %llu failures, first: %s\n", phase, static_cast<unsigned long long>(r.failures),
                     r.firstFailure.c_str());
    }
    return r.failures == 0;
}

// The timed phases, the middle process's CPU time measured around each.
Figures measure(KernelPort& port, pid_t middle, const Options& options)
{
    Figures f;
    const std::vector<Submit> small = {bulkIn(64)};
    const std::vector<Submit> big = {bulkIn(kBig)};
    const std::vector<Submit> random = randomOuts();
    const std::vector<Submit> text = compressibleOuts();

    // Warm-up: every buffer at its steady size.
    check(UrbLoad::run(port, small, 1, 2000, false), &f, "warm-up");
    check(UrbLoad::run(port, big, 8, 200, false), &f, "warm-up");
    check(UrbLoad::run(port, random, 8, 200, false), &f, "warm-up");
    check(UrbLoad::run(port, text, 8, 200, false), &f, "warm-up");

    UrbLoad::Result r = UrbLoad::run(port, small, 1, scaled(options, 50000), true);
    check(r, &f, "bulk IN 64 B depth 1");
    f.urbsPerSecond = r.urbsPerSecond();
    f.p50 = r.percentileUs(50);
    f.p99 = r.percentileUs(99);
    r = UrbLoad::run(port, small, 8, scaled(options, 100000), false);
    check(r, &f, "bulk IN 64 B depth 8");
    f.smallDepth8UrbsPerSecond = r.urbsPerSecond();

    auto timed = [&](const std::vector<Submit>& requests, const char* name, double* mbps, double* cpuPerGB) {
        const ProcessStats before = ProcessStats::of(middle);
        const UrbLoad::Result result = UrbLoad::run(port, requests, 8, scaled(options, 16384), false);
        const ProcessStats after = ProcessStats::of(middle);
        check(result, &f, name);
        *mbps = result.megabytesPerSecond();
        *cpuPerGB = result.bytes ? (after.cpuSeconds - before.cpuSeconds) / (result.bytes / 1e9) : 0;
    };
    timed(big, "bulk IN 64 KiB depth 8", &f.inMBps, &f.inCpuPerGB);
    timed(random, "bulk OUT 64 KiB random", &f.outRandomMBps, &f.outRandomCpuPerGB);
    timed(text, "bulk OUT 64 KiB compressible", &f.outTextMBps, &f.outTextCpuPerGB);
    return f;
}

bool onPrivateSysfs()
{
    struct statfs fs{};
    return statfs("/sys/devices/platform", &fs) == 0 && fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC);
}

std::string control(const std::string& command)
{
    std::string out;
    zvtest::runProgram({ZV_BINARY_PATH, "-t", command}, &out, nullptr, "", 20s);
    return out;
}

struct ClientRun
{
    Figures figures;
    uint64_t rssAttached = 0, rssBefore = 0, rssAfter = 0;
    double memoryPhaseSeconds = 0;
    double memoryUrbsPerSecond = 0;
    bool ok = false;
};

ClientRun runClient(const Options& options)
{
    ClientRun run;
    zvts::DeviceHubOptions hubOptions;
    hubOptions.server.keepMessages = false;
    zvts::DeviceHub hub(hubOptions);
    zvts::HubDevice device;
    device.model = std::make_shared<zvts::LoopbackModel>(2);
    device.product = zvts::LoopbackModel::kProduct;
    const uint32_t address = hub.addDevice(device);

    fakekernel::VhciOptions vhciOptions;
    vhciOptions.clientPid = -1;
    fakekernel::FakeVhci vhci(vhciOptions);
    std::string error;
    if (!vhci.start(&error))
    {
        std::fprintf(stderr, "fake vhci_hcd: %s\n", error.c_str());
        return run;
    }
    mkdir(kDir, 0755);
    const std::string config = std::string(kDir) + "/zvclient.ini";
    const std::string log = std::string(kDir) + "/client.log";
    std::ofstream(config) << "[General]\nAutoFind=0\nReverseLookup=0\nSSLReverseLookup=0\n[Settings]\nManualHubs=127.0.0.1:"
                          << hub.port() << "\n";
    zvtest::ChildProcess client;
    if (!client.start({ZV_BINARY_PATH, "-c", config, "-l", log}))
    {
        std::fprintf(stderr, "cannot start %s\n", ZV_BINARY_PATH);
        return run;
    }
    const std::string qualified = "testhub." + std::to_string(address);
    if (!zvtest::waitUntil([&] { return control("LIST").find("(" + qualified + ")") != std::string::npos; }, 30s))
    {
        std::fprintf(stderr, "the client does not list the device\n%s\n", zvtest::readFile(log).c_str());
        return run;
    }
    const std::string answer = control("USE," + qualified);
    std::shared_ptr<KernelPort> port = vhci.waitForAttach(20s);
    fakekernel::DeviceInfo info;
    if (answer.rfind("OK", 0) != 0 || !port || !port->enumerate(&info))
    {
        std::fprintf(stderr, "USE failed: %s\n%s\n", answer.c_str(), zvtest::readFile(log).c_str());
        return run;
    }
    run.rssAttached = ProcessStats::of(client.pid()).rssKiB;
    run.figures = measure(*port, client.pid(), options);

    // Memory: the resident size before and after a million more URBs.
    run.rssBefore = ProcessStats::of(client.pid()).rssKiB;
    const UrbLoad::Result memory = UrbLoad::run(*port, {bulkIn(64)}, 8, options.memoryUrbs, false);
    check(memory, &run.figures, "memory phase");
    run.memoryPhaseSeconds = memory.seconds;
    run.memoryUrbsPerSecond = memory.urbsPerSecond();
    run.rssAfter = ProcessStats::of(client.pid()).rssKiB;

    control("STOP USING," + qualified);
    vhci.waitForDetach(port->port(), 10s);
    client.signal(SIGTERM);
    client.wait(15s);
    const std::vector<std::string> errors = vhci.errors();
    for (const std::string& e : errors)
        std::fprintf(stderr, "fake kernel: %s\n", e.c_str());
    run.ok = errors.empty() && run.figures.failures == 0;
    vhci.stop();
    return run;
}

struct RelayRun
{
    Figures figures;
    bool ok = false;
};

RelayRun runRelayPath(const Options& options)
{
    RelayRun run;
    UsbipResponder responder;
    int pair[2];
    if (responder.port() == 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return run;
    // The child only closes and execs (this process has threads).
    const std::string fd = std::to_string(pair[1]), port = std::to_string(responder.port());
    const pid_t relay = ::fork();
    if (relay == 0)
    {
        ::close(pair[0]);
        ::execl("/proc/self/exe", "zvbench", "--relay", fd.c_str(), port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(pair[1]);
    if (relay < 0)
    {
        ::close(pair[0]);
        return run;
    }
    std::atomic<uint32_t> seqnums{0};
    {
        KernelPort port(pair[0], 0, 0x00010004, 3, &seqnums, 0);
        run.figures = measure(port, relay, options);
        run.ok = run.figures.failures == 0 && port.errors().empty();
        for (const std::string& e : port.errors())
            std::fprintf(stderr, "relay path: %s\n", e.c_str());
    } // closes the kernel's end: the relay ends
    int status = 0;
    ::waitpid(relay, &status, 0);
    return run;
}

void row(const char* name, double client, double relay, const char* format)
{
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, client);
    std::snprintf(b, sizeof b, format, relay);
    std::printf("| %-44s | %12s | %12s | %6.2f |\n", name, a, b, relay != 0 ? client / relay : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--relay") == 0)
        return runRelay(std::atoi(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])));

    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc)
            options.scale = std::atof(argv[++i]);
        else if (arg == "--urbs" && i + 1 < argc)
            options.memoryUrbs = std::strtoull(argv[++i], nullptr, 10);
        else
        {
            std::fprintf(stderr, "usage: tests/blackbox/runner %s [--scale F] [--urbs N]\n", argv[0]);
            return 2;
        }
    }
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvbench runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }

    utsname machine{};
    uname(&machine);
    std::printf("zvbench: one device, fake kernel <-> middle <-> server over TCP 127.0.0.1\n");
    std::printf("machine: %u cores (nproc), Linux %s\n\n", std::thread::hardware_concurrency(), machine.release);
    std::fflush(stdout);

    const ClientRun client = runClient(options);
    const RelayRun relay = runRelayPath(options);

    const Figures& c = client.figures;
    const Figures& r = relay.figures;
    std::printf("| %-44s | %12s | %12s | %6s |\n", "figure", "zvclient", "plain relay", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(8, '-').c_str());
    row("bulk IN 64 B, depth 1: URBs/s", c.urbsPerSecond, r.urbsPerSecond, "%.0f");
    row("bulk IN 64 B, depth 1: round trip p50 (us)", c.p50, r.p50, "%.1f");
    row("bulk IN 64 B, depth 1: round trip p99 (us)", c.p99, r.p99, "%.1f");
    row("bulk IN 64 B, depth 8: URBs/s", c.smallDepth8UrbsPerSecond, r.smallDepth8UrbsPerSecond, "%.0f");
    row("bulk IN 64 KiB, depth 8: MB/s", c.inMBps, r.inMBps, "%.0f");
    row("bulk OUT 64 KiB, depth 8, random: MB/s", c.outRandomMBps, r.outRandomMBps, "%.0f");
    row("bulk OUT 64 KiB, depth 8, compressible: MB/s", c.outTextMBps, r.outTextMBps, "%.0f");
    row("CPU s/GB, bulk IN 64 KiB", c.inCpuPerGB, r.inCpuPerGB, "%.2f");
    row("CPU s/GB, bulk OUT 64 KiB random", c.outRandomCpuPerGB, r.outRandomCpuPerGB, "%.2f");
    row("CPU s/GB, bulk OUT 64 KiB compressible", c.outTextCpuPerGB, r.outTextCpuPerGB, "%.2f");
    std::printf("\nzvclient resident size: %llu KiB after attach, %llu KiB before and %llu KiB after %llu URBs "
                "(bulk IN 64 B, depth 8, %.1f s, %.0f URBs/s): growth %lld KiB\n",
                static_cast<unsigned long long>(client.rssAttached), static_cast<unsigned long long>(client.rssBefore),
                static_cast<unsigned long long>(client.rssAfter), static_cast<unsigned long long>(options.memoryUrbs),
                client.memoryPhaseSeconds, client.memoryUrbsPerSecond,
                static_cast<long long>(client.rssAfter) - static_cast<long long>(client.rssBefore));
    std::printf("CPU: of the middle process only (zvclient, or the relay). MB = 10^6 bytes, GB = 10^9 bytes.\n");
    if (!client.ok || !relay.ok)
    {
        std::printf("FAILED: %s%s\n", client.figures.firstFailure.c_str(), relay.figures.firstFailure.c_str());
        return 1;
    }
    return 0;
}
