// zvflood: what large frames from other servers do to the client and to a
// well-behaved server beside them. The real zvclient runs with the test
// server's device hub in /Settings/ManualHubs, whose loopback device it
// uses through the fake kernel (bulk IN of 64 KiB, 8 requests in flight,
// for the whole run). Modes:
//
// flood (the default): N test servers, also in /Settings/ManualHubs, send
//   at once one LZ4 frame of about 205 KB that decompresses to the frame
//   limit (50 MiB), then a ServerPing; the client's ServerPingAck tells
//   that the frame was taken in. Printed per N: the client's peak resident
//   growth (VmHWM after the flood minus VmRSS before, the peak reset
//   through /proc/PID/clear_refs just before), the time until every server
//   had its answer, and the device's transfers during that time (count,
//   slowest).
//
// withhold: N strangers (servers that connect in to the client's reverse
//   listener) log in and announce a frame whose body they never send: half
//   of them an LZ4 frame unpacking to 50 MiB at once, the others a plain
//   1 MiB message 1.5 s after their login. Whenever the client closes one,
//   it connects in again and does the same.
//
// trickle: N strangers (10 unless given) each send plain frames of 50 MiB,
//   each body in 64 KiB chunks spread over 8 s, the next header at once when
//   a body is done.
//
// drip-small: 29 strangers fill the room of small frames with plain frames
//   (15 of 1 MiB, then 512 KiB halving down to 64 bytes), each sending the
//   header with the first body byte, then one body byte every tick (500 ms
//   unless --tick-ms says otherwise), the next frame at once when one is
//   whole. They start largest first, each once the one before has begun
//   (or 3 s later), and the run's time counts from the last one's start.
//
// drip-large: 2 strangers, the same way (a byte every 900 ms unless
//   --tick-ms says otherwise): first an LZ4 frame of a 50 MiB block
//   unpacking to 50 MiB (a place of 100 MiB), then a plain 22 MiB message,
//   the most that fits beside it.
//
// answers: one stranger connects in to the reverse listener, logs in, and
//   sends what the client answers as fast as the client takes it in, in
//   three runs: ServerPing reading nothing, an unasked grant of one device
//   (which the client gives back) reading nothing, ServerPing reading all.
//   Printed per run: the client's resident growth 3.5, 15 and 30 s into the
//   flood and at its end (its peak so far), when the client closed the
//   stranger, and W's device transfers meanwhile.
//
// stream: N strangers (32 unless given) each send plain frames of a
//   message of S MiB (--size-mib, 19 unless given) that nobody consumes,
//   frame after frame as fast as the client takes them, for --seconds (20
//   unless given). Printed: what the client took (messages, MiB/s), its
//   peak resident growth, its growth at the end of the stream, once it has
//   read the strangers' last frames, and once they have left; the device's
//   transfers meanwhile.
// mix: N strangers (24 unless given) stream as in stream, each in turn
//   a plain frame of a 256 KiB message, one of a 1 MiB message and an LZ4
//   frame of an S MiB message (1 unless given) that packs to about half.
//   Printed
//   as for stream, and the growth 20 and 60 s after the strangers left,
//   with where the client's resident memory is before and then (main
//   allocator pool, other pools, thread stacks, other anonymous, files).
// reports, churn, pending: a stranger that connects in floods the client's
//   main thread with device reports (N of distinct addresses, 50,000 and
//   100,000 unless given; or N of 1000 devices, 100,000 unless given) or
//   with pending answers to the user's one use request of its device
//   (300,000 unless given); see ReportFlood.cpp.
// texts: for each kind of message whose payload the client keeps or passes
//   on, a stranger that connects in sends N of them nobody asked for (2
//   unless given), each 4 MiB of control bytes in an LZ4 frame of about
//   16 KB; see ReportFlood.cpp.
// devices: N strangers (16 and 64 unless given) connect in, each with every
//   text of its hub information full, and report 1024 devices with every
//   text full, all at once; see ReportFlood.cpp.
// rereports, rereports-mix: N strangers (16, 64 and 256 unless given)
//   connect in, each with one device, and report it again and again,
//   --rate R times a second each (20 unless given; 0: as fast as the client
//   takes them), for --seconds (20 unless given); in rereports-mix a
//   message box of either kind and a configuration change come between the
//   reports. Printed: the user's answer times during the flood and for 10 s
//   after it, and the client's main-thread CPU per message; see
//   ReportFlood.cpp.
//
// regain-small: N strangers (16 unless given) each send plain frames of
//   1 MiB: the header with the first body byte, 2 s later all of the body
//   but its last 4 bytes, then one byte every 8 s, the next frame at once
//   when one is whole. They start one after the other, as the drips do.
//
// regain-large: 4 strangers, the same way, with messages of 50, 50, 44 and
//   10 MiB.
//
// pace-queue: N strangers (40 unless given) each send plain frames of
//   19 MiB, one after another: the header and 8 MiB of the body at once,
//   the rest in 64 KiB chunks at 1.1 times the pace that keeps a place
//   (a tenth of the frame a second, at least 1 MiB/s), never more queued
//   than the client takes. All start at once.
//
// come-back: N strangers (12 and 40 unless given) each send plain frames of
//   19 MiB as in pace-queue, but each on a connection of its own: once a
//   frame is out, the stranger ends that connection and connects in again
//   (with a serial of its own each time) for the next. W has had room
//   before they come (one 20 MiB message, taken in), and sends a 20 MiB
//   message every 15 s once they are in place (each has sent a frame
//   whole).
//
// stop-all, auto-use: N strangers (40 unless given) queue 19 MiB frames as
//   in pace-queue, and each reports one free device as it logs in and
//   answers no request to use it or stop using it. W has had room before
//   they come, and sends a 20 MiB message every 15 s once they are in
//   place; 25 s in, the user runs STOP USING ALL (W's device load stops
//   first: the command frees that device too) or AUTO USE ALL (the rule
//   sends each stranger a use request). Printed as for come-back, with the
//   command's reply.
//
// In the stranger modes the hub (W) sends a ServerPing every 100 ms for
// the whole run, and then a 20 MiB message followed at once by a
// ServerPing: in withhold, trickle and the drip modes once every stranger
// has announced a frame, plus 1 s; in the regain modes once every stranger
// has sent a frame but its last bytes, plus 1 s, and twice more, each once
// the one before was taken in, 5 s have passed and every stranger has done
// so again (on its next frame, or on a new connection when the client
// closed it), plus 1 s; in pace-queue once every stranger has sent a frame
// whole (each has had its turn), plus 1 s. Printed: W's pings (count, p50,
// p99, worst, unanswered; each from its queueing to the arrival of its
// answer), each 20 MiB message's delay (from its queueing to the answer to
// the ping behind it: the client has read it and passed it on), the
// device's transfers and slowest, the client's peak resident growth, and
// what the strangers did. Runs as root inside the black-box sandbox:
//
//   tests/blackbox/runner build/bench/zvflood [--mode flood|withhold|trickle|drip-small|drip-large|
//                                                     regain-small|regain-large|pace-queue|come-back|
//                                                     stop-all|auto-use|
//                                                     stream|mix|reports|churn|pending|devices|answers|texts|
//                                                     rereports|rereports-mix
//                                              [--servers|--strangers N]... [--tick-ms MS] [--size-mib S]
//                                              [--rate R]]...
//                                             [--seconds S] [--client PATH]...
//
// Defaults: flood with 16 and 64 servers; withhold with 32 and 64
// strangers; trickle with 10; --seconds 60 (counted from the strangers'
// start in withhold and trickle, from the last one's start in the drip
// modes, and from W's first 20 MiB message in the regain modes and
// pace-queue, which need about 90 for the third message: a regaining frame
// takes 34 s); the zvclient built with it. --client names a zvclient
// program (an older build, say); given more than once, the programs take
// turns for each mode and N.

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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/PingProbe.h"
#include "bench/ProcessStats.h"
#include "bench/ReportFlood.h"
#include "bench/Sandbox.h"
#include "bench/StrangerServer.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ChildProcess.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/FloodFrames.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/LoopbackModel.h"
#include "tests/testserver/TestServer.h"

