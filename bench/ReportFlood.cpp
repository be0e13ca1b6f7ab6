// zvflood's report modes: what a stranger that connected in to the client's
// reverse listener can do to the user's commands with what it reports.
//
// reports: once logged in it reports N devices of distinct addresses (one
//   frame each, all at once);
// churn: the same, with N reports of 1000 devices, each reported again
//   and again.
//   Then it reports its first device again under
//   another name: once DEVICE INFO shows that name, the client has taken
//   in everything before it.
// pending: it lists one device; the user asks to use it, and the stranger
//   answers that one request with N "pending" answers, then reports a
//   marker device (taken in: as above), then the device free once and in
//   use by another client / free four times.
// texts: for each kind of message whose payload the client keeps or passes
//   on, a client of its own and a stranger that sends N messages of that
//   kind nobody asked for, each 4 MiB of control bytes in an LZ4 frame of
//   about 16 KB, then reports a marker device (taken in: as above); also
//   printed, the client's CPU time meanwhile.
// devices: N strangers connect in one after the other, each with every text
//   of its hub information full (its host name 255 bytes), then each
//   reports 1024 devices with every text full of the characters the replies
//   write out at their longest, all at once, with a ping
//   behind: its answer says the client has read them; taken in once the
//   client then spends, for half a second, no more CPU than the user's
//   requests cost it before. Then LIST, GET CLIENT STATE, DEVICE INFO of a
//   stranger's device, VERSION and USE of W's device are timed one at a
//   time (with the size of each reply); LIST, GET CLIENT STATE and VERSION
//   again once the whole client is at rest (the best of three, with the
//   main thread's CPU for it); and one more stranger's login.
// rereports: N strangers connect in, each with one device, and report it
//   again and again (its report in one LZ4 frame of 79 bytes), R times a
//   second each or as fast as the client takes them (never more than
//   8 KiB of a stranger's waiting to be sent); with the mix, a message box
//   of either kind (4096 bytes of text) and a configuration change come
//   between the reports. The user goes on for 10 s after the strangers
//   stop. Printed besides: the messages sent, when the client had taken
//   them all in (its main thread then busy less than a tenth of half a
//   second), and its main thread's CPU from the first message until then,
//   per message.
//
// Beside it the user's own server W (in /Settings/ManualHubs) and its
// loopback device: from the stranger's first byte on, one thread asks
// VERSION every 20 ms and another uses W's device and stops using it, again
// and again (each USE timed from the request to its "OK", which comes once
// the client has seen W's report of the device in use by it). Printed: the
// answer times of both, how long the client took to take the flood in, the
// client's resident growth (at the end, and its peak), and what the
// stranger got (devices listed; use requests).

#include "bench/ReportFlood.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

const char kDir[] = "/tmp/zvflood";
constexpr uint16_t kReversePort = 7573;
constexpr uint32_t kFirstAddress = 1000; // reports: the stranger's devices from here on
constexpr uint32_t kDevice = 5;          // pending: the stranger's device
constexpr uint32_t kMarker = 99;         // pending: reported after the answers
const char kStrangersHost[] = "strangerhub";
const char kEndName[] = "zvflood-end";

