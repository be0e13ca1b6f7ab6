// zvflood: what a flood of large frames makes the client hold. The real
// zvclient connects to N test servers listed in /Settings/ManualHubs, plus
// the test server's device hub, whose loopback device it uses through the
// fake kernel. Once everything is connected and the device moves (bulk IN
// of 64 KiB, 8 requests in flight, for the whole run), all N servers send,
// at once, one LZ4 frame of about 205 KB that decompresses to the frame
// limit (50 MiB), then a ServerPing; the client's ServerPingAck tells that
// the frame was taken in. Printed per N: the client's peak resident growth
// (VmHWM after the flood minus VmRSS before, the peak reset through
// /proc/PID/clear_refs just before), the time until every server had its
// answer, and the device's transfers during that time (count, slowest).
// Runs as root inside the black-box sandbox:
//
//   tests/blackbox/runner build/bench/zvflood [--servers N]... [--client PATH]...
//
// Defaults: --servers 16 and 64, the zvclient built with it. --client
// names a zvclient program (an older build, say); given more than once,
// the programs take turns for each N.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "bench/Sandbox.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ChildProcess.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/LoopbackModel.h"
#include "tests/testserver/TestServer.h"

namespace {

using namespace std::chrono_literals;
using fakekernel::KernelPort;

constexpr uint32_t kSourceEp = 6; // the loopback device's bulk IN source (0x86)
constexpr uint32_t kFrameLimit = 52428800;
constexpr uint8_t kUnusedType = 2; // no consumer: the protocol handler drops it
const char kDir[] = "/tmp/zvflood";

// A message of the frame limit whose payload repeats a 4 KiB block, as one
// LZ4 frame (about 205 KB).
zvts::Bytes floodFrame()
{
    zvts::Bytes message(kFrameLimit);
    message[0] = kUnusedType;
    const uint32_t payloadLength = kFrameLimit - 33;
    std::memcpy(&message[29], &payloadLength, 4); // little-endian host
    uint8_t block[4096];
    uint32_t x = 1;
    for (uint8_t& byte : block)
    {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    for (size_t at = 33; at < message.size(); at += sizeof block)
        std::memcpy(&message[at], block, std::min(sizeof block, message.size() - at));
    return zvts::encodeFrame(message, zvts::Compression::On);
}

size_t countOf(zvts::TestServer& server, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : server.log().messages())
        n += entry.message.type == type;
    return n;
}

// Bulk IN of 64 KiB, 8 in flight, until stopped: counts the transfers and
// notes the slowest.
class DeviceLoad
{
public:
    explicit DeviceLoad(std::shared_ptr<KernelPort> port) : port_(std::move(port)) {}
    ~DeviceLoad() { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Starts counting afresh.
    void mark()
    {
        done_ = 0;
        slowestUs_ = 0;
    }
    uint64_t done() const { return done_.load(); }
    uint64_t slowestUs() const { return slowestUs_.load(); }
    bool failed() const { return failed_.load(); }

private:
    void run()
    {
        struct InFlight
        {
            uint32_t seqnum;
            std::chrono::steady_clock::time_point sent;
        };
        std::vector<InFlight> queue;
        fakekernel::Submit request;
        request.direction = 1;
        request.ep = kSourceEp;
        request.length = 65536;
        while (!stop_)
        {
            while (queue.size() < 8)
                queue.push_back({port_->submit(request), std::chrono::steady_clock::now()});
            fakekernel::Reply reply;
            if (!port_->waitReply(queue.front().seqnum, &reply, 60s) || reply.status != 0 ||
                reply.data.size() != request.length)
            {
                failed_ = true;
                return;
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  queue.front().sent)
                                .count();
            slowestUs_ = std::max<uint64_t>(slowestUs_.load(), static_cast<uint64_t>(us));
            ++done_;
            queue.erase(queue.begin());
        }
    }

    std::shared_ptr<KernelPort> port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> slowestUs_{0};
};

bool runOnce(const std::string& binary, size_t servers, const zvts::Bytes& frame)
{
    zvts::DeviceHubOptions hubOptions;
    hubOptions.server.keepMessages = false;
    zvts::DeviceHub hub(hubOptions);
    zvts::HubDevice device;
    device.model = std::make_shared<zvts::LoopbackModel>(2);
    device.product = zvts::LoopbackModel::kProduct;
    const std::string qualified = "testhub." + std::to_string(hub.addDevice(device));

    std::vector<std::unique_ptr<zvts::TestServer>> floods;
    std::string hubs = "127.0.0.1:" + std::to_string(hub.port());
    for (size_t i = 0; i < servers; ++i)
    {
        floods.push_back(std::make_unique<zvts::TestServer>());
        zvts::HubScript script;
        // Each a server of its own (name, serial, uuid, host).
        script.hubInfo.serverName = "flood" + std::to_string(i);
        script.hubInfo.serverSerial = "FL-" + std::to_string(1000 + i);
        script.hubInfo.hostname = "flood" + std::to_string(i);
        script.hubInfo.uuid[14] = static_cast<uint8_t>(i >> 8);
        script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
        script.hubInfo.uuid[0] = 0xF1;
        zvts::installHubScript(*floods.back(), script);
        hubs += ",127.0.0.1:" + std::to_string(floods.back()->port());
    }

    fakekernel::VhciOptions vhciOptions;
    vhciOptions.clientPid = -1;
    fakekernel::FakeVhci vhci(vhciOptions);
    std::string error;
    if (!vhci.start(&error))
    {
        std::fprintf(stderr, "fake vhci_hcd: %s\n", error.c_str());
        return false;
    }
    mkdir(kDir, 0755);
    const std::string config = std::string(kDir) + "/zvclient.ini";
    const std::string log = std::string(kDir) + "/client.log";
    unlink(log.c_str());
    std::ofstream(config) << "[General]\nAutoFind=0\nReverseLookup=0\nSSLReverseLookup=0\n[Settings]\nManualHubs="
                          << hubs << "\n";
    zvtest::ChildProcess client;
    if (!client.start({binary, "-c", config, "-l", log}))
    {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return false;
    }
    vhci.setClientPid(client.pid());
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s\n%s\n", what.c_str(), zvtest::readFile(log).c_str());
        client.signal(SIGTERM);
        client.wait(15s);
        vhci.stop();
        return false;
    };