namespace {

using namespace std::chrono_literals;
using fakekernel::KernelPort;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSourceEp = 6; // the loopback device's bulk IN source (0x86)
constexpr uint32_t kFrameLimit = 52428800;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint8_t kUnusedType = 2; // no consumer: the protocol handler drops it
const char kDir[] = "/tmp/zvflood";
constexpr uint16_t kReversePort = 7573;

enum class Mode
{
    Flood,
    Withhold,
    Trickle,
    DripSmall,
    DripLarge,
    Stream,
    Reports,
    Churn,
    Pending,
    Devices,
    RegainSmall,
    RegainLarge,
    PaceQueue,
    Answers,
    Texts,
    Mix,
    ComeBack,
    StopAll,
    AutoUse,
    ReReports,
    ReReportsMix,
};

const char* modeName(Mode mode)
{
    switch (mode)
    {
    case Mode::Flood:
        return "flood";
    case Mode::Withhold:
        return "withhold";
    case Mode::Trickle:
        return "trickle";
    case Mode::DripSmall:
        return "drip-small";
    case Mode::DripLarge:
        return "drip-large";
    case Mode::Stream:
        return "stream";
    case Mode::Reports:
        return "reports";
    case Mode::Churn:
        return "churn";
    case Mode::Pending:
        return "pending";
    case Mode::Devices:
        return "devices";
    case Mode::RegainSmall:
        return "regain-small";
    case Mode::RegainLarge:
        return "regain-large";
    case Mode::PaceQueue:
        return "pace-queue";
    case Mode::Answers:
        return "answers";
    case Mode::Texts:
        return "texts";
    case Mode::Mix:
        return "mix";
    case Mode::ComeBack:
        return "come-back";
    case Mode::StopAll:
        return "stop-all";
    case Mode::AutoUse:
        return "auto-use";
    case Mode::ReReports:
        return "rereports";
    case Mode::ReReportsMix:
        return "rereports-mix";
    }
    return "?";
}

bool dripping(Mode mode) { return mode == Mode::DripSmall || mode == Mode::DripLarge; }
bool regaining(Mode mode) { return mode == Mode::RegainSmall || mode == Mode::RegainLarge; }
// The user runs a command beside strangers that keep pace.
bool commanding(Mode mode) { return mode == Mode::StopAll || mode == Mode::AutoUse; }
// Strangers that send frames at the pace (and are in place once each has
// sent one whole).
bool keepingPace(Mode mode) { return mode == Mode::PaceQueue || mode == Mode::ComeBack || commanding(mode); }
// Strangers that take the shared room and keep it, or come back for it.
bool takingRoom(Mode mode) { return regaining(mode) || keepingPace(mode); }
// W has had room before the strangers come, and sends a message every 15 s.
bool everyFifteen(Mode mode) { return mode == Mode::ComeBack || commanding(mode); }

struct Case
{
    Mode mode = Mode::Flood;
    std::vector<size_t> counts;
    std::chrono::milliseconds tick{0}; // drip modes: 0 for the mode's own
    uint32_t sizeMiB = 0;              // stream: the messages' size (19), mix: the LZ4 message's (1)
    unsigned rate = 20;                // rereports: messages a second of each stranger (0: at full speed)
};

// A message of the frame limit whose payload repeats a 4 KiB block.
zvts::Bytes limitMessage()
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
    return message;
}

// The limit message as one LZ4 frame (about 205 KB).
zvts::Bytes floodFrame() { return zvts::encodeFrame(limitMessage(), zvts::Compression::On); }

size_t countOf(zvts::TestServer& server, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : server.log().messages())
        n += entry.message.type == type;
    return n;
}

std::string loadAverage()
{
    std::string text = zvtest::readFile("/proc/loadavg");
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return third == std::string::npos ? text : text.substr(0, third);
}

// Bulk IN of 64 KiB, 8 in flight, until stopped: counts the transfers and
// notes the slowest. A transfer not answered within a minute ends it.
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
    // The slowest answered transfer, or the oldest one still waiting when
    // that has waited longer.
    uint64_t slowestUs() const
    {
        const int64_t waiting = oldestSentNs_.load();
        const uint64_t waited =
            waiting == 0 ? 0 : static_cast<uint64_t>((Clock::now().time_since_epoch().count() - waiting) / 1000);
        return std::max(slowestUs_.load(), waited);
    }
    bool failed() const { return failed_.load(); }

private:
    void run()
    {
        struct InFlight
        {
            uint32_t seqnum;
            Clock::time_point sent;
        };
        std::vector<InFlight> queue;
        fakekernel::Submit request;
        request.direction = 1;
        request.ep = kSourceEp;
        request.length = 65536;
        while (!stop_)
        {
            while (queue.size() < 8)
                queue.push_back({port_->submit(request), Clock::now()});
            oldestSentNs_ = queue.front().sent.time_since_epoch().count();
            fakekernel::Reply reply;
            bool answered = false;
            while (!stop_ && !answered && Clock::now() - queue.front().sent < 60s)
                answered = port_->takeReply(queue.front().seqnum, &reply, 200ms);
            if (!answered)
            {
                failed_ = !stop_;
                return;
            }
            if (reply.status != 0 || reply.data.size() != request.length)
            {
                failed_ = true;
                return;
            }
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - queue.front().sent).count();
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
    std::atomic<int64_t> oldestSentNs_{0};
};

// The client under test with the device hub W in its manual list and W's
// loopback device in use through the fake kernel.
struct Rig
{
    zvts::DeviceHub hub;
    std::string qualified;
    fakekernel::FakeVhci vhci;
    zvtest::ChildProcess client;
    std::string log = std::string(kDir) + "/client.log";
    std::shared_ptr<KernelPort> port;

    static zvts::DeviceHubOptions hubOptions()
    {
        zvts::DeviceHubOptions options;
        options.server.keepMessages = false;
        return options;
    }
    static fakekernel::VhciOptions vhciOptions()
    {
        fakekernel::VhciOptions options;
        options.clientPid = -1;
        return options;
    }

    Rig() : hub(hubOptions()), vhci(vhciOptions())
    {
        zvts::HubDevice device;
        device.model = std::make_shared<zvts::LoopbackModel>(2);
        device.product = zvts::LoopbackModel::kProduct;
        qualified = "testhub." + std::to_string(hub.addDevice(device));
    }

    ~Rig() { stopClient(); }

    // Starts the client with the hub and `moreHubs` in its manual list and
    // these [General] lines.
    bool startClient(const std::string& binary, const std::string& general, const std::string& moreHubs)
    {
        std::string error;
        if (!vhci.start(&error))
        {
            std::fprintf(stderr, "fake vhci_hcd: %s\n", error.c_str());
            return false;
        }
        mkdir(kDir, 0755);
        const std::string config = std::string(kDir) + "/zvclient.ini";
        unlink(log.c_str());
        std::ofstream(config) << "[General]\nAutoFind=0\nSSLReverseLookup=0\n"
                              << general << "[Settings]\nManualHubs=127.0.0.1:" << hub.port() << moreHubs << "\n";
        if (!client.start({binary, "-c", config, "-l", log}))
        {
            std::fprintf(stderr, "cannot start %s\n", binary.c_str());
            return false;
        }
        vhci.setClientPid(client.pid());
        return true;
    }

