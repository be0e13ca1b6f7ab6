// zvidle: how often an idle client wakes. The real zvclient runs with its
// shipped settings in three set-ups, each left alone once it has settled:
//
//   no server:              nothing to find, nothing connected
//   one idle TCP server:    the test server's device hub on 127.0.0.1 in
//                           /Settings/ManualHubs, connected, one device listed
//   one idle rendezvous     the test server reachable only through its
//   server:                 rendezvous role (a rendezvous server on
//                           127.0.0.1 and the server registered with it); the
//                           client has its rendezvous address and reaches it
//                           over the reliable-UDP link
//
// For a fixed span the context switches of the whole client (voluntary and
// involuntary, summed over its threads from /proc/PID/task/*/status) are
// counted, read every 50 ms so that a thread that ends meanwhile still
// counts up to its last reading. The servers run in this process and do not
// count. Runs as root inside the black-box sandbox:
//
//   tests/blackbox/runner build/bench/zvidle [--client PATH]... [--rounds N] [--seconds S] [--settle S] [--threads]
//
// --client names a zvclient program (default: the one built with it); given
// more than once, the programs take turns in every set-up and round. Each
// figure is the median of the rounds (default 3) of S seconds (default 20),
// counted after the client has settled for --settle seconds (default 5).
// --threads also prints every thread's share.

#include <dirent.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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
#include "tests/testserver/RendezvousRole.h"

namespace {

using namespace std::chrono_literals;

const char kDir[] = "/tmp/zvidle";

struct Options
{
    std::vector<std::string> clients;
    int rounds = 3;
    double seconds = 20;
    double settle = 5;
    bool threads = false;
};

enum class Setup
{
    NoServer,
    TcpServer,
    RendezvousServer,
};

struct SetupInfo
{
    Setup setup;
    const char* name;
    double goal; // switches per second, at most
};

const SetupInfo kSetups[] = {
    {Setup::NoServer, "no server", 3},
    {Setup::TcpServer, "one idle TCP server", 6},
    {Setup::RendezvousServer, "one idle rendezvous server", 12},
};

// Context switches (voluntary + involuntary) of each thread of a process.
std::map<pid_t, uint64_t> switchesOf(pid_t pid)
{
    std::map<pid_t, uint64_t> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(base + "/" + entry->d_name + "/status");
        std::string line;
        uint64_t sum = 0;
        bool any = false;
        while (std::getline(status, line))
        {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            {
                sum += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
                any = true;
            }
        }
        if (any)
            out[static_cast<pid_t>(std::atol(entry->d_name))] = sum;
    }
    closedir(dir);
    return out;
}

struct Count
{
    double perSecond = 0;
    int threadsAtStart = 0;
    int threadsAtEnd = 0;
    int threadsSeen = 0;
    std::map<pid_t, uint64_t> perThread; // switches in the span
};

// Counts the client's switches over the span, reading every 50 ms.
Count countSwitches(pid_t pid, double seconds)
{
    Count count;
    const std::map<pid_t, uint64_t> first = switchesOf(pid);
    std::map<pid_t, uint64_t> last = first;
    count.threadsAtStart = static_cast<int>(first.size());
    const auto begin = std::chrono::steady_clock::now();
    const auto end =
        begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::map<pid_t, uint64_t> now = first;
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(50ms);
        now = switchesOf(pid);
        for (const auto& [tid, switches] : now)
            last[tid] = switches;
    }
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    count.threadsAtEnd = static_cast<int>(now.size());
    count.threadsSeen = static_cast<int>(last.size());
    uint64_t total = 0;
    for (const auto& [tid, switches] : last)
    {
        const auto before = first.find(tid);
        const uint64_t delta = switches - (before == first.end() ? 0 : before->second);
        count.perThread[tid] = delta;
        total += delta;
    }
    count.perSecond = static_cast<double>(total) / span;
    return count;
}