std::string loadAverage()
{
    std::string text = zvtest::readFile("/proc/loadavg");
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return third == std::string::npos ? text : text.substr(0, third);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string secondsText(double s)
{
    char text[32];
    if (s < 1)
        std::snprintf(text, sizeof text, "%.1f ms", s * 1000);
    else
        std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// One request over the client's control socket, as `zvclient -t` sends
// it: false when no answer came before `stop` was set or the deadline.
bool request(const std::string& command, std::string* reply, const std::atomic<bool>& stop,
             Clock::time_point deadline = Clock::time_point::max())
{
    reply->clear();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/tmp/zvclient_ipc/socket", sizeof address.sun_path - 1);
    bool done = false;
    const std::string bytes = command + '\x04';
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
    {
        while (!stop.load() && Clock::now() < deadline)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char piece[4096];
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0)
            {
                done = n == 0;
                break;
            }
            reply->append(piece, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return done;
}

// The answer times of one kind of request, and the wait of one still
// unanswered at the end.
class Latencies
{
public:
    void add(double seconds, bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(seconds);
        failed_ += !ok;
    }
    void unanswered(double seconds)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unanswered_ = seconds;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> t = times_;
        std::sort(t.begin(), t.end());
        // The one in flight at the end counts when it waited longer than any.
        const std::string open = unanswered_ > 0 && (t.empty() || unanswered_ > t.back())
                                     ? "; one unanswered after " + secondsText(unanswered_)
                                     : std::string();
        if (t.empty())
            return "none answered" + open;
        char line[200];
        std::snprintf(line, sizeof line, "%zu answered, p50 %s, p99 %s, worst %s%s", t.size(),
                      secondsText(t[t.size() / 2]).c_str(), secondsText(t[t.size() * 99 / 100]).c_str(),
                      secondsText(t.back()).c_str(), failed_ ? " (some not OK)" : "");
        return line + open;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> times_;
    size_t failed_ = 0;
    double unanswered_ = 0;
};

// The client with W in its manual list and its reverse listener on.
struct Rig
{
    zvts::DeviceHub hub{hubOptions()};
    std::string qualified;
    fakekernel::FakeVhci vhci{vhciOptions()};
    zvtest::ChildProcess client;
    std::string log = std::string(kDir) + "/client.log";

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

    ~Rig() { stop(); }

    bool start(const std::string& binary)
    {
        zvts::HubDevice device;
        device.model = std::make_shared<zvts::LoopbackModel>(2);
        device.product = zvts::LoopbackModel::kProduct;
        qualified = "testhub." + std::to_string(hub.addDevice(device));
        std::string error;
        if (!vhci.start(&error))
            return fail("fake vhci_hcd: " + error);
        mkdir(kDir, 0755);
        const std::string config = std::string(kDir) + "/zvclient.ini";
        unlink(log.c_str());
        std::ofstream(config) << "[General]\nAutoFind=0\nSSLReverseLookup=0\nReverseLookup=1\nReverseLookupPort="
                              << kReversePort << "\n[Settings]\nManualHubs=127.0.0.1:" << hub.port() << "\n";
        if (!client.start({binary, "-c", config, "-l", log}))
            return fail("cannot start " + binary);
        vhci.setClientPid(client.pid());
        if (!zvtest::waitUntil([&] { return controlRequest("LIST").find("(" + qualified + ")") != std::string::npos; },
                               60s))
            return fail("the client does not list W's device");
        return true;
    }

    bool fail(const std::string& what)
    {
        std::fprintf(stderr, "%s\n%s\n", what.c_str(), zvtest::readFile(log).c_str());
        return false;
    }

    void stop()
    {
        if (client.running())
        {
            client.signal(SIGTERM);
            if (!client.wait(60s))
                std::printf("    (the client did not end within 60 s of SIGTERM)\n");
        }
        vhci.stop();
    }
};

// The user at work beside the flood: VERSION every 20 ms; USE of W's
// device, STOP USING, again.
class User
{
public:
    explicit User(Rig& rig) : rig_(rig) {}
    ~User() { stop(); }

    void start()
    {
        threads_.emplace_back([this] { askVersion(); });
        threads_.emplace_back([this] { useAndStop(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopRequests_ = true;
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

    Latencies version;
    Latencies use;
    // The requests asked from now on count apart (after a flood).
    void after() { after_ = true; }
    Latencies versionAfter;
    Latencies useAfter;
    std::string trouble() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return trouble_;
    }

private:
    // False once stopped.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, d, [&] { return stop_; });
    }
    bool stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (trouble_.empty())
            trouble_ = what;
    }

    // A request timed as the user waits for it; false when it was still
    // unanswered at the end.
    bool timed(const std::string& command, Latencies& latencies, std::string* reply, bool ok(const std::string&))
    {
        const auto t = Clock::now();
        if (!request(command, reply, stopRequests_))
        {
            latencies.unanswered(since(t));
            return false;
        }
        latencies.add(since(t), ok(*reply));
        return true;
    }

    void askVersion()
    {
        std::string reply;
        while (!stopped())
        {
            if (!timed("VERSION", after_ ? versionAfter : version, &reply,
                       [](const std::string& r) { return !r.empty(); }))
                return;
            if (!pause(20ms))
                return;
        }
    }

    void useAndStop()
    {
        while (!stopped())
        {
            std::string used;
            if (!timed("USE," + rig_.qualified, after_ ? useAfter : use, &used,
                       [](const std::string& r) { return r == "OK"; }))
                return;
            if (used != "OK")
            {
                note("USE answered \"" + used + "\"");
                if (!pause(500ms))
                    return;
                continue;
            }
            std::shared_ptr<fakekernel::KernelPort> port = rig_.vhci.waitForAttach(60s);
            if (!port)
            {
                note("W's device did not reach the kernel");
                return;
            }
            const size_t detaches = rig_.vhci.detachLines().size();
            std::string reply;
            if (!request("STOP USING," + rig_.qualified, &reply, stopRequests_))
                return;
            if (!zvtest::waitUntil([&] { return rig_.vhci.detachLines().size() > detaches; }, 60s) ||
                !rig_.vhci.waitPortFree(port->port(), 60s))
            {
                note("W's device was not detached");
                return;
            }
        }
    }

    Rig& rig_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> stopRequests_{false};
    std::atomic<bool> after_{false};
    std::string trouble_;
    std::vector<std::thread> threads_;
};

zvts::ServerOptions connectingOnly()
{
    zvts::ServerOptions options;
    options.listen = false;
    return options;
}

// The stranger, connected in and logged in; null when the client did not
// log it in.
std::shared_ptr<zvts::Session> connectIn(zvts::TestServer& stranger)
{
    std::shared_ptr<zvts::Session> session;
    zvtest::waitUntil(
        [&] {
            session = stranger.connectOut(kReversePort);
            return session && session->waitFor(
                                  [](const zvts::Session::State& s) {
                                      for (const zvts::Message& m : s.received)
                                          if (m.type == zvts::kHubInfoAck)
                                              return true;
                                      return false;
                                  },
                                  10s);
        },
        30s);
    return session;
}

void installStranger(zvts::TestServer& stranger, std::vector<zvts::DeviceInfoFields> devices)
{
    zvts::HubScript script;
    script.hubInfo.serverName = "Stranger";
    script.hubInfo.serverSerial = "STRANGER-1";
    script.hubInfo.hostname = kStrangersHost;
    script.hubInfo.uuid[15] = 0x5E;
    script.devices = std::move(devices);
    script.answerUse = false;
    zvts::installHubScript(stranger, script);
}

void append(zvts::Bytes& out, const zvts::Message& message)
{
    const zvts::Bytes frame = zvts::encodeFrame(message);
    out.insert(out.end(), frame.begin(), frame.end());
}

bool listed(const std::string& text) { return controlRequest("LIST").find(text) != std::string::npos; }

// The stranger's device shows that nickname: every report before it was
// taken in. (DEVICE INFO: LIST reads the rules of every device listed.)
// False also when the answer does not come before the deadline.
bool named(uint32_t address, const std::string& nickname, Clock::time_point deadline)
{
    static const std::atomic<bool> never{false};
    std::string info;
    return request("DEVICE INFO," + std::string(kStrangersHost) + "." + std::to_string(address), &info, never,
                   deadline) &&
           info.find("NICKNAME: " + nickname + "\n") != std::string::npos;
}

size_t countLines(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

size_t useRequests(const zvts::Session& session)
{
    size_t n = 0;
    for (const zvts::Message& m : session.received())
        n += m.type == zvts::kUseDevice && m.address == kDevice;
    return n;
}

void printGrowth(pid_t pid, uint64_t before)
{
    const ProcessStats now = ProcessStats::of(pid);
    std::printf("    client: resident growth %.1f MiB at the end, %.1f MiB at the peak (%llu -> %llu, peak %llu KiB)\n",
                (static_cast<double>(now.rssKiB) - static_cast<double>(before)) / 1024,
                (static_cast<double>(now.peakRssKiB) - static_cast<double>(before)) / 1024,
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(now.rssKiB),
                static_cast<unsigned long long>(now.peakRssKiB));
}

uint64_t resetPeak(pid_t pid)
{
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    return ProcessStats::of(pid).rssKiB;
}

} // namespace

bool runReportFlood(const std::string& binary, size_t count, size_t devices, std::chrono::seconds limit)
{
    std::printf("client %s\n", binary.c_str());
    zvts::Bytes flood;
    for (size_t i = 0; i < count; ++i)
        append(flood, zvts::deviceInfoMessage(zvts::freeDevice(kFirstAddress + static_cast<uint32_t>(i % devices))));
    zvts::DeviceInfoFields end = zvts::freeDevice(kFirstAddress);
    end.nickname = kEndName;
    append(flood, zvts::deviceInfoMessage(end));

    Rig rig;
    if (!rig.start(binary))
        return false;
    zvts::TestServer stranger(connectingOnly());
    installStranger(stranger, {});
    const std::shared_ptr<zvts::Session> session = connectIn(stranger);
    if (!session)
        return rig.fail("the stranger could not log in");
    const pid_t pid = rig.client.pid();
    const uint64_t before = resetPeak(pid);

    User user(rig);
    const auto began = Clock::now();
    user.start();
    session->sendRaw(flood);
    const bool sent = zvtest::waitUntil([&] { return session->unsentBytes() == 0; }, limit);
    const double sentAfter = since(began);
    const bool in = sent && zvtest::waitUntil([&] { return named(kFirstAddress, kEndName, began + limit); },
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  began + limit - Clock::now()));
    const double inAfter = since(began);
    user.stop();

    static const std::atomic<bool> never{false};
    std::string list;
    const bool listAnswered = request("LIST", &list, never, Clock::now() + 30s);
    std::printf("  %zu device reports of %zu devices (%.1f MB; load average %s):\n", count, std::min(count, devices),
                static_cast<double>(flood.size()) / 1e6, loadAverage().c_str());
    std::printf("    all bytes taken by the client after %s; %s\n", sent ? secondsText(sentAfter).c_str() : "(not all)",
                in ? ("all reports taken in after " + secondsText(inAfter)).c_str()
                   : ("not all taken in after " + secondsText(inAfter)).c_str());
    std::printf("    VERSION: %s\n", user.version.text().c_str());
    std::printf("    USE of W's device: %s%s\n", user.use.text().c_str(),
                user.trouble().empty() ? "" : ("; " + user.trouble()).c_str());
    printGrowth(pid, before);
    if (listAnswered)
        std::printf("    the stranger's devices listed: %zu\n", countLines(list, std::string("(") + kStrangersHost + "."));
    else
        std::printf("    (LIST not answered within 30 s)\n");
    std::fflush(stdout);
    return true;
}

namespace {

struct TextKind
{
    const char* name;
    uint8_t type;
};

const TextKind kTextKinds[] = {
    {"list of reverse clients (65)", 65},
    {"server admin reply (55)", 55},
    {"remote exec response (57)", 57},
    {"Text79 (79)", 79},
    {"gadget list (90)", 90},
    {"coalescable message (24)", 24},
    {"single message (45)", 45},
};

// 4 MiB of control bytes (none zero) as the payload of a message of the type.
zvts::Message largeText(uint8_t type)
{
    zvts::Bytes text(4 << 20);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(1 + i % 31);
    zvts::Bytes payload;
    if (type == 90)
    {
        const uint32_t count = static_cast<uint32_t>((text.size() - 4) / 130);
        zvts::putU32(payload, count);
        payload.insert(payload.end(), text.begin(), text.begin() + size_t{count} * 130);
        return zvts::makeMessage(type, payload, kDevice);
    }
    if (type == 45)
        payload.assign(32, 'x');
    payload.insert(payload.end(), text.begin(), text.end());
    if (type != 55 && type != 57)
        payload.push_back(0);
    return zvts::makeMessage(type, payload);
}

} // namespace

bool runTextFlood(const std::string& binary, size_t count, std::chrono::seconds limit)
{
    std::printf("client %s\n", binary.c_str());
    bool ok = true;
    for (const TextKind& kind : kTextKinds)
    {
        const zvts::Bytes frame = zvts::encodeFrame(largeText(kind.type), zvts::Compression::On);
        zvts::Bytes flood;
        for (size_t i = 0; i < count; ++i)
            flood.insert(flood.end(), frame.begin(), frame.end());
        zvts::DeviceInfoFields end = zvts::freeDevice(kFirstAddress);
        end.nickname = kEndName;
        append(flood, zvts::deviceInfoMessage(end));

        Rig rig;
        if (!rig.start(binary))
            return false;
        zvts::TestServer stranger(connectingOnly());
        installStranger(stranger, {});
        const std::shared_ptr<zvts::Session> session = connectIn(stranger);
        if (!session)
            return rig.fail("the stranger could not log in");
        const pid_t pid = rig.client.pid();
        const uint64_t before = resetPeak(pid);
        const double cpuBefore = ProcessStats::of(pid).cpuSeconds;

        User user(rig);
        const auto began = Clock::now();
        user.start();
        session->sendRaw(flood);
        const bool in = zvtest::waitUntil([&] { return named(kFirstAddress, kEndName, began + limit); },
                                          std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        const double inAfter = since(began);
        const double cpu = ProcessStats::of(pid).cpuSeconds - cpuBefore;
        user.stop();
        std::printf("  %zu of %s, frames of %zu bytes (load average %s):\n", count, kind.name, frame.size(),
                    loadAverage().c_str());
        std::printf("    %s after %s; client CPU %.2f s\n", in ? "all taken in" : "not all taken in",
                    secondsText(inAfter).c_str(), cpu);
        std::printf("    VERSION: %s\n", user.version.text().c_str());
        std::printf("    USE of W's device: %s%s\n", user.use.text().c_str(),
                    user.trouble().empty() ? "" : ("; " + user.trouble()).c_str());
        printGrowth(pid, before);
        std::fflush(stdout);
        ok = in && ok;
    }
    return ok;
}

bool runPendingFlood(const std::string& binary, size_t count, std::chrono::seconds limit)
{
    std::printf("client %s\n", binary.c_str());
    zvts::Bytes answers;
    const zvts::Bytes pending = zvts::encodeFrame(zvts::bindAckMessage(kDevice, -6, 4));
    answers.reserve(pending.size() * count + 1024);
    for (size_t i = 0; i < count; ++i)
        answers.insert(answers.end(), pending.begin(), pending.end());
    zvts::DeviceInfoFields marker = zvts::freeDevice(kMarker);
    marker.nickname = kEndName;
    append(answers, zvts::deviceInfoMessage(marker));

    Rig rig;
    if (!rig.start(binary))
        return false;
    zvts::TestServer stranger(connectingOnly());
    installStranger(stranger, {zvts::freeDevice(kDevice)});
    std::atomic<bool> answering{false};
    stranger.setHandler(zvts::kUseDevice, [&](zvts::Session& s, const zvts::Message& m) {
        if (m.address == kDevice && !answering.exchange(true))
            s.sendRaw(answers);
    });
    const std::shared_ptr<zvts::Session> session = connectIn(stranger);
    if (!session)
        return rig.fail("the stranger could not log in");
    const std::string device = std::string(kStrangersHost) + "." + std::to_string(kDevice);
    if (!zvtest::waitUntil([&] { return listed("(" + device + ")"); }, 30s))
        return rig.fail("the client does not list the stranger's device");
    const pid_t pid = rig.client.pid();
    const uint64_t before = resetPeak(pid);

    User user(rig);
    const auto began = Clock::now();
    user.start();
    const std::string used = controlRequest("USE," + device); // the server leaves it pending
    const bool in = zvtest::waitUntil([&] { return named(kMarker, kEndName, began + limit); }, limit);
    const double inAfter = since(began);
    user.stop();
    std::printf("  %zu pending answers to one use request (%.1f MB; load average %s), USE answered \"%s\":\n",
                count, static_cast<double>(answers.size()) / 1e6, loadAverage().c_str(), used.c_str());
    std::printf("    %s after %s\n", in ? "all taken in" : "not all taken in", secondsText(inAfter).c_str());
    std::printf("    VERSION: %s\n", user.version.text().c_str());
    std::printf("    USE of W's device: %s%s\n", user.use.text().c_str(),
                user.trouble().empty() ? "" : ("; " + user.trouble()).c_str());
    printGrowth(pid, before);

    // The device free once, then in use elsewhere and free four times; the
    // marker's name again after each report, so that LIST shows when the
    // client has taken each in.
    std::array<uint8_t, 16> other{};
    other.fill(0xAB);
    const size_t asked = useRequests(*session);
    std::vector<size_t> after;
    int round = 0;
    auto report = [&](const zvts::DeviceInfoFields& fields) {
        const size_t sofar = useRequests(*session);
        session->send(zvts::deviceInfoMessage(fields));
        zvts::DeviceInfoFields next = marker;
        next.nickname = kEndName + std::to_string(++round);
        session->send(zvts::deviceInfoMessage(next));
        const auto deadline = Clock::now() + limit;
        zvtest::waitUntil([&] { return named(kMarker, next.nickname, deadline); }, limit);
        // A use request it causes is on its way once the report is in.
        zvtest::waitUntil([&] { return useRequests(*session) > sofar; }, 1s);
    };
    report(zvts::freeDevice(kDevice));
    after.push_back(useRequests(*session) - asked);
    for (int i = 0; i < 4; ++i)
    {
        report(zvts::inUseBy(zvts::freeDevice(kDevice), other, "someone (else)"));
        report(zvts::freeDevice(kDevice));
        after.push_back(useRequests(*session) - asked);
    }
    std::printf("    use requests the stranger got after the answers: %zu after one free report, then %zu, %zu, %zu, %zu "
                "after each of four in-use / free pairs (in all)\n",
                after[0], after[1], after[2], after[3], after[4]);
    std::fflush(stdout);
    return in;
}

namespace {

// A text that fills its field: the head, then the filler.
std::string filled(const std::string& head, size_t width, char filler = 0)
{
    std::string text = head.substr(0, width);
    for (size_t i = text.size(); i < width; ++i)
        text += filler ? filler : static_cast<char>('a' + i % 26);
    return text;
}

// A device whose every text is full and at its longest in the replies: the
// two LIST shows (its nickname and its client) of "(", which LIST writes
// out as four bytes, the others of '"', which the state document writes as
// six.
zvts::DeviceInfoFields fullDevice(uint32_t address)
{
    zvts::DeviceInfoFields device = zvts::freeDevice(address);
    device.vendor = filled("Vendor", 64, '"');
    device.product = filled("Product", 64, '"');
    device.nickname = filled("Nick" + std::to_string(address), 64, '(');
    device.clientId = filled("Client", 64, '(');
    device.deviceSerial = filled("Serial", 128, '"');
    device.boundClientHostname = filled("Host", 64, '"');
    device.boundTime = filled("Time", 32, '"');
    device.hideClientInfo = 0;
    device.flags = 3; // in use by another client: every text is shown
    device.boundConnectionUUID.fill(0xAB);
    return device;
}

// A stranger with every text of its hub information full: its name,
// serial and interface name of '"' (the state document repeats them for
// each device), its host name of letters, the longest that names its
// devices in LIST.
std::unique_ptr<zvts::TestServer> fullTextStranger(size_t index, std::atomic<size_t>* pingAcks)
{
    auto server = std::make_unique<zvts::TestServer>(connectingOnly());
    zvts::HubScript script;
    const std::string id = std::to_string(index);
    script.hubInfo.serverName = filled("Stranger " + id + " ", 128, '"');
    script.hubInfo.serverSerial = filled("DEVICES-" + id + "-", 37, '"');
    script.hubInfo.hostname = filled("h" + id + "-", 255);
    script.hubInfo.interfaceName = filled("if" + id + "-", 256, '"');
    script.hubInfo.uuid[13] = static_cast<uint8_t>(index >> 8);
    script.hubInfo.uuid[14] = 0x5D;
    script.hubInfo.uuid[15] = static_cast<uint8_t>(index);
    script.answerUse = false;
    zvts::installHubScript(*server, script);
    server->setHandler(zvts::kServerPingAck, [pingAcks](zvts::Session&, const zvts::Message&) { ++*pingAcks; });
    return server;
}

// The CPU time of a process's main thread, in ticks of the clock.
double mainThreadSeconds(pid_t pid)
{
    const std::string stat = zvtest::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One request as the user times it: its reply and seconds, or nothing.
struct Timed
{
    bool answered = false;
    double seconds = 0;
    std::string reply;
};

Timed timedRequest(const std::string& command, std::chrono::seconds limit)
{
    static const std::atomic<bool> never{false};
    Timed t;
    const auto began = Clock::now();
    t.answered = request(command, &t.reply, never, began + limit);
    t.seconds = since(began);
    return t;
}

std::string replyFigures(const Timed& t)
{
    if (!t.answered)
        return "not answered within the limit";
    constexpr size_t kReplyLimit = 16u << 20; // what `zvclient -t` takes
    char text[160];
    std::snprintf(text, sizeof text, "%s, %.2f MB%s", secondsText(t.seconds).c_str(),
                  static_cast<double>(t.reply.size()) / 1e6,
                  t.reply.size() > kReplyLimit ? " (over the -t client's 16 MiB)" : "");
    return text;
}

// The first address in brackets on a LIST line of a stranger's device.
std::string firstStrangersAddress(const std::string& list)
{
    const size_t at = list.find("\nStranger ");
    if (at == std::string::npos)
        return "";
    const size_t line = list.find("--> ", at);
    const size_t close = list.find(") ", line);
    const size_t open = list.rfind(" (", close);
    if (line == std::string::npos || close == std::string::npos || open == std::string::npos)
        return "";
    return list.substr(open + 2, close - open - 2);
}

} // namespace

bool runDevicesFlood(const std::string& binary, size_t strangers, size_t each, std::chrono::seconds limit)
{
    std::printf("client %s\n", binary.c_str());
    Rig rig;
    if (!rig.start(binary))
        return false;
    std::atomic<size_t> pingAcks{0};
    std::vector<std::unique_ptr<zvts::TestServer>> servers;
    std::vector<std::shared_ptr<zvts::Session>> sessions;
    for (size_t i = 0; i < strangers; ++i)
    {
        servers.push_back(fullTextStranger(i, &pingAcks));
        std::shared_ptr<zvts::Session> session = connectIn(*servers.back());
        if (!session)
            return rig.fail("stranger " + std::to_string(i) + " could not log in");
        sessions.push_back(session);
    }
    // Every stranger's reports, one LZ4 frame each, and a ping behind them:
    // its answer says the client has read them all.
    zvts::Bytes flood;
    for (size_t i = 0; i < each; ++i)
    {
        const zvts::Bytes frame = zvts::encodeFrame(
            zvts::deviceInfoMessage(fullDevice(kFirstAddress + static_cast<uint32_t>(i))), zvts::Compression::On);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    const zvts::Bytes ping = zvts::encodeFrame(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
    flood.insert(flood.end(), ping.begin(), ping.end());

    const pid_t pid = rig.client.pid();
    const uint64_t before = resetPeak(pid);
    const ProcessStats cpuBefore = ProcessStats::of(pid);
    User user(rig);
    user.start();
    const auto began = Clock::now();
    for (const auto& session : sessions)
        session->sendRaw(flood);
    const bool read = zvtest::waitUntil([&] { return pingAcks.load() >= sessions.size(); }, limit);
    const double readAfter = since(began);
    // Taken in: the client has read everything and then, for half a second,
    // its main thread (where the reports end and the user's requests are
    // answered) was busy less than half of the time.
    double idleAfter = 0;
    bool idle = false;
    if (read)
    {
        double cpu = mainThreadSeconds(pid);
        auto window = Clock::now();
        while (!idle && Clock::now() < began + limit)
        {
            std::this_thread::sleep_for(500ms);
            const double now = mainThreadSeconds(pid);
            idle = now - cpu < 0.25;
            if (!idle)
                window = Clock::now();
            cpu = now;
        }
        idleAfter = std::chrono::duration<double>(window - began).count();
    }
    user.stop();
    const ProcessStats cpuAfter = ProcessStats::of(pid);

    std::printf("  %zu strangers each report %zu devices with every text full (%.1f KB of LZ4 each; load average "
                "%s):\n",
                strangers, each, static_cast<double>(flood.size()) / 1e3, loadAverage().c_str());
    std::printf("    %s after %s, %s; client CPU meanwhile %.1f s\n",
                read ? "every stranger's reports read" : "not every stranger's reports read",
                secondsText(readAfter).c_str(),
                idle ? ("all taken in after " + secondsText(idleAfter)).c_str() : "still busy at the limit",
                cpuAfter.cpuSeconds - cpuBefore.cpuSeconds);
    std::printf("    meanwhile VERSION: %s\n", user.version.text().c_str());
    std::printf("    meanwhile USE of W's device: %s%s\n", user.use.text().c_str(),
                user.trouble().empty() ? "" : ("; " + user.trouble()).c_str());
    printGrowth(pid, before);

    // Then, one at a time, what the user asks.
    const Timed list = timedRequest("LIST", limit);
    std::printf("    LIST: %s; the strangers' devices listed: %zu\n", replyFigures(list).c_str(),
                countLines(list.reply, "\n   --> ") + countLines(list.reply, "\n  *--> ") - 1);
    const Timed state = timedRequest("GET CLIENT STATE", limit);
    std::printf("    GET CLIENT STATE: %s\n", replyFigures(state).c_str());
    const std::string address = firstStrangersAddress(list.reply);
    if (!address.empty())
        std::printf("    DEVICE INFO of a stranger's device: %s\n",
                    replyFigures(timedRequest("DEVICE INFO," + address, limit)).c_str());
    std::printf("    VERSION: %s\n", replyFigures(timedRequest("VERSION", limit)).c_str());
    const Timed use = timedRequest("USE," + rig.qualified, limit);
    std::printf("    USE of W's device: %s, \"%s\"\n", replyFigures(use).c_str(), use.reply.c_str());
    if (use.reply == "OK")
        timedRequest("STOP USING," + rig.qualified, limit);

    // The same two once the whole client is at rest (its connections'
    // threads too, which read and drop what the strangers reported past
    // their allowances): for half a second it spends next to nothing.
    {
        double cpu = ProcessStats::of(pid).cpuSeconds;
        const auto restBegan = Clock::now();
        bool rest = false;
        while (!rest && Clock::now() < restBegan + limit)
        {
            std::this_thread::sleep_for(500ms);
            const double now = ProcessStats::of(pid).cpuSeconds;
            rest = now - cpu < 0.05;
            cpu = now;
        }
        std::printf("    at rest after %s more (the best of three, and the main thread's CPU for it):\n",
                    secondsText(since(restBegan)).c_str());
        for (const char* command : {"LIST", "GET CLIENT STATE", "VERSION"})
        {
            Timed best;
            double cpuOfBest = 0;
            for (int i = 0; i < 3; ++i)
            {
                const double threadBefore = mainThreadSeconds(pid);
                const Timed t = timedRequest(command, limit);
                const double cpuSpent = mainThreadSeconds(pid) - threadBefore;
                if (i == 0 || (t.answered && (!best.answered || t.seconds < best.seconds)))
                {
                    best = t;
                    cpuOfBest = cpuSpent;
                }
            }
            std::printf("      %s: %s; main thread %s\n", command, replyFigures(best).c_str(),
                        secondsText(cpuOfBest).c_str());
        }
        printGrowth(pid, before);
    }

    // A stranger more: how long its login waits.
    std::atomic<size_t> lateAcks{0};
    std::unique_ptr<zvts::TestServer> late = fullTextStranger(strangers, &lateAcks);
    const auto lateBegan = Clock::now();
    const std::shared_ptr<zvts::Session> lateSession = connectIn(*late);
    std::printf("    one more stranger's login: %s\n",
                lateSession ? ("acknowledged after " + secondsText(since(lateBegan))).c_str() : "not acknowledged");
    printGrowth(pid, before);
    std::fflush(stdout);
    return read && idle;
}

namespace {

// One stranger of the re-report flood, logged in, with what it sends.
struct ReReporter
{
    std::unique_ptr<zvts::TestServer> server;
    std::shared_ptr<zvts::Session> session;
    uint64_t sent = 0; // messages queued
};

// 4096 bytes of text for a message box.
zvts::Bytes boxText(size_t index)
{
    zvts::Bytes text;
    const std::string head = "Stranger " + std::to_string(index) + " says ";
    text.assign(head.begin(), head.end());
    while (text.size() < 4096)
        text.push_back(static_cast<uint8_t>('a' + text.size() % 26));
    return text;
}

// What a stranger sends in turn: its device's report; in the mix, also a
// message box of either kind (4096 bytes of text) and a configuration
// change, each as one LZ4 frame.
std::vector<zvts::Bytes> reReportFrames(size_t index, bool mix)
{
    std::vector<zvts::Bytes> frames;
    frames.push_back(zvts::encodeFrame(zvts::deviceInfoMessage(zvts::freeDevice(kDevice)), zvts::Compression::On));
    if (!mix)
        return frames;
    zvts::Bytes coalescable = boxText(index);
    coalescable.push_back(0);
    frames.push_back(zvts::encodeFrame(zvts::makeMessage(24, coalescable), zvts::Compression::On));
    frames.push_back(frames.front());
    zvts::Bytes single(32, 'x');
    const zvts::Bytes text = boxText(index);
    single.insert(single.end(), text.begin(), text.end());
    single.push_back(0);
    frames.push_back(zvts::encodeFrame(zvts::makeMessage(45, single), zvts::Compression::On));
    frames.push_back(frames.front());
    zvts::Bytes config;
    zvts::putField(config, "Stranger " + std::to_string(index) + " renamed", 128);
    zvts::putField(config, "REREPORT-" + std::to_string(index), 37);
    config.resize(192, 0);
    frames.push_back(zvts::encodeFrame(zvts::makeMessage(41, config), zvts::Compression::On));
    return frames;
}

} // namespace

bool runReReportFlood(const std::string& binary, size_t strangers, unsigned rate, bool mix, std::chrono::seconds length)
{
    std::printf("client %s\n", binary.c_str());
    Rig rig;
    if (!rig.start(binary))
        return false;
    std::vector<ReReporter> reporters(strangers);
    std::vector<std::vector<zvts::Bytes>> frames;
    for (size_t i = 0; i < strangers; ++i)
    {
        ReReporter& r = reporters[i];
        r.server = std::make_unique<zvts::TestServer>(connectingOnly());
        zvts::HubScript script;
        script.hubInfo.serverName = "Stranger " + std::to_string(i);
        script.hubInfo.serverSerial = "REREPORT-" + std::to_string(i);
        script.hubInfo.hostname = "stranger" + std::to_string(i);
        script.hubInfo.uuid[14] = static_cast<uint8_t>(i >> 8);
        script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
        script.devices = {zvts::freeDevice(kDevice)};
        script.answerUse = false;
        zvts::installHubScript(*r.server, script);
        r.session = connectIn(*r.server);
        if (!r.session)
            return rig.fail("stranger " + std::to_string(i) + " could not log in");
        frames.push_back(reReportFrames(i, mix));
    }
    const pid_t pid = rig.client.pid();
    const uint64_t before = resetPeak(pid);

    // The strangers' sender: every 1/rate s a message each, or (rate 0)
    // another 64 of them whenever less than 8 KiB of one wait to be sent.
    // Returns the messages sent.
    auto flood = [&](std::chrono::seconds seconds) {
        uint64_t sent = 0;
        const auto period = rate ? std::chrono::microseconds(1000000 / rate) : std::chrono::microseconds(1000);
        const auto end = Clock::now() + seconds;
        auto next = Clock::now();
        while (Clock::now() < end)
        {
            for (size_t i = 0; i < strangers; ++i)
            {
                ReReporter& r = reporters[i];
                const std::vector<zvts::Bytes>& own = frames[i];
                if (rate)
                {
                    r.session->sendRaw(own[r.sent++ % own.size()]);
                    ++sent;
                    continue;
                }
                if (r.session->unsentBytes() >= 8192)
                    continue;
                zvts::Bytes batch;
                for (int k = 0; k < 64; ++k, ++sent)
                {
                    const zvts::Bytes& frame = own[r.sent++ % own.size()];
                    batch.insert(batch.end(), frame.begin(), frame.end());
                }
                r.session->sendRaw(std::move(batch));
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        return sent;
    };
    // Everything sent is taken in once the strangers' sockets are empty and
    // the main thread has then been busy less than a tenth of half a
    // second: the seconds since `from` until then, and the main thread's
    // CPU time by then; none at the limit.
    struct Rest
    {
        bool idle = false;
        double after = 0;
        double mainSeconds = 0;
    };
    auto rest = [&](Clock::time_point from) {
        Rest r;
        const bool drained = zvtest::waitUntil(
            [&] {
                for (const ReReporter& reporter : reporters)
                    if (reporter.session->unsentBytes() != 0)
                        return false;
                return true;
            },
            std::chrono::seconds(600));
        if (!drained)
            return r;
        double cpu = mainThreadSeconds(pid);
        auto window = Clock::now();
        while (!r.idle && since(from) < 600)
        {
            std::this_thread::sleep_for(500ms);
            const double now = mainThreadSeconds(pid);
            r.idle = now - cpu < 0.05;
            if (!r.idle)
                window = Clock::now();
            r.mainSeconds = cpu;
            cpu = now;
        }
        r.after = std::chrono::duration<double>(window - from).count();
        return r;
    };

    // The user beside the flood, and for 10 s after it.
    User user(rig);
    const auto began = Clock::now();
    user.start();
    const uint64_t messages = flood(length);
    const double floodSeconds = since(began);
    user.after();
    const auto stopped = Clock::now();
    const Rest drained = rest(stopped);
    const double afterSoFar = since(stopped);
    if (afterSoFar < 10)
        std::this_thread::sleep_for(std::chrono::duration<double>(10 - afterSoFar));
    user.stop();

    // The flood again, without the user: the main thread's work per message.
    const double mainBefore = mainThreadSeconds(pid);
    const double cpuBefore = ProcessStats::of(pid).cpuSeconds;
    const uint64_t alone = flood(length);
    const Rest quiet = rest(Clock::now());
    const double mainCpu = quiet.mainSeconds - mainBefore;
    const double cpu = ProcessStats::of(pid).cpuSeconds - cpuBefore;
    const bool idle = drained.idle && quiet.idle;
    const double idleAfter = drained.after;

    std::printf("  %zu strangers, each %s (load average %s):\n", strangers,
                rate ? (std::to_string(rate) + " messages a second").c_str() : "as fast as the client takes them",
                loadAverage().c_str());
    std::printf("    %llu messages in %.1f s (%.0f a second); %s\n", static_cast<unsigned long long>(messages),
                floodSeconds, static_cast<double>(messages) / floodSeconds,
                idle ? ("all taken in " + secondsText(idleAfter) + " after the strangers stopped").c_str()
                     : "still busy at the limit");
    if (quiet.idle && alone)
        std::printf("    without the user: %llu messages; main thread CPU %.2f s, %.1f us a message; client CPU %.1f "
                    "s\n",
                    static_cast<unsigned long long>(alone), mainCpu, mainCpu * 1e6 / static_cast<double>(alone), cpu);
    std::printf("    during: VERSION %s\n", user.version.text().c_str());
    std::printf("    during: USE of W's device %s\n", user.use.text().c_str());
    std::printf("    after:  VERSION %s\n", user.versionAfter.text().c_str());
    std::printf("    after:  USE of W's device %s%s\n", user.useAfter.text().c_str(),
                user.trouble().empty() ? "" : ("; " + user.trouble()).c_str());
    printGrowth(pid, before);
    std::fflush(stdout);
    return idle;
}