    // Every server connected and acknowledged, the device in use and moving.
    if (!zvtest::waitUntil(
            [&] {
                return std::all_of(floods.begin(), floods.end(),
                                   [](const auto& s) { return countOf(*s, zvts::kHubInfoAck) > 0; });
            },
            60s))
        return fail("not every server was connected");
    if (!zvtest::waitUntil([&] { return controlRequest("LIST").find("(" + qualified + ")") != std::string::npos; },
                           60s))
        return fail("the client does not list the device");
    if (controlRequest("USE," + qualified) != "OK")
        return fail("USE failed");
    std::shared_ptr<KernelPort> port = vhci.waitForAttach(20s);
    fakekernel::DeviceInfo info;
    if (!port || !port->enumerate(&info, 20s))
        return fail("the device did not reach the kernel");
    DeviceLoad load(port);
    load.start();
    std::this_thread::sleep_for(1s); // let its buffers reach their size

    const pid_t pid = client.pid();
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    const uint64_t before = ProcessStats::of(pid).rssKiB;
    load.mark();
    const auto began = std::chrono::steady_clock::now();
    for (auto& server : floods)
    {
        auto session = server->session(0);
        session->sendRaw(frame);
        session->send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
    }
    const bool all = zvtest::waitUntil(
        [&] {
            return std::all_of(floods.begin(), floods.end(),
                               [](const auto& s) { return countOf(*s, zvts::kServerPingAck) > 0; });
        },
        600s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const uint64_t peak = ProcessStats::of(pid).peakRssKiB;
    const uint64_t transfers = load.done();
    const uint64_t slowest = load.slowestUs();
    load.stop();
    size_t answered = 0;
    for (auto& server : floods)
        answered += countOf(*server, zvts::kServerPingAck) > 0;

    std::printf("  %3zu servers: peak resident growth %7.1f MiB (%llu -> %llu KiB), all frames in after %5.2f s "
                "(%zu of %zu), device: %llu transfers of 64 KiB meanwhile, slowest %.1f ms%s\n",
                servers, (static_cast<double>(peak) - static_cast<double>(before)) / 1024,
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak), seconds, answered,
                servers, static_cast<unsigned long long>(transfers), static_cast<double>(slowest) / 1000,
                load.failed() ? " (a transfer failed)" : "");
    std::fflush(stdout);

    client.signal(SIGTERM);
    client.wait(15s);
    vhci.stop();
    return all && !load.failed();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> counts;
    std::vector<std::string> binaries;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--servers" && i + 1 < argc)
            counts.push_back(static_cast<size_t>(std::atoi(argv[++i])));
        else if (arg == "--client" && i + 1 < argc)
            binaries.push_back(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: tests/blackbox/runner %s [--servers N]... [--client PATH]...\n", argv[0]);
            return 2;
        }
    }
    if (counts.empty())
        counts = {16, 64};
    if (binaries.empty())
        binaries.push_back(ZV_BINARY_PATH);
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvflood runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }
    const zvts::Bytes frame = floodFrame();
    std::printf("zvflood: N servers each send one LZ4 frame of %zu bytes decompressing to %u bytes, all at once\n",
                frame.size(), kFrameLimit);
    bool ok = true;
    for (size_t n : counts)
        for (const std::string& binary : binaries)
        {
            std::printf("client %s\n", binary.c_str());
            ok = runOnce(binary, n, frame) && ok;
        }
    return ok ? 0 : 1;
}