// One client in one set-up: the servers, the fake kernel's sysfs tree, the
// program.
class IdleClient
{
public:
    IdleClient(std::string binary, Setup setup) : binary_(std::move(binary)), setup_(setup) {}

    ~IdleClient() { stop(); }

    bool start()
    {
        std::string hubs;
        std::ostringstream transport;
        if (setup_ != Setup::NoServer)
        {
            zvts::DeviceHubOptions hubOptions;
            hubOptions.server.keepMessages = false;
            zvts::RendezvousRoleOptions roleOptions;
            if (setup_ == Setup::RendezvousServer)
            {
                hubOptions.server.listen = false;
                hubOptions.hubInfo.rendaloId = roleOptions.id;
                hubOptions.hubInfo.rendaloPin = roleOptions.pin;
            }
            hub_ = std::make_unique<zvts::DeviceHub>(hubOptions);
            zvts::HubDevice device;
            device.model = std::make_shared<zvts::LoopbackModel>(2);
            device.product = zvts::LoopbackModel::kProduct;
            qualified_ = "testhub." + std::to_string(hub_->addDevice(device));
            if (setup_ == Setup::RendezvousServer)
            {
                role_ = std::make_unique<zvts::RendezvousRole>(hub_->server(), roleOptions);
                if (!role_->ok() || !role_->waitRegistered())
                    return fail("the rendezvous role did not start");
                hubs = role_->rendezvousAddress();
                transport << "[Transport]\nRendaloHostname=" << role_->rendezvousHost()
                          << "\nRendaloPort=" << role_->rendezvousPort() << "\n";
            }
            else
            {
                hubs = "127.0.0.1:" + std::to_string(hub_->port());
            }
        }

        fakekernel::VhciOptions vhciOptions;
        vhciOptions.clientPid = -1;
        vhci_ = std::make_unique<fakekernel::FakeVhci>(vhciOptions);
        std::string error;
        if (!vhci_->start(&error))
            return fail("fake vhci_hcd: " + error);
        mkdir(kDir, 0755);
        const std::string config = std::string(kDir) + "/zvclient.ini";
        log_ = std::string(kDir) + "/client.log";
        unlink(log_.c_str());
        {
            std::ofstream file(config);
            file << transport.str();
            if (!hubs.empty())
                file << "[Settings]\nManualHubs=" << hubs << "\n";
        }
        client_ = std::make_unique<zvtest::ChildProcess>();
        if (!client_->start({binary_, "-c", config, "-l", log_}))
            return fail("cannot start " + binary_);
        vhci_->setClientPid(client_->pid());
        if (setup_ == Setup::NoServer)
        {
            if (!zvtest::waitUntil([&] { return controlRequest("VERSION").find("not connected") == std::string::npos; }, 30s))
                return fail("the client does not answer");
        }
        else if (!zvtest::waitUntil([&] { return controlRequest("LIST").find("(" + qualified_ + ")") != std::string::npos; },
                                    60s))
        {
            return fail("the client does not list the device");
        }
        return true;
    }

    void stop()
    {
        if (client_)
        {
            client_->signal(SIGTERM);
            client_->wait(15s);
            client_.reset();
        }
        role_.reset();
        if (vhci_)
            vhci_->stop();
        vhci_.reset();
        hub_.reset();
    }

    pid_t pid() const { return client_ ? client_->pid() : -1; }
    bool running() const { return client_ && client_->running(); }
    const std::string& failure() const { return failure_; }

private:
    bool fail(const std::string& what)
    {
        failure_ = what + "\n" + zvtest::readFile(log_);
        return false;
    }

    const std::string binary_;
    const Setup setup_;
    std::unique_ptr<zvts::DeviceHub> hub_;
    std::unique_ptr<zvts::RendezvousRole> role_;
    std::unique_ptr<fakekernel::FakeVhci> vhci_;
    std::unique_ptr<zvtest::ChildProcess> client_;
    std::string qualified_;
    std::string log_;
    std::string failure_;
};

