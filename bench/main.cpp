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
//   tests/blackbox/runner build/bench/zvbench [--scale F] [--urbs N] [--client PATH]...
//
// --scale multiplies the length of the timed phases (default 1), --urbs is
// the number of URBs of the memory phase (default 1000000). --client names
// a zvclient program to measure instead of the one built with the
// benchmark; given more than once (two builds compared in one run), each
// client is started afresh for each of its rounds, and the rounds of all
// clients and the relay alternate. --timeline prints the CLOCK_MONOTONIC
// start and end of every phase, for cutting a profile into phases.

#include <linux/magic.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "bench/Sandbox.h"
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
    std::vector<std::string> clients;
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

// CLOCK_MONOTONIC, the clock of `perf record -k CLOCK_MONOTONIC`.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Set by --timeline: every phase's start and end go to standard error, so
// that a profile can be cut into phases.
bool timeline = false;

// A middle process and the fake kernel's end of its device.
struct Path
{
    KernelPort* port = nullptr;
    pid_t middle = 0;
    uint64_t failures = 0;
    std::string firstFailure;

    UrbLoad::Result run(const std::vector<Submit>& requests, uint32_t depth, uint64_t count, bool timeEach,
                        const char* phase)
    {
        const double begin = monotonicSeconds();
        UrbLoad::Result r = UrbLoad::run(*port, requests, depth, count, timeEach);
        if (timeline)
            std::fprintf(stderr, "phase %.6f %.6f pid %d %s\n", begin, monotonicSeconds(), static_cast<int>(middle),
                         phase);
        if (r.failures)
        {
            if (failures == 0)
                firstFailure = std::string(phase) + ": " + r.firstFailure;
            failures += r.failures;
            std::fprintf(stderr, "%s: %llu failures, first: %s\n", phase, static_cast<unsigned long long>(r.failures),
                         r.firstFailure.c_str());
        }
        return r;
    }
};

// One measured figure per path: the median of its rounds.
struct Figure
{
    std::string name;
    std::string format;
    std::vector<std::vector<double>> values; // per path: each client, then the relay

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// A middle process between the fake kernel and its server, ready to be
// measured.
class Middle
{
public:
    virtual ~Middle() = default;
    virtual bool start() = 0;
    // False when the fake kernel saw a bad reply.
    virtual bool stop() = 0;
    virtual bool running() const = 0;
    Path path;
};

// Warm-up: every buffer at its steady size.
void warmUp(Path& path, const std::vector<Submit>& small, const std::vector<Submit>& big,
            const std::vector<Submit>& random, const std::vector<Submit>& text)
{
    path.run(small, 1, 2000, false, "warm-up");
    path.run(big, 8, 200, false, "warm-up");
    path.run(random, 8, 200, false, "warm-up");
    path.run(text, 8, 200, false, "warm-up");
}

// The timed phases. All paths take turns, round after round, so that
// whatever else the machine does weighs on each alike; each figure is the
// median of the rounds. A middle that is not running is started (and warmed
// up) for its round and stopped after it.
std::vector<Figure> measure(const std::vector<Middle*>& middles, const Options& options, bool* ok)
{
    const std::vector<Submit> small = {bulkIn(64)};
    const std::vector<Submit> big = {bulkIn(kBig)};
    const std::vector<Submit> random = randomOuts();
    const std::vector<Submit> text = compressibleOuts();
    for (Middle* middle : middles)
        if (middle->running())
            warmUp(middle->path, small, big, random, text);

    enum
    {
        kRate1, kP50, kP99, kRate8, kIn, kOutRandom, kOutText, kCpuIn, kCpuRandom, kCpuText, kCount
    };
    std::vector<Figure> f(kCount);
    f[kRate1] = {"bulk IN 64 B, depth 1: URBs/s", "%.0f", {}};
    f[kP50] = {"bulk IN 64 B, depth 1: round trip p50 (us)", "%.1f", {}};
    f[kP99] = {"bulk IN 64 B, depth 1: round trip p99 (us)", "%.1f", {}};
    f[kRate8] = {"bulk IN 64 B, depth 8: URBs/s", "%.0f", {}};
    f[kIn] = {"bulk IN 64 KiB, depth 8: MB/s", "%.0f", {}};
    f[kOutRandom] = {"bulk OUT 64 KiB, depth 8, random: MB/s", "%.0f", {}};
    f[kOutText] = {"bulk OUT 64 KiB, depth 8, compressible: MB/s", "%.0f", {}};
    f[kCpuIn] = {"CPU s/GB, bulk IN 64 KiB", "%.2f", {}};
    f[kCpuRandom] = {"CPU s/GB, bulk OUT 64 KiB random", "%.2f", {}};
    f[kCpuText] = {"CPU s/GB, bulk OUT 64 KiB compressible", "%.2f", {}};
    for (Figure& figure : f)
        figure.values.resize(middles.size());

    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round)
    {
        for (size_t p = 0; p < middles.size(); ++p)
        {
            Middle& middle = *middles[p];
            const bool ownRound = !middle.running();
            if (ownRound)
            {
                if (!middle.start())
                {
                    *ok = false;
                    return f;
                }
                warmUp(middle.path, small, big, random, text);
            }
            Path& path = middle.path;
            UrbLoad::Result r = path.run(small, 1, scaled(options, 10000), true, "bulk IN 64 B depth 1");
            f[kRate1].values[p].push_back(r.urbsPerSecond());
            f[kP50].values[p].push_back(r.percentileUs(50));
            f[kP99].values[p].push_back(r.percentileUs(99));
            r = path.run(small, 8, scaled(options, 20000), false, "bulk IN 64 B depth 8");
            f[kRate8].values[p].push_back(r.urbsPerSecond());

            auto timed = [&](const std::vector<Submit>& requests, const char* name, int rate, int cpu) {
                const ProcessStats before = ProcessStats::of(path.middle);
                const UrbLoad::Result result = path.run(requests, 8, scaled(options, 4096), false, name);
                const ProcessStats after = ProcessStats::of(path.middle);
                f[rate].values[p].push_back(result.megabytesPerSecond());
                f[cpu].values[p].push_back(
                    result.bytes ? (after.cpuSeconds - before.cpuSeconds) / (result.bytes / 1e9) : 0);
            };
            timed(big, "bulk IN 64 KiB depth 8", kIn, kCpuIn);
            timed(random, "bulk OUT 64 KiB random", kOutRandom, kCpuRandom);
            timed(text, "bulk OUT 64 KiB compressible", kOutText, kCpuText);
            if (ownRound && !middle.stop())
                *ok = false;
        }
    }
    return f;
}