    // The device listed, in use, in the fake kernel and enumerated: what
    // failed, or "".
    std::string useDevice()
    {
        if (!zvtest::waitUntil([&] { return controlRequest("LIST").find("(" + qualified + ")") != std::string::npos; },
                               60s))
            return "the client does not list the device";
        if (controlRequest("USE," + qualified) != "OK")
            return "USE failed";
        port = vhci.waitForAttach(20s);
        fakekernel::DeviceInfo info;
        if (!port || !port->enumerate(&info, 20s))
            return "the device did not reach the kernel";
        return "";
    }

    bool fail(const std::string& what)
    {
        std::fprintf(stderr, "%s\n%s\n", what.c_str(), zvtest::readFile(log).c_str());
        stopClient();
        return false;
    }

    void stopClient()
    {
        if (client.running())
        {
            client.signal(SIGTERM);
            if (!client.wait(15s))
                std::printf("    (the client did not end within 15 s of SIGTERM)\n");
        }
        vhci.stop();
    }
};

bool runFlood(const std::string& binary, size_t servers, const zvts::Bytes& frame)
{
    Rig rig;
    std::vector<std::unique_ptr<zvts::TestServer>> floods;
    std::string hubs;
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
    if (!rig.startClient(binary, "ReverseLookup=0\n", hubs))
        return false;

    // Every server connected and acknowledged, the device in use and moving.
    if (!zvtest::waitUntil(
            [&] {
                return std::all_of(floods.begin(), floods.end(),
                                   [](const auto& s) { return countOf(*s, zvts::kHubInfoAck) > 0; });
            },
            60s))
        return rig.fail("not every server was connected");
    const std::string notInUse = rig.useDevice();
    if (!notInUse.empty())
        return rig.fail(notInUse);
    DeviceLoad load(rig.port);
    load.start();
    std::this_thread::sleep_for(1s); // let its buffers reach their size

    const pid_t pid = rig.client.pid();
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    const uint64_t before = ProcessStats::of(pid).rssKiB;
    load.mark();
    const auto began = Clock::now();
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
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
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
    return all && !load.failed();
}

// The reverse listener's port, from the client's log.
uint16_t reversePort(const std::string& log)
{
    static const std::regex line("ReverseLookupService listening on port ([0-9]+)");
    uint16_t port = 0;
    zvtest::waitUntil(
        [&] {
            std::smatch match;
            const std::string text = zvtest::readFile(log);
            if (!std::regex_search(text, match, line))
                return false;
            port = static_cast<uint16_t>(std::atoi(match[1].str().c_str()));
            return true;
        },
        30s);
    return port;
}

// What the strangers send: the large header, the trickled frame, the
// dripped frames (one stranger each, in the order they start) and the
// drip's tick, and the frames of the regain and pace-queue strangers (one
// each).
struct StrangerFrames
{
    zvts::Bytes largeHeader;
    std::shared_ptr<const zvts::Bytes> trickle;
    std::vector<std::shared_ptr<const zvts::Bytes>> drips;
    std::chrono::milliseconds dripTick{0};
    std::vector<std::shared_ptr<const zvts::Bytes>> takers;
};

// A plain frame of a message of `size` bytes that nobody consumes, zeros
// after its header.
std::shared_ptr<const zvts::Bytes> plainFrame(uint32_t size)
{
    zvts::Bytes frame = zvts::frameHeader(0, size);
    frame.resize(zvts::kFrameHeaderSize + size);
    frame[zvts::kFrameHeaderSize] = kUnusedType;
    const uint32_t payloadLength = size - 33;
    std::memcpy(&frame[zvts::kFrameHeaderSize + 29], &payloadLength, 4);
    return std::make_shared<const zvts::Bytes>(std::move(frame));
}

// The mix: plain frames of a 256 KiB and of a 1 MiB message, and an LZ4
// frame of a message of `sizeMiB` MiB that packs to about half (4 KiB
// blocks of noise and of zeros in turn), one after the other, each
// stranger starting at another of the three.
std::vector<std::shared_ptr<const zvts::Bytes>> mixFrames(uint32_t sizeMiB)
{
    zvts::Bytes payload(sizeMiB * kMiB - zvts::kMessageHeaderSize);
    uint32_t x = 7;
    for (size_t at = 0; at < payload.size(); ++at)
    {
        x = x * 1103515245u + 12345u;
        payload[at] = (at / 4096) % 2 ? 0 : static_cast<uint8_t>(x >> 24);
    }
    const std::shared_ptr<const zvts::Bytes> kinds[] = {
        plainFrame(256 * 1024), plainFrame(kMiB),
        std::make_shared<const zvts::Bytes>(
            zvts::encodeFrame(zvts::makeMessage(kUnusedType, payload), zvts::Compression::On))};
    std::vector<std::shared_ptr<const zvts::Bytes>> frames;
    for (size_t first = 0; first < 3; ++first)
    {
        auto all = std::make_shared<zvts::Bytes>();
        for (size_t k = 0; k < 3; ++k)
            all->insert(all->end(), kinds[(first + k) % 3]->begin(), kinds[(first + k) % 3]->end());
        frames.push_back(all);
    }
    return frames;
}

StrangerFrames dripFrames(Mode mode, std::chrono::milliseconds tick)
{
    StrangerFrames frames;
    if (mode == Mode::DripSmall)
    {
        for (int i = 0; i < 15; ++i)
            frames.drips.push_back(plainFrame(kMiB));
        for (uint32_t size = 512 * 1024; size >= 64; size /= 2)
            frames.drips.push_back(plainFrame(size));
        frames.dripTick = tick.count() ? tick : 500ms;
    }
    else
    {
        // The block is never finished: its bytes do not matter.
        zvts::Bytes lz4 = zvts::frameHeader(kFrameLimit, kFrameLimit);
        lz4.resize(zvts::kFrameHeaderSize + kFrameLimit);
        frames.drips.push_back(std::make_shared<const zvts::Bytes>(std::move(lz4)));
        frames.drips.push_back(plainFrame(22 * kMiB));
        frames.dripTick = tick.count() ? tick : 900ms;
    }
    return frames;
}

// The regain and pace-queue strangers' frames, `count` of them (regain-large:
// its own four).
std::vector<std::shared_ptr<const zvts::Bytes>> takerFrames(Mode mode, size_t count)
{
    std::vector<std::shared_ptr<const zvts::Bytes>> frames;
    if (mode == Mode::RegainLarge)
    {
        const std::shared_ptr<const zvts::Bytes> fifty = plainFrame(50 * kMiB);
        frames = {fifty, fifty, plainFrame(44 * kMiB), plainFrame(10 * kMiB)};
    }
    else
        frames.assign(count, plainFrame(mode == Mode::RegainSmall ? kMiB : 19 * kMiB));
    return frames;
}