std::string threadName(pid_t pid, pid_t tid)
{
    std::string name = zvtest::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name.empty() ? "(ended)" : name;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--client" && i + 1 < argc)
            options.clients.push_back(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
            options.seconds = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--settle" && i + 1 < argc)
            options.settle = std::max(0.0, std::atof(argv[++i]));
        else if (arg == "--threads")
            options.threads = true;
        else
        {
            std::fprintf(stderr,
                         "usage: tests/blackbox/runner %s [--client PATH]... [--rounds N] [--seconds S] [--settle S] "
                         "[--threads]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.clients.empty())
        options.clients.push_back(ZV_BINARY_PATH);
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvidle runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }

    utsname machine{};
    uname(&machine);
    std::printf("zvidle: context switches per second of an idle zvclient (all its threads)\n");
    std::printf("machine: %u cores (nproc), Linux %s; %d rounds of %.0f s after %.0f s to settle\n",
                std::thread::hardware_concurrency(), machine.release, options.rounds, options.seconds, options.settle);
    const size_t n = options.clients.size();
    for (size_t c = 0; c < n; ++c)
        std::printf("client %c: %s\n", static_cast<char>('A' + c), options.clients[c].c_str());
    std::fflush(stdout);

    // figures[setup][client] = per-second counts of the rounds
    std::vector<std::vector<std::vector<double>>> figures(std::size(kSetups), std::vector<std::vector<double>>(n));
    for (int round = 0; round < options.rounds; ++round)
    {
        for (size_t s = 0; s < std::size(kSetups); ++s)
        {
            for (size_t k = 0; k < n; ++k)
            {
                // The clients take turns, each round starting with another.
                const size_t c = (k + static_cast<size_t>(round)) % n;
                IdleClient client(options.clients[c], kSetups[s].setup);
                if (!client.start())
                {
                    std::fprintf(stderr, "client %c, %s: %s\n", static_cast<char>('A' + c), kSetups[s].name,
                                 client.failure().c_str());
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(options.settle));
                const Count count = countSwitches(client.pid(), options.seconds);
                if (!client.running())
                {
                    std::fprintf(stderr, "client %c ended during the count (%s)\n", static_cast<char>('A' + c),
                                 kSetups[s].name);
                    return 1;
                }
                figures[s][c].push_back(count.perSecond);
                std::printf("round %d, %-27s client %c: %7.2f switches/s (threads %d at start, %d at end, %d seen)\n",
                            round + 1, kSetups[s].name, static_cast<char>('A' + c), count.perSecond,
                            count.threadsAtStart, count.threadsAtEnd, count.threadsSeen);
                if (options.threads)
                {
                    for (const auto& [tid, switches] : count.perThread)
                        if (switches)
                            std::printf("    thread %d (%s%s): %.2f/s\n", static_cast<int>(tid),
                                        threadName(client.pid(), tid).c_str(), tid == client.pid() ? ", main" : "",
                                        static_cast<double>(switches) / options.seconds);
                }
                std::fflush(stdout);
            }
        }
    }

    std::printf("\n| set-up | goal (at most) |");
    for (size_t c = 0; c < n; ++c)
        std::printf(" client %c: median (range) |", static_cast<char>('A' + c));
    std::printf("\n|---|---|");
    for (size_t c = 0; c < n; ++c)
        std::printf("---|");
    std::printf("\n");
    for (size_t s = 0; s < std::size(kSetups); ++s)
    {
        std::printf("| %s | %.0f/s |", kSetups[s].name, kSetups[s].goal);
        for (size_t c = 0; c < n; ++c)
        {
            const auto& v = figures[s][c];
            std::printf(" %.1f/s (%.1f-%.1f) |", median(v), *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()));
        }
        std::printf("\n");
    }
    std::printf("Context switches per second of the client process, all threads, voluntary and involuntary.\n");
    return 0;
}