std::string control(const std::string& binary, const std::string& command)
{
    std::string out;
    zvtest::runProgram({binary, "-t", command}, &out, nullptr, "", 20s);
    return out;
}

// zvclient between the fake kernel and the device hub, one device in use.
class ClientPath : public Middle
{
public:
    explicit ClientPath(std::string binary) : binary_(std::move(binary)) {}

    const std::string& binary() const { return binary_; }
    bool running() const override { return path.port != nullptr; }

    bool start() override
    {
        zvts::DeviceHubOptions hubOptions;
        hubOptions.server.keepMessages = false;
        hub_ = std::make_unique<zvts::DeviceHub>(hubOptions);
        zvts::HubDevice device;
        device.model = std::make_shared<zvts::LoopbackModel>(2);
        device.product = zvts::LoopbackModel::kProduct;
        const uint32_t address = hub_->addDevice(device);
        qualified_ = "testhub." + std::to_string(address);

        fakekernel::VhciOptions vhciOptions;
        vhciOptions.clientPid = -1;
        vhci_ = std::make_unique<fakekernel::FakeVhci>(vhciOptions);
        std::string error;
        if (!vhci_->start(&error))
        {
            std::fprintf(stderr, "fake vhci_hcd: %s\n", error.c_str());
            return false;
        }
        mkdir(kDir, 0755);
        const std::string config = std::string(kDir) + "/zvclient.ini";
        log_ = std::string(kDir) + "/client.log";
        std::ofstream(config) << "[General]\nAutoFind=0\nReverseLookup=0\nSSLReverseLookup=0\n[Settings]\n"
                                 "ManualHubs=127.0.0.1:"
                              << hub_->port() << "\n";
        client_ = std::make_unique<zvtest::ChildProcess>(); // one per run of the program
        if (!client_->start({binary_, "-c", config, "-l", log_}))
        {
            std::fprintf(stderr, "cannot start %s\n", binary_.c_str());
            return false;
        }
        vhci_->setClientPid(client_->pid());
        if (!zvtest::waitUntil(
                [&] { return control(binary_, "LIST").find("(" + qualified_ + ")") != std::string::npos; }, 30s))
        {
            std::fprintf(stderr, "the client does not list the device\n%s\n", zvtest::readFile(log_).c_str());
            return false;
        }
        const std::string answer = control(binary_, "USE," + qualified_);
        port_ = vhci_->waitForAttach(20s);
        fakekernel::DeviceInfo info;
        if (answer.rfind("OK", 0) != 0 || !port_ || !port_->enumerate(&info))
        {
            // The log is complete once the program has ended.
            client_->signal(SIGTERM);
            client_->wait(15s);
            std::fprintf(stderr, "USE failed: %s\n%s\n", answer.c_str(), zvtest::readFile(log_).c_str());
            return false;
        }
        path.port = port_.get();
        path.middle = client_->pid();
        return true;
    }