std::vector<std::unique_ptr<StrangerServer>> makeStrangers(Mode mode, size_t count, uint16_t listenerPort,
                                                           const StrangerFrames& frames)
{
    const zvts::Bytes small = zvts::frameHeader(0, kMiB);
    std::vector<std::unique_ptr<StrangerServer>> strangers;
    for (size_t i = 0; i < count; ++i)
    {
        StrangerServer::Options options;
        options.index = static_cast<int>(i);
        // Addresses of their own: a reverse connection is known by its peer
        // address until its login.
        options.sourceAddress = "127.0.1." + std::to_string(1 + i % 250);
        options.listenerPort = listenerPort;
        if (dripping(mode))
        {
            options.behaviour = StrangerServer::Behaviour::Drip;
            options.frame = frames.drips[i];
            options.tick = frames.dripTick;
        }
        else if (regaining(mode))
        {
            options.behaviour = StrangerServer::Behaviour::Regain;
            options.frame = frames.takers[i];
            options.firstWait = 2000ms;
            options.keptBack = 4;
            options.tick = 8s;
        }
        else if (keepingPace(mode))
        {
            options.behaviour =
                mode == Mode::ComeBack ? StrangerServer::Behaviour::ComeBack : StrangerServer::Behaviour::KeepPace;
            options.reportsDevice = commanding(mode);
            options.frame = frames.takers[i];
            options.atOnce = 8 * kMiB;
            options.chunk = 65536;
            // 1.1 times the pace that keeps the place.
            const double body = static_cast<double>(options.frame->size() - zvts::kFrameHeaderSize);
            const double pace = 1.1 * std::max(body / 10, double{kMiB});
            options.tick = std::chrono::microseconds(static_cast<long long>(1e6 * options.chunk / pace));
        }
        else if (mode == Mode::Withhold)
        {
            options.behaviour = StrangerServer::Behaviour::Withhold;
            const bool large = i % 2 == 0;
            options.header = large ? frames.largeHeader : small;
            options.announceDelay = large ? 0ms : 1500ms;
        }
        else
        {
            options.behaviour = StrangerServer::Behaviour::Trickle;
            options.frame = frames.trickle;
            options.chunk = 65536;
            // The body over 8 s.
            options.tick = std::chrono::microseconds(8000000ll * static_cast<long long>(options.chunk) /
                                                     static_cast<long long>(frames.trickle->size()));
        }
        strangers.push_back(std::make_unique<StrangerServer>(options));
    }
    return strangers;
}

std::string secondsText(double s)
{
    char text[32];
    if (s < 1)
        std::snprintf(text, sizeof text, "%.1f ms", s * 1000);
    else
        std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

bool runStrangers(const std::string& binary, Mode mode, size_t count, std::chrono::seconds duration,
                  const StrangerFrames& frames, const zvts::Bytes& timedFrame)
{
    const std::string loadBefore = loadAverage();
    // Declared before the rig: the hub's sessions call it until they end.
    PingProbe probe(100ms);
    Rig rig;
    rig.hub.server().setHandler(zvts::kServerPingAck,
                                [&probe](zvts::Session&, const zvts::Message&) { probe.ackArrived(); });
    // A port of our choosing: the sandbox's network is the benchmark's own
    // (the client reads 0 as no port at all).
    if (!rig.startClient(binary, "ReverseLookup=1\nReverseLookupPort=" + std::to_string(kReversePort) + "\n", ""))
        return false;
    if (reversePort(rig.log) != kReversePort)
        return rig.fail("the client's reverse listener did not start");
    const uint16_t listener = kReversePort;
    const std::string notInUse = rig.useDevice();
    if (!notInUse.empty())
        return rig.fail(notInUse);
    std::shared_ptr<zvts::Session> w = rig.hub.server().session(0);
    if (!w)
        return rig.fail("no session of W");
    DeviceLoad load(rig.port);
    load.start();
    probe.start(w);
    std::this_thread::sleep_for(1s); // let the device's buffers reach their size

    // W has had room before the strangers come: a message of its own.
    bool hadRoom = false;
    if (everyFifteen(mode))
    {
        probe.sendTimed(timedFrame);
        hadRoom = probe.waitTimedIn(Clock::now() + 60s);
    }

    const pid_t pid = rig.client.pid();
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    const uint64_t before = ProcessStats::of(pid).rssKiB;
    load.mark();
    auto strangers = makeStrangers(mode, count, listener, frames);
    Clock::time_point began = Clock::now();
    for (auto& stranger : strangers)
    {
        stranger->start();
        // Dripping and regaining strangers take their places one after the
        // other, the largest first, so that they fill the room (a client
        // whose room they hold may not even log the next one in: it gets
        // 3 s).
        if (dripping(mode) || regaining(mode))
            zvtest::waitUntil([&] { return stranger->counts().announced > 0; }, 3s);
        if (mode == Mode::DripLarge)
            std::this_thread::sleep_for(300ms);
    }
    // The drips' run counts from the last one's start.
    const double startSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (dripping(mode))
        began = Clock::now();

    // Every stranger has announced a frame (the dripping ones had their
    // time above); every regaining one has sent a frame but its last bytes;
    // every pace keeper has had a turn (sent a frame whole).
    auto inPlaceNow = [mode](const StrangerServer::Counts& c) {
        return regaining(mode) ? c.filled > 0 : keepingPace(mode) ? c.framesDone > 0 : c.announced > 0;
    };
    const bool inPlace = zvtest::waitUntil(
        [&] {
            return std::all_of(strangers.begin(), strangers.end(),
                               [&](const auto& s) { return inPlaceNow(s->counts()); });
        },
        dripping(mode)      ? 0s
        : regaining(mode)   ? 120s
        : keepingPace(mode) ? 240s
                            : std::min<std::chrono::milliseconds>(duration, 30s));
    const double inPlaceSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(1s);
    // The regain and pace-queue runs count from W's first message: how long
    // the strangers take to be in place depends on the client.
    const Clock::time_point runFrom = takingRoom(mode) ? Clock::now() : began;
    // Regaining strangers take the room again, on their next frame or,
    // when closed, on a connection of their own: two more messages, each
    // once the one before was taken in, 5 s have passed and every stranger
    // has again sent a frame but its last bytes (plus 1 s), or 5 s before
    // the run's end.
    // Strangers that come back, or beside the user's command: a message
    // every 15 s for the run (the command 25 s in).
    const size_t rounds = regaining(mode) ? 3 : everyFifteen(mode) ? static_cast<size_t>(duration / 15s) : 1;
    std::vector<double> timedAt;
    std::vector<uint64_t> filledBefore;
    std::string command, reply;
    double commandAt = 0, commandSeconds = 0;
    uint64_t transfersBefore = 0, slowestBefore = 0; // stop-all: the device's, up to the command
    for (size_t round = 0; round < rounds; ++round)
    {
        const Clock::time_point last = runFrom + duration - 5s;
        if (commanding(mode) && command.empty() && runFrom + round * 15s > runFrom + 25s)
        {
            std::this_thread::sleep_until(runFrom + 25s);
            command = mode == Mode::StopAll ? "STOP USING ALL" : "AUTO USE ALL";
            if (mode == Mode::StopAll)
            {
                transfersBefore = load.done();
                slowestBefore = load.slowestUs();
                load.stop();
            }
            commandAt = std::chrono::duration<double>(Clock::now() - began).count();
            const Clock::time_point asked = Clock::now();
            reply = controlRequest(command);
            commandSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
        }
        if (round > 0 && everyFifteen(mode))
        {
            std::this_thread::sleep_until(runFrom + round * 15s);
            if (Clock::now() >= last)
                break;
        }
        else if (round > 0)
        {
            if (!probe.waitTimedIn(last))
                break;
            std::this_thread::sleep_for(5s);
            const bool regained = zvtest::waitUntil(
                [&] {
                    for (size_t i = 0; i < strangers.size(); ++i)
                        if (strangers[i]->counts().filled <= filledBefore[i])
                            return false;
                    return true;
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(last - Clock::now()));
            if (regained)
                std::this_thread::sleep_for(1s);
            if (Clock::now() >= last)
                break;
        }
        filledBefore.clear();
        for (auto& stranger : strangers)
            filledBefore.push_back(stranger->counts().filled);
        timedAt.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        probe.sendTimed(timedFrame);
    }

    while (Clock::now() < runFrom + duration)
        std::this_thread::sleep_for(100ms);
    probe.stop();
    probe.waitAllAnswered(5s);
    const PingProbe::Figures f = probe.figures();
    const uint64_t peak = ProcessStats::of(pid).peakRssKiB;
    const bool stoppedEarly = mode == Mode::StopAll && !command.empty();
    const uint64_t transfers = stoppedEarly ? transfersBefore : load.done();
    const uint64_t slowest = stoppedEarly ? slowestBefore : load.slowestUs();
    const bool loadFailed = load.failed();
    const zvts::Session::State wState = w->state();
    for (auto& stranger : strangers)
        stranger->stop();
    load.stop();
    StrangerServer::Counts total;
    std::vector<double> held;
    for (auto& stranger : strangers)
    {
        const StrangerServer::Counts c = stranger->counts();
        total.connections += c.connections;
        total.loggedIn += c.loggedIn;
        total.announced += c.announced;
        total.framesDone += c.framesDone;
        total.filled += c.filled;
        total.closedByClient += c.closedByClient;
        held.insert(held.end(), c.heldSeconds.begin(), c.heldSeconds.end());
    }
    std::sort(held.begin(), held.end());

    std::printf("  %s, %zu strangers, %lld s (load average %s before, %s after):\n", modeName(mode), count,
                static_cast<long long>(duration.count()), loadBefore.c_str(), loadAverage().c_str());
    if (dripping(mode))
        std::printf("    (the strangers started one after the other over %.1f s; the run counts from the last)\n",
                    startSeconds);
    std::printf("    W's pings: %zu sent, %zu answered, p50 %s, p99 %s, worst %s; unanswered %zu%s\n", f.sent,
                f.answered, secondsText(f.p50).c_str(), secondsText(f.p99).c_str(), secondsText(f.worst).c_str(),
                f.sent - f.answered,
                f.sent > f.answered ? (" (the oldest waited " + secondsText(f.oldestUnanswered) + ")").c_str() : "");
    std::printf("    W's pings not behind the 20 MiB message: %zu answered, p50 %s, p99 %s, worst %s\n",
                f.apartAnswered, secondsText(f.apartP50).c_str(), secondsText(f.apartP99).c_str(),
                secondsText(f.apartWorst).c_str());
    if (takingRoom(mode))
    {
        std::printf("    strangers %s after %.1f s (each had sent %s)\n", inPlace ? "in place" : "NOT all in place",
                    inPlaceSeconds, regaining(mode) ? "a frame but its last bytes" : "a frame whole");
        // (In come-back, the first was W's room before the strangers came.)
        const size_t first = everyFifteen(mode) ? 1 : 0;
        if (!command.empty())
            std::printf("    the user's %s (sent %.1f s in): \"%s\" after %s\n", command.c_str(), commandAt,
                        reply.c_str(), secondsText(commandSeconds).c_str());
        if (first)
            std::printf("    W's 20 MiB message before the strangers came: %s %s\n",
                        hadRoom ? "taken in after" : "not in after", secondsText(f.timed[0].seconds).c_str());
        for (size_t k = first; k < f.timed.size(); ++k)
            std::printf("    W's 20 MiB message %zu (sent %.1f s in): %s %s\n", k + 1 - first, timedAt[k - first],
                        f.timed[k].in ? "taken in after" : "not in after", secondsText(f.timed[k].seconds).c_str());
        if (f.timed.size() - first < rounds)
            std::printf("    (%zu of %zu 20 MiB messages sent: %s)\n", f.timed.size() - first, rounds,
                        f.timed.back().in ? "the run ended first" : "the last one was not taken in");
    }
    else
        std::printf("    W's 20 MiB message (sent %.1f s in, strangers %s after %.1f s): %s %s\n", timedAt.front(),
                    inPlace ? "in place" : "NOT all in place", inPlaceSeconds,
                    f.timedIn ? "taken in after" : "not in after", secondsText(f.timedSeconds).c_str());
    std::printf("    device: %llu transfers of 64 KiB, slowest %s%s%s\n", static_cast<unsigned long long>(transfers),
                secondsText(static_cast<double>(slowest) / 1e6).c_str(), loadFailed ? " (a transfer failed)" : "",
                stoppedEarly ? " (until STOP USING ALL)" : "");
    std::printf("    client: peak resident growth %.1f MiB (%llu -> %llu KiB)%s\n",
                (static_cast<double>(peak) - static_cast<double>(before)) / 1024,
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
                wState.peerClosed ? "; W's connection was closed" : "");
    std::printf("    strangers: %llu connections, %llu logged in, %llu frames announced",
                static_cast<unsigned long long>(total.connections), static_cast<unsigned long long>(total.loggedIn),
                static_cast<unsigned long long>(total.announced));
    if (regaining(mode))
        std::printf(", %llu sent but their last bytes", static_cast<unsigned long long>(total.filled));
    if (mode == Mode::Trickle || dripping(mode) || takingRoom(mode))
        std::printf(", %llu sent whole", static_cast<unsigned long long>(total.framesDone));
    std::printf(", %llu closed by the client", static_cast<unsigned long long>(total.closedByClient));
    if (!held.empty())
        std::printf(" (withheld for %.1f / %.1f / %.1f s: least / median / most)", held.front(), held[held.size() / 2],
                    held.back());
    std::printf("\n");
    std::fflush(stdout);
    return !wState.peerClosed;
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024; }

double growthMiB(uint64_t kib, uint64_t before) { return (static_cast<double>(kib) - static_cast<double>(before)) / 1024; }

// The strangers take the frames in turn (stranger i sends frames[i % n]).
// With `lingering`, the client's growth is also read 20 and 60 s after
// they left, with where its resident memory then is.
bool runStream(const std::string& binary, size_t count, const std::vector<std::shared_ptr<const zvts::Bytes>>& frames,
               const std::string& what, std::chrono::seconds duration, bool lingering)
{
    const std::string loadBefore = loadAverage();
    Rig rig;
    if (!rig.startClient(binary, "ReverseLookup=1\nReverseLookupPort=" + std::to_string(kReversePort) + "\n", ""))
        return false;
    if (reversePort(rig.log) != kReversePort)
        return rig.fail("the client's reverse listener did not start");
    const std::string notInUse = rig.useDevice();
    if (!notInUse.empty())
        return rig.fail(notInUse);
    DeviceLoad load(rig.port);
    load.start();
    std::this_thread::sleep_for(1s); // let the device's buffers reach their size

    const pid_t pid = rig.client.pid();
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    const uint64_t before = ProcessStats::of(pid).rssKiB;
    const ResidentParts partsBefore = ResidentParts::of(pid);
    load.mark();
    std::vector<std::unique_ptr<StrangerServer>> strangers;
    for (size_t i = 0; i < count; ++i)
    {
        StrangerServer::Options options;
        options.behaviour = StrangerServer::Behaviour::Stream;
        options.index = static_cast<int>(i);
        options.sourceAddress = "127.0.1." + std::to_string(1 + i % 250);
        options.listenerPort = kReversePort;
        options.frame = frames[i % frames.size()];
        options.chunk = kMiB;
        strangers.push_back(std::make_unique<StrangerServer>(options));
    }
    auto takenOf = [&](size_t kind) {
        uint64_t bytes = 0;
        for (size_t i = kind; i < strangers.size(); i += frames.size())
            bytes += strangers[i]->counts().bytesTaken;
        return bytes;
    };
    for (auto& stranger : strangers)
        stranger->start();
    const Clock::time_point began = Clock::now();
    while (Clock::now() < began + duration)
        std::this_thread::sleep_for(100ms);
    std::vector<uint64_t> bytes;
    uint64_t allBytes = 0;
    for (size_t kind = 0; kind < frames.size(); ++kind)
    {
        bytes.push_back(takenOf(kind));
        allBytes += bytes.back();
    }
    const uint64_t atEnd = ProcessStats::of(pid).rssKiB;
    size_t loggedIn = 0;
    for (auto& stranger : strangers)
    {
        loggedIn += stranger->counts().loggedIn > 0;
        stranger->stopStreaming();
    }
    const bool read = zvtest::waitUntil(
        [&] { return std::all_of(strangers.begin(), strangers.end(), [](const auto& s) { return s->streamed(); }); },
        60s);
    std::this_thread::sleep_for(2s);
    const uint64_t afterRead = ProcessStats::of(pid).rssKiB;
    for (auto& stranger : strangers)
        stranger->stop();
    strangers.clear();
    const Clock::time_point left = Clock::now();
    std::this_thread::sleep_for(2s);
    const ProcessStats after = ProcessStats::of(pid);
    uint64_t after20 = 0, after60 = 0;
    ResidentParts parts;
    if (lingering)
    {
        std::this_thread::sleep_until(left + 20s);
        after20 = ProcessStats::of(pid).rssKiB;
        std::this_thread::sleep_until(left + 60s);
        after60 = ProcessStats::of(pid).rssKiB;
        parts = ResidentParts::of(pid);
    }
    const uint64_t transfers = load.done();
    const uint64_t slowest = load.slowestUs();
    const bool loadFailed = load.failed();
    load.stop();

    std::printf("  %s, %zu strangers, %lld s (load average %s before, %s after):\n", what.c_str(), count,
                static_cast<long long>(duration.count()), loadBefore.c_str(), loadAverage().c_str());
    std::printf("    taken: %zu strangers logged in, %.0f MiB/s in all;", loggedIn,
                static_cast<double>(allBytes) / kMiB / static_cast<double>(duration.count()));
    for (size_t kind = 0; kind < frames.size(); ++kind)
        std::printf(" %.0f messages of %zu bytes%s",
                    static_cast<double>(bytes[kind]) / static_cast<double>(frames[kind]->size()), frames[kind]->size(),
                    kind + 1 < frames.size() ? "," : "\n");
    std::printf("    client: resident %.1f MiB before; growth: peak %.1f MiB, at the end of the stream %.1f MiB, "
                "2 s after the last messages were read %.1f MiB%s, 2 s after the strangers left %.1f MiB\n",
                mib(before), growthMiB(after.peakRssKiB, before), growthMiB(atEnd, before),
                growthMiB(afterRead, before), read ? "" : " (NOT all read within 60 s)",
                growthMiB(after.rssKiB, before));
    if (lingering)
    {
        std::printf("    20 s after the strangers left %.1f MiB, 60 s after %.1f MiB\n", growthMiB(after20, before),
                    growthMiB(after60, before));
        std::printf("    resident before: %s\n    resident 60 s after: %s\n", partsBefore.text().c_str(),
                    parts.text().c_str());
    }
    std::printf("    device: %llu transfers of 64 KiB, slowest %s%s\n", static_cast<unsigned long long>(transfers),
                secondsText(static_cast<double>(slowest) / 1e6).c_str(), loadFailed ? " (a transfer failed)" : "");
    std::fflush(stdout);
    return read && !loadFailed;
}

// One run of the answers mode: `grants` floods unasked grants instead of
// pings, `reads` has the stranger read what it gets.
bool runAnswers(const std::string& binary, bool grants, bool reads, std::chrono::seconds duration)
{
    Rig rig;
    if (!rig.startClient(binary, "ReverseLookup=1\nReverseLookupPort=" + std::to_string(kReversePort) + "\n", ""))
        return false;
    if (reversePort(rig.log) != kReversePort)
        return rig.fail("the client's reverse listener did not start");
    const std::string notInUse = rig.useDevice();
    if (!notInUse.empty())
        return rig.fail(notInUse);
    DeviceLoad load(rig.port);
    load.start();

    zvts::ServerOptions options;
    options.listen = false;
    options.keepMessages = false;
    zvts::TestServer stranger(options);
    zvts::HubScript script;
    script.hubInfo.serverName = "Stranger";
    script.hubInfo.serverSerial = "STRANGER-1";
    script.hubInfo.hostname = "strangerhub";
    script.hubInfo.uuid[15] = 2;
    zvts::installHubScript(stranger, script);
    std::atomic<bool> loggedIn{false};
    std::atomic<uint64_t> answers{0};
    stranger.setHandler(zvts::kHubInfoAck, [&](zvts::Session&, const zvts::Message&) { loggedIn = true; });
    stranger.setHandler(grants ? zvts::kStopUsingDevice : zvts::kServerPingAck,
                        [&](zvts::Session&, const zvts::Message&) { ++answers; });
    const std::shared_ptr<zvts::Session> session = stranger.connectOut(kReversePort);
    if (!session || !zvtest::waitUntil([&] { return loggedIn.load(); }, 30s))
        return rig.fail("the stranger did not log in");
    if (!reads)
        session->pauseReading(true);
    const zvts::Bytes batch = zvts::floodBatch(!grants);

    const pid_t pid = rig.client.pid();
    const uint64_t before = ProcessStats::of(pid).rssKiB;
    uint64_t peak = before;
    load.mark();
    const auto began = Clock::now();
    const double marks[] = {3.5, 15, 30};
    std::string growth;
    size_t nextMark = 0;
    double closedAt = -1;
    uint64_t sentBytes = 0;
    while (Clock::now() - began < duration)
    {
        if (session->unsentBytes() < kMiB)
        {
            session->sendRaw(batch);
            sentBytes += batch.size();
        }
        peak = std::max(peak, ProcessStats::of(pid).rssKiB);
        const double at = std::chrono::duration<double>(Clock::now() - began).count();
        while (nextMark < std::size(marks) && at >= marks[nextMark])
        {
            char text[64];
            std::snprintf(text, sizeof text, "%s%.1f MiB at %.1f s", growth.empty() ? "" : ", ",
                          (static_cast<double>(peak) - static_cast<double>(before)) / 1024, marks[nextMark]);
            growth += text;
            ++nextMark;
        }
        // A stranger that reads nothing learns of the close from its writes.
        const zvts::Session::State state = session->state();
        if (state.peerClosed || !state.writeError.empty())
        {
            closedAt = at;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    const uint64_t transfers = load.done();
    const uint64_t slowest = load.slowestUs();
    const bool loadFailed = load.failed();
    load.stop();
    const unsigned long long sentMiB = sentBytes / kMiB;
    char end[80];
    std::snprintf(end, sizeof end, ", peak %.1f MiB at the end (%.1f s)",
                  (static_cast<double>(peak) - static_cast<double>(before)) / 1024,
                  std::chrono::duration<double>(Clock::now() - began).count());
    std::printf("  %s, %s: resident growth %s%s; %s; %llu MiB of frames queued by the stranger, %llu answers "
                "reached it; device: %llu transfers of 64 KiB, slowest %s%s\n",
                grants ? "unasked grants of one device" : "ServerPing", reads ? "read" : "nothing read",
                growth.empty() ? "-" : growth.c_str(), end,
                closedAt >= 0 ? ("closed by the client after " + secondsText(closedAt)).c_str()
                              : "still open at the end",
                sentMiB, static_cast<unsigned long long>(answers.load()), static_cast<unsigned long long>(transfers),
                secondsText(static_cast<double>(slowest) / 1e6).c_str(), loadFailed ? " (a transfer failed)" : "");
    std::fflush(stdout);
    return !loadFailed;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Case> cases;
    std::vector<std::string> binaries;
    long seconds = 60;
    bool secondsGiven = false;
    auto usage = [&] {
        std::fprintf(stderr,
                     "usage: tests/blackbox/runner %s [--mode flood|withhold|trickle|drip-small|drip-large|"
                     "regain-small|regain-large|pace-queue|come-back|stop-all|auto-use|stream|mix|reports|churn|"
                     "pending|devices|answers|texts|rereports|rereports-mix "
                     "[--servers|--strangers N]... "
                     "[--tick-ms MS] [--size-mib S] [--rate R]]... "
                     "[--seconds S] [--client PATH]...\n",
                     argv[0]);
        return 2;
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--mode" && i + 1 < argc)
        {
            const std::string name = argv[++i];
            Case c;
            if (name == "flood")
                c.mode = Mode::Flood;
            else if (name == "withhold")
                c.mode = Mode::Withhold;
            else if (name == "trickle")
                c.mode = Mode::Trickle;
            else if (name == "drip-small")
                c.mode = Mode::DripSmall;
            else if (name == "drip-large")
                c.mode = Mode::DripLarge;
            else if (name == "regain-small")
                c.mode = Mode::RegainSmall;
            else if (name == "regain-large")
                c.mode = Mode::RegainLarge;
            else if (name == "pace-queue")
                c.mode = Mode::PaceQueue;
            else if (name == "stream")
                c.mode = Mode::Stream;
            else if (name == "reports")
                c.mode = Mode::Reports;
            else if (name == "churn")
                c.mode = Mode::Churn;
            else if (name == "pending")
                c.mode = Mode::Pending;
            else if (name == "devices")
                c.mode = Mode::Devices;
            else if (name == "answers")
                c.mode = Mode::Answers;
            else if (name == "texts")
                c.mode = Mode::Texts;
            else if (name == "mix")
                c.mode = Mode::Mix;
            else if (name == "come-back")
                c.mode = Mode::ComeBack;
            else if (name == "stop-all")
                c.mode = Mode::StopAll;
            else if (name == "auto-use")
                c.mode = Mode::AutoUse;
            else if (name == "rereports")
                c.mode = Mode::ReReports;
            else if (name == "rereports-mix")
                c.mode = Mode::ReReportsMix;
            else
                return usage();
            cases.push_back(c);
        }
        else if ((arg == "--servers" || arg == "--strangers") && i + 1 < argc)
        {
            if (cases.empty())
                cases.push_back(Case{});
            cases.back().counts.push_back(static_cast<size_t>(std::atoi(argv[++i])));
        }
        else if (arg == "--tick-ms" && i + 1 < argc && !cases.empty())
            cases.back().tick = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (arg == "--rate" && i + 1 < argc && !cases.empty())
            cases.back().rate = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (arg == "--size-mib" && i + 1 < argc && !cases.empty())
            cases.back().sizeMiB = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
        {
            seconds = std::atol(argv[++i]);
            secondsGiven = true;
        }
        else if (arg == "--client" && i + 1 < argc)
            binaries.push_back(argv[++i]);
        else
            return usage();
    }
    if (cases.empty())
        cases.push_back(Case{});
    for (Case& c : cases)
    {
        if (c.mode == Mode::DripSmall)
            c.counts = {29}; // the fill itself
        else if (c.mode == Mode::DripLarge)
            c.counts = {2};
        else if (c.mode == Mode::RegainLarge)
            c.counts = {4}; // 50, 50, 44 and 10 MiB
        else if (c.counts.empty())
            c.counts = c.mode == Mode::Flood                                       ? std::vector<size_t>{16, 64}
                       : c.mode == Mode::Reports                                   ? std::vector<size_t>{50000, 100000}
                       : c.mode == Mode::Churn                                     ? std::vector<size_t>{100000}
                       : c.mode == Mode::Pending                                   ? std::vector<size_t>{300000}
                       : c.mode == Mode::Texts                                     ? std::vector<size_t>{2}
                       : c.mode == Mode::Devices                                   ? std::vector<size_t>{16, 64}
                       : c.mode == Mode::ReReports || c.mode == Mode::ReReportsMix ? std::vector<size_t>{16, 64, 256}
                       : c.mode == Mode::Withhold                                  ? std::vector<size_t>{32, 64}
                       : c.mode == Mode::Stream                                    ? std::vector<size_t>{32}
                       : c.mode == Mode::Mix                                       ? std::vector<size_t>{24}
                       : c.mode == Mode::ComeBack                                  ? std::vector<size_t>{12, 40}
                       : c.mode == Mode::RegainSmall                               ? std::vector<size_t>{16}
                       : c.mode == Mode::PaceQueue || commanding(c.mode)         ? std::vector<size_t>{40}
                                                                                   : std::vector<size_t>{10};
        if (c.sizeMiB == 0)
            c.sizeMiB = c.mode == Mode::Mix ? 1 : 19;
    }
    if (binaries.empty())
        binaries.push_back(ZV_BINARY_PATH);
    if (seconds < 5 || std::any_of(cases.begin(), cases.end(), [](const Case& c) {
            return c.sizeMiB == 0 || uint64_t{c.sizeMiB} * kMiB > kFrameLimit;
        }))
        return usage();
    if (geteuid() != 0 || !onPrivateSysfs())
    {
        std::fprintf(stderr, "zvflood runs as root in the black-box sandbox: tests/blackbox/runner %s\n", argv[0]);
        return 2;
    }
    bool ok = true;
    for (const Case& c : cases)
    {
        if (c.mode == Mode::Devices)
        {
            std::printf("zvflood devices: N strangers connect in, each reports 1024 devices with every text full, all "
                        "at once; beside them the user asks VERSION every 20 ms and uses W's device and stops using "
                        "it, again and again; then LIST, GET CLIENT STATE, DEVICE INFO, VERSION and USE one at a "
                        "time\n");
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                    ok = runDevicesFlood(binary, n, 1024, std::chrono::seconds(seconds)) && ok;
            continue;
        }
        if (c.mode == Mode::ReReports || c.mode == Mode::ReReportsMix)
        {
            std::printf(
                "zvflood %s: N strangers connect in, each with one device, and report it again and again (%s)%s "
                "for %ld s; beside them the user asks VERSION every 20 ms and uses W's device and stops using "
                "it, again and again, during the flood and for 10 s after it\n",
                modeName(c.mode),
                c.rate ? (std::to_string(c.rate) + " messages a second each").c_str()
                       : "as fast as the client takes them",
                c.mode == Mode::ReReportsMix
                    ? ", with 4096-byte message boxes of either kind and configuration changes between"
                    : "",
                secondsGiven ? seconds : 20L);
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                    ok = runReReportFlood(binary, n, c.rate, c.mode == Mode::ReReportsMix,
                                          std::chrono::seconds(secondsGiven ? seconds : 20)) &&
                         ok;
            continue;
        }
        if (c.mode == Mode::Reports || c.mode == Mode::Churn || c.mode == Mode::Pending)
        {
            std::printf("zvflood %s: a stranger connects in and %s; beside it the user asks VERSION every 20 ms and "
                        "uses W's device and stops using it, again and again\n",
                        modeName(c.mode),
                        c.mode == Mode::Reports  ? "reports N devices of distinct addresses, all at once"
                        : c.mode == Mode::Churn ? "sends N reports of 1000 devices, all at once"
                                                : "answers the user's use request of its device with N pending answers");
            const std::chrono::seconds limit(seconds);
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                    ok = (c.mode == Mode::Pending ? runPendingFlood(binary, n, limit)
                                                  : runReportFlood(binary, n, c.mode == Mode::Churn ? 1000 : n, limit)) &&
                         ok;
            continue;
        }
        if (c.mode == Mode::Texts)
        {
            std::printf("zvflood texts: for each kind of message whose payload the client keeps or passes on, a "
                        "stranger connects in and sends N of them nobody asked for, each 4 MiB of control bytes in "
                        "an LZ4 frame; beside it the user asks VERSION every 20 ms and uses W's device and stops "
                        "using it, again and again\n");
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                    ok = runTextFlood(binary, n, std::chrono::seconds(seconds)) && ok;
            continue;
        }
        if (c.mode == Mode::Flood)
        {
            const zvts::Bytes frame = floodFrame();
            std::printf("zvflood: N servers each send one LZ4 frame of %zu bytes decompressing to %u bytes, all at "
                        "once\n",
                        frame.size(), kFrameLimit);
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                {
                    std::printf("client %s\n", binary.c_str());
                    ok = runFlood(binary, n, frame) && ok;
                }
            continue;
        }
        if (c.mode == Mode::Answers)
        {
            std::printf("zvflood answers: a stranger connects in and sends what the client answers as fast as the "
                        "client takes it in, for up to %ld s\n",
                        seconds);
            for (const std::string& binary : binaries)
            {
                std::printf("client %s\n", binary.c_str());
                ok = runAnswers(binary, false, false, std::chrono::seconds(seconds)) && ok;
                ok = runAnswers(binary, true, false, std::chrono::seconds(seconds)) && ok;
                ok = runAnswers(binary, false, true, std::chrono::seconds(seconds)) && ok;
            }
            continue;
        }
        if (c.mode == Mode::Stream || c.mode == Mode::Mix)
        {
            std::vector<std::shared_ptr<const zvts::Bytes>> frames;
            if (c.mode == Mode::Stream)
            {
                frames.push_back(plainFrame(c.sizeMiB * kMiB));
                std::printf("zvflood stream: N strangers connect in and send plain frames of a %u MiB message of a "
                            "type the client drops, as fast as the client takes them\n",
                            c.sizeMiB);
            }
            else
            {
                frames = mixFrames(c.sizeMiB);
                std::printf("zvflood mix: N strangers connect in and send, one after the other, plain frames of a "
                            "256 KiB and of a 1 MiB message and LZ4 frames of a %u MiB message (%zu bytes in all) of "
                            "a type the client drops, as fast as the client takes them\n",
                            c.sizeMiB, frames[0]->size());
            }
            for (size_t n : c.counts)
                for (const std::string& binary : binaries)
                {
                    std::printf("client %s\n", binary.c_str());
                    ok = runStream(binary, n, frames, modeName(c.mode),
                                   std::chrono::seconds(secondsGiven ? seconds : 20), c.mode == Mode::Mix) &&
                         ok;
                }
            continue;
        }
        StrangerFrames frames = dripping(c.mode) ? dripFrames(c.mode, c.tick) : StrangerFrames();
        if (c.mode == Mode::Withhold)
            frames.largeHeader =
                zvts::frameHeader(static_cast<uint32_t>(floodFrame().size() - zvts::kFrameHeaderSize), kFrameLimit);
        frames.trickle = std::make_shared<const zvts::Bytes>(
            c.mode == Mode::Trickle ? zvts::encodeFrame(limitMessage(), zvts::Compression::Off) : zvts::Bytes());
        const zvts::Bytes timedFrame =
            zvts::encodeFrame(zvts::makeMessage(kUnusedType, zvts::Bytes(20 * kMiB - zvts::kMessageHeaderSize)));
        if (c.mode == Mode::DripSmall)
            std::printf("zvflood drip-small: 29 strangers connect in and fill the room of small frames with plain "
                        "frames (15 of 1 MiB, then 512 KiB halving to 64 bytes), sending one body byte every %lld ms "
                        "and the next frame at once when one is whole; W pings every 100 ms and sends one 20 MiB "
                        "message\n",
                        static_cast<long long>(frames.dripTick.count()));
        else if (c.mode == Mode::DripLarge)
            std::printf("zvflood drip-large: 2 strangers connect in, one with an LZ4 frame of a %u-byte block "
                        "unpacking to %u bytes, then one with a plain 22 MiB message, each sending one body byte "
                        "every %lld ms; W pings every 100 ms and sends one 20 MiB message\n",
                        kFrameLimit, kFrameLimit, static_cast<long long>(frames.dripTick.count()));
        else if (c.mode == Mode::RegainSmall || c.mode == Mode::RegainLarge)
            std::printf("zvflood %s: strangers connect in and send plain frames (%s), each the header with one body "
                        "byte, 2 s later all of the body but its last 4 bytes, then one byte every 8 s, the next "
                        "frame when one is whole; W pings every 100 ms and sends a 20 MiB message three times\n",
                        modeName(c.mode), c.mode == Mode::RegainSmall ? "1 MiB each" : "50, 50, 44 and 10 MiB");
        else if (c.mode == Mode::ComeBack)
            std::printf("zvflood come-back: strangers connect in and send plain 19 MiB frames, each the header and "
                        "8 MiB at once, the rest at 1.1 times the pace that keeps its place, each on a connection of "
                        "its own (they end it and come back on a new one); W, which has had room before they came, "
                        "pings every 100 ms and sends a 20 MiB message every 15 s\n");
        else if (commanding(c.mode))
            std::printf("zvflood %s: strangers connect in, report a free device each and answer no request, and "
                        "send plain 19 MiB frames one after another, each the header and 8 MiB at once, the rest at "
                        "1.1 times the pace that keeps its place; W, which has had room before they came, pings "
                        "every 100 ms and sends a 20 MiB message every 15 s; 25 s in, the user runs %s\n",
                        modeName(c.mode), c.mode == Mode::StopAll ? "STOP USING ALL" : "AUTO USE ALL");
        else if (c.mode == Mode::PaceQueue)
            std::printf("zvflood pace-queue: strangers connect in and send plain 19 MiB frames one after another, "
                        "each the header and 8 MiB at once, the rest at 1.1 times the pace that keeps its place; W "
                        "pings every 100 ms and sends one 20 MiB message\n");
        else if (c.mode == Mode::Withhold)
            std::printf("zvflood withhold: N strangers connect in and announce a frame they never send (half an LZ4 "
                        "frame unpacking to %u bytes, half a plain %u-byte message 1.5 s after their login), again "
                        "on every reconnect; W pings every 100 ms and sends one 20 MiB message\n",
                        kFrameLimit, kMiB);
        else
            std::printf("zvflood trickle: N strangers connect in and send plain frames of %zu bytes, each body in "
                        "64 KiB chunks over 8 s; W pings every 100 ms and sends one 20 MiB message\n",
                        frames.trickle->size());
        for (size_t n : c.counts)
            for (const std::string& binary : binaries)
            {
                if (takingRoom(c.mode))
                    frames.takers = takerFrames(c.mode, n);
                std::printf("client %s\n", binary.c_str());
                ok = runStrangers(binary, c.mode, n, std::chrono::seconds(seconds), frames, timedFrame) && ok;
            }
    }
    return ok ? 0 : 1;
}