    // Ends the use and the program; false when the fake kernel saw a bad
    // reply.
    bool stop() override
    {
        if (port_)
        {
            control(binary_, "STOP USING," + qualified_);
            vhci_->waitForDetach(port_->port(), 10s);
        }
        if (client_)
        {
            client_->signal(SIGTERM);
            if (!client_->wait(15s))
                std::fprintf(stderr, "%s did not end within 15 s of SIGTERM\n", binary_.c_str());
        }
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
        port_.reset();
        vhci_.reset();
        hub_.reset();
        path.port = nullptr;
        return ok;
    }

private:
    const std::string binary_;
    std::unique_ptr<zvts::DeviceHub> hub_;
    std::unique_ptr<fakekernel::FakeVhci> vhci_;
    std::unique_ptr<zvtest::ChildProcess> client_;
    std::shared_ptr<KernelPort> port_;
    std::string qualified_;
    std::string log_;
};

// The relay process between the fake kernel and the USB/IP responder.
class RelayPath : public Middle
{
public:
    bool running() const override { return path.port != nullptr; }

    bool start() override
    {
        int pair[2];
        if (responder_.port() == 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return false;
        // The child only closes and execs (this process has threads).
        const std::string fd = std::to_string(pair[1]), port = std::to_string(responder_.port());
        relay_ = ::fork();
        if (relay_ == 0)
        {
            ::close(pair[0]);
            ::execl("/proc/self/exe", "zvbench", "--relay", fd.c_str(), port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(pair[1]);
        if (relay_ < 0)
        {
            ::close(pair[0]);
            return false;
        }
        port_ = std::make_unique<KernelPort>(pair[0], 0, 0x00010004, 3, &seqnums_, 0);
        path.port = port_.get();
        path.middle = relay_;
        return true;
    }

    bool stop() override
    {
        bool ok = true;
        path.port = nullptr;
        if (port_)
        {
            for (const std::string& e : port_->errors())
            {
                std::fprintf(stderr, "relay path: %s\n", e.c_str());
                ok = false;
            }
            port_.reset(); // closes the kernel's end: the relay ends
        }
        if (relay_ > 0)
        {
            int status = 0;
            ::waitpid(relay_, &status, 0);
        }
        return ok;
    }

private:
    UsbipResponder responder_;
    std::atomic<uint32_t> seqnums_{0};
    std::unique_ptr<KernelPort> port_;
    pid_t relay_ = -1;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--relay") == 0)
        return runRelay(std::atoi(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])));

    // The fake kernel and the test server allocate a buffer or two per
    // request: without this the C library hands freed memory back to the
    // system and takes it again, page by page, which neither side of the
    // comparison is about.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);

    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc)
            options.scale = std::atof(argv[++i]);
        else if (arg == "--urbs" && i + 1 < argc)
            options.memoryUrbs = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--client" && i + 1 < argc)
            options.clients.push_back(argv[++i]);
        else if (arg == "--timeline")
            timeline = true;
        else
        {
            std::fprintf(stderr, "usage: tests/blackbox/runner %s [--scale F] [--urbs N] [--client PATH]... [--timeline]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.clients.empty())
        options.clients.push_back(ZV_BINARY_PATH);
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvbench runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }

    utsname machine{};
    uname(&machine);
    std::printf("zvbench: one device, fake kernel <-> middle <-> server over TCP 127.0.0.1\n");
    std::printf("machine: %u cores (nproc), Linux %s\n", std::thread::hardware_concurrency(), machine.release);
    for (size_t c = 0; c < options.clients.size(); ++c)
        std::printf("client %c: %s\n", static_cast<char>('A' + c), options.clients[c].c_str());
    std::printf("\n");
    std::fflush(stdout);

    std::vector<std::unique_ptr<ClientPath>> clients;
    for (const std::string& binary : options.clients)
        clients.push_back(std::make_unique<ClientPath>(binary));
    RelayPath relay;
    std::vector<Middle*> middles;
    for (auto& client : clients)
        middles.push_back(client.get());
    middles.push_back(&relay);

    // One client stays up for the whole run; several take turns.
    bool ok = relay.start() && (clients.size() > 1 || clients[0]->start());
    std::vector<Figure> figures;
    if (ok)
        figures = measure(middles, options, &ok);
    if (!ok)
    {
        for (Middle* middle : middles)
            if (middle->running())
                middle->stop();
        std::printf("FAILED: set-up\n");
        return 1;
    }

    // Memory: the first client's resident size before and after a million
    // URBs.
    ClientPath& first = *clients[0];
    if (!first.running() && !first.start())
    {
        relay.stop();
        std::printf("FAILED: set-up\n");
        return 1;
    }
    const uint64_t rssBefore = ProcessStats::of(first.path.middle).rssKiB;
    const UrbLoad::Result memory = first.path.run({bulkIn(64)}, 8, options.memoryUrbs, false, "memory phase");
    const uint64_t rssAfter = ProcessStats::of(first.path.middle).rssKiB;

    uint64_t failures = 0;
    std::string firstFailure;
    for (Middle* middle : middles)
    {
        failures += middle->path.failures;
        if (firstFailure.empty())
            firstFailure = middle->path.firstFailure;
    }
    const bool clientOk = first.stop();
    const bool relayOk = relay.stop();

    const size_t n = clients.size();
    auto name = [&](size_t c) { return n == 1 ? std::string("zvclient") : std::string("client ") + char('A' + c); };
    std::string head = "| " + std::string("figure") + std::string(38, ' ') + " |";
    std::string rule = "|" + std::string(46, '-') + "|";
    char cell[64];
    for (size_t c = 0; c < n; ++c)
    {
        std::snprintf(cell, sizeof cell, " %12s |", name(c).c_str());
        head += cell;
        rule += std::string(14, '-') + "|";
    }
    head += "  plain relay |";
    rule += std::string(14, '-') + "|";
    for (size_t c = 0; c < n; ++c)
    {
        std::snprintf(cell, sizeof cell, " %8s |", n == 1 ? "ratio" : (std::string("ratio ") + char('A' + c)).c_str());
        head += cell;
        rule += std::string(10, '-') + "|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
    for (const Figure& f : figures)
    {
        std::string line = "| " + f.name + std::string(f.name.size() < 44 ? 44 - f.name.size() : 0, ' ') + " |";
        const double relayValue = Figure::median(f.values[n]);
        for (size_t p = 0; p <= n; ++p)
        {
            char value[32];
            std::snprintf(value, sizeof value, f.format.c_str(), Figure::median(f.values[p]));
            std::snprintf(cell, sizeof cell, " %12s |", value);
            line += cell;
        }
        for (size_t c = 0; c < n; ++c)
        {
            const double v = Figure::median(f.values[c]);
            std::snprintf(cell, sizeof cell, " %8.2f |", relayValue != 0 ? v / relayValue : 0.0);
            line += cell;
        }
        std::printf("%s\n", line.c_str());
    }
    std::printf("\n%s resident size before and after %llu more URBs (bulk IN 64 B, depth 8, %.1f s, %.0f URBs/s): "
                "%llu KiB, %llu KiB (growth %lld KiB)\n",
                name(0).c_str(), static_cast<unsigned long long>(options.memoryUrbs), memory.seconds,
                memory.urbsPerSecond(), static_cast<unsigned long long>(rssBefore),
                static_cast<unsigned long long>(rssAfter),
                static_cast<long long>(rssAfter) - static_cast<long long>(rssBefore));
    std::printf("Medians of 5 alternating rounds; CPU of the middle process only (zvclient, or the relay);\n"
                "MB = 10^6 bytes, GB = 10^9 bytes.\n");
    if (!clientOk || !relayOk || failures)
    {
        std::printf("FAILED: %s\n", firstFailure.c_str());
        return 1;
    }
    return 0;
}
