// What servers the user did not choose (found by multicast DNS, or
// connecting in to the reverse listener) can make of the control replies
// with what they report, against the real program, beside the user's own
// server "My Hub" (host name myhub, in the manual list):
//
//   StrangerDeviceFloods: 64 strangers each report 1024 devices with every
//     text full, of characters the replies write out at length, then as
//     many again. The client keeps a bounded share of them, its growth
//     stays within the bound and the second lot adds nothing, and LIST, GET
//     CLIENT STATE, VERSION and a USE of the user's own device are each
//     answered within the limit and fit the `-t` client's reply limit,
//     right after the reports were read and at rest.
//   ReverseListOfAStranger: the stranger's reverse-client list reads "OK",
//     "ERROR: x" or "FAILED: y"; `zvclient -t "LIST REVERSE,..."` exits
//     with the client's own code, 0.
//   AddressOfAStranger: the stranger's host name holds a comma, or fills
//     its field (256 bytes, longer than the replies show): the address LIST
//     shows for its device names that device in DEVICE INFO and USE.
//   StrangersBeside: no stranger hides the devices of a server found by
//     multicast DNS.
//   HeldReportsOfAStranger: the devices a stranger reports past its
//     allowance are shown once there is room, and once the user chooses it.
//
// The client runs in a namespace of its own, joined to this one by a veth
// pair (tests/blackbox/MulticastLink.h).

#include "tests/blackbox/MulticastLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <tinyxml2.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "connection/HeldReports.h"
#include "connection/ReceiveBudget.h"
#include "connection/StrangerDevices.h"
#include "ipc/IPCClient.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/support/ProcessStatus.h"

namespace {

using namespace zvtest::mdnslink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Origin
{
    Announced,   // a multicast DNS answer led the client to it
    ConnectedIn, // it connected in to the reverse listener
};

std::string originName(Origin origin) { return origin == Origin::Announced ? "Announced" : "ConnectedIn"; }

constexpr uint32_t kDevice = 5; // the user's device, and a stranger's at the same address
const char* kUsersHost = "myhub";

// What the test allows one answer: the goal is a second on a quiet machine
// (zvflood measures it); on two loaded cores, beside 64 servers of the
// test's own, a few times that; the sanitizers make every copy dearer.
constexpr std::chrono::milliseconds kWorstAnswer = zvtest::kThreadSanitized ? 12000ms
                                                   : zvtest::kSanitized     ? 6000ms
                                                                            : 3000ms;
// What the client may grow by, at rest, with the strangers' connections
// and the devices it keeps of them (each device's record takes less than
// three times what it counts in its allowance) and the reports it holds
// beyond (HeldReports counts what they hold): a burst of their messages
// waits in the receive budget (each connection's own room), and the
// allocator's pools may keep what it freed for the next (32 MiB, as for any
// burst; once a burst the receive budget notices has drained, the client
// gives such memory back, so the first burst may leave less behind than the
// next). As many reports again, none kept, stay within it too. Not measured
// under the sanitizers, whose quarantine keeps freed memory.
constexpr uint64_t mostGrowthKiB(size_t connections)
{
    return (connections * (ReceiveBudget::kOwnRoom + 3 * StrangerDevices::kMaxBytes + HeldReports::kMaxBytes) +
            32 * 1024 * 1024) /
           1024;
}

// One request over the client's control socket, as `zvclient -t` sends it
// (without its reply limit, so that a reply of any size is measured): its
// reply, or false when none came within the limit.
bool request(const std::string& command, std::string* reply, std::chrono::milliseconds limit)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/tmp/zvclient_ipc/socket", sizeof address.sun_path - 1);
    reply->clear();
    bool done = false;
    const std::string bytes = command + '\x04';
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char piece[65536];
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

// A request as the user waits for it.
struct Answer
{
    bool answered = false;
    std::chrono::milliseconds took{0};
    std::string reply;
};

Answer timed(const std::string& command, std::chrono::milliseconds limit = 120s)
{
    Answer a;
    const auto began = Clock::now();
    a.answered = request(command, &a.reply, limit);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    return a;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A text of exactly `width` bytes of a repeated UTF-8 piece, cut only
// between pieces and filled up with the first byte of `filler`.
std::string filledWith(const std::string& head, const std::string& piece, size_t width, char filler)
{
    std::string text = head;
    while (text.size() + piece.size() <= width)
        text += piece;
    text.append(width - std::min(width, text.size()), filler);
    return text;
}

// Texts that the replies write out at their longest: a double quote (six
// bytes in the state document) and U+0085 (six there, four in LIST).
std::string hostile(const std::string& head, size_t width) { return filledWith(head, "\"\xc2\x85", width, '"'); }

zvts::DeviceInfoFields fullDevice(uint32_t address)
{
    zvts::DeviceInfoFields device = zvts::freeDevice(address);
    device.vendor = hostile("V", 64);
    device.product = hostile("P", 64);
    device.nickname = hostile("N" + std::to_string(address), 64);
    device.clientId = hostile("C", 64);
    device.deviceSerial = hostile("D", 128);
    device.boundClientHostname = hostile("B", 64);
    device.boundTime = hostile("T", 32);
    device.flags = 3; // in use by another client: its note shows the client
    device.boundConnectionUUID.fill(0xAB);
    device.hideClientInfo = 0;
    return device;
}

class Strangers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        struct stat st
        {
        };
        if (announced() && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    // Whether the row has strangers found by multicast DNS.
    virtual bool announced() const = 0;

    void startUsersServer()
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        users_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "My Hub";
        script.hubInfo.serverSerial = "USER-SERIAL-1";
        script.hubInfo.hostname = kUsersHost;
        script.hubInfo.uuid[15] = 1;
        script.devices = {zvts::freeDevice(kDevice, 0x1111, 0x2222, "Backup disk")};
        script.reportUse = true;
        zvts::installHubScript(*users_, script);
        settings_["/Settings/ManualHubs"] = std::string(kResponderIPv4) + ":" + std::to_string(users_->port());
        settings_["/General/ReverseLookup"] = "1";
    }

    // A stranger; one found by multicast DNS listens, to be published.
    static std::unique_ptr<zvts::TestServer> stranger(Origin origin, const zvts::HubScript& script)
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        options.listen = origin == Origin::Announced;
        auto server = std::make_unique<zvts::TestServer>(options);
        zvts::installHubScript(*server, script);
        return server;
    }

    // The session of a stranger once logged in: one found by multicast DNS
    // when the client comes; one connecting in after the one before it
    // (they come from one address, which names them until they log in).
    static std::shared_ptr<zvts::Session> join(Origin origin, zvts::TestServer& server)
    {
        if (origin == Origin::Announced)
            return loggedIn(server);
        auto loggedInOrClosed = [](const zvts::Session& session) {
            for (const zvts::Message& m : session.received())
                if (m.type == zvts::kHubInfoAck)
                    return true;
            return session.state().peerClosed;
        };
        std::shared_ptr<zvts::Session> session;
        waitUntil(
            [&] {
                session = server.connectOut(7573, kClientIPv4);
                return session && waitUntil([&] { return loggedInOrClosed(*session); }, 30s) &&
                       !session->state().peerClosed;
            },
            60s);
        return session && !session->state().peerClosed ? session : nullptr;
    }

    bool usersDeviceListed()
    {
        return waitUntil(
            [&] {
                std::string info;
                request("DEVICE INFO," + std::string(kUsersHost) + "." + std::to_string(kDevice), &info, 10s);
                return info.find("PRODUCT: Backup disk\n") != std::string::npos;
            },
            30s);
    }

    // USE of the user's device as the user waits for it; once "OK", the
    // device reaches the kernel and is let go again.
    Answer useUsersDevice() { return useAndLetGo(std::string(kUsersHost) + "." + std::to_string(kDevice)); }

    // USE of a device as the user waits for it; once "OK", the device
    // reaches the kernel and is let go again.
    Answer useAndLetGo(const std::string& device)
    {
        const Answer use = timed("USE," + device);
        if (use.reply != "OK")
            return use;
        fakekernel::FakeVhci& vhci = *client_->vhci();
        const std::shared_ptr<fakekernel::KernelPort> port = vhci.waitForAttach(60s);
        EXPECT_TRUE(port) << device << " did not reach the kernel";
        const size_t detaches = vhci.detachLines().size();
        std::string stopped;
        request("STOP USING," + device, &stopped, 60s);
        EXPECT_TRUE(waitUntil([&] { return vhci.detachLines().size() > detaches; }, 60s) &&
                    (!port || vhci.waitPortFree(port->port(), 60s)))
            << device << " was not let go";
        return use;
    }

    // Whether the client has come to rest: it spent next to nothing for
    // half a second, within the limit.
    bool cameToRest(std::chrono::seconds limit = 180s)
    {
        const pid_t pid = client_->process().pid();
        double cpu = cpuSeconds(pid);
        return waitUntil(
            [&] {
                std::this_thread::sleep_for(500ms);
                const double now = cpuSeconds(pid);
                const bool idle = now - cpu < 0.05;
                cpu = now;
                return idle;
            },
            limit);
    }

    // The reply of one `zvclient -t` (without the line feed it prints after
    // it) and its exit code.
    int control(const std::string& command, std::string* out)
    {
        const int code = client_->control(command, out);
        if (!out->empty() && out->back() == '\n')
            out->pop_back();
        return code;
    }

    Link link_;
    Responder responder_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<zvts::TestServer> users_;
    std::unique_ptr<BlackBoxClient> client_;
};

// --- 64 strangers, 1024 devices each -------------------------------------

// Strangers found by multicast DNS are four, what one lookup of the client
// resolves from one responder; the others connect in.
class StrangerDeviceFloods : public Strangers, public ::testing::WithParamInterface<Origin>
{
protected:
    bool announced() const override { return GetParam() == Origin::Announced; }
};

TEST_P(StrangerDeviceFloods, RepliesStayQuickAndSmall)
{
    constexpr size_t kStrangers = 64;
    const size_t announcedOnes = announced() ? 4 : 0;
    startUsersServer();
    std::vector<std::unique_ptr<zvts::TestServer>> servers;
    std::vector<Service> services;
    std::atomic<size_t> read{0}; // strangers whose reports the client has read
    for (size_t i = 0; i < kStrangers; ++i)
    {
        const std::string id = std::to_string(i);
        zvts::HubScript script;
        script.hubInfo.serverName = hostile("Stranger " + id + " ", 128);
        script.hubInfo.serverSerial = filledWith("FLOOD-" + id + "-", "s", 37, 's');
        script.hubInfo.hostname = filledWith("h" + id + "-", "h", 255, 'h');
        script.hubInfo.interfaceName = hostile("I", 256);
        script.hubInfo.uuid[14] = 0x5D;
        script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
        script.answerUse = false;
        const Origin origin = i < announcedOnes ? Origin::Announced : Origin::ConnectedIn;
        servers.push_back(stranger(origin, script));
        servers.back()->setHandler(zvts::kServerPingAck, [&read](zvts::Session&, const zvts::Message&) { ++read; });
        if (origin == Origin::Announced)
            services.push_back(
                {"Stranger " + id, "_zvusb._tcp", servers.back()->port(), script.hubInfo.serverSerial, ""});
    }
    if (announcedOnes)
    {
        std::string why;
        ASSERT_TRUE(responder_.start(services, {}, &why)) << why;
    }
    client_ = startClient(settings_);
    ASSERT_TRUE(client_);
    const pid_t pid = client_->process().pid();
    ASSERT_TRUE(usersDeviceListed()) << client_->log();
    const uint64_t before = zvtest::statusKib(pid, "VmRSS");

    std::vector<std::shared_ptr<zvts::Session>> sessions;
    for (size_t i = 0; i < kStrangers; ++i)
    {
        sessions.push_back(join(i < announcedOnes ? Origin::Announced : Origin::ConnectedIn, *servers[i]));
        ASSERT_TRUE(sessions.back()) << "stranger " << i << " did not get logged in\n" << client_->log();
    }
    const uint64_t joined = zvtest::statusKib(pid, "VmRSS");

    // Each stranger's reports, one LZ4 frame each, and a ping behind them:
    // its answer says the client has read them all.
    auto floodOf = [](uint32_t first) {
        zvts::Bytes flood;
        for (uint32_t address = first; address < first + 1024; ++address)
        {
            const zvts::Bytes frame =
                zvts::encodeFrame(zvts::deviceInfoMessage(fullDevice(address)), zvts::Compression::On);
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
        const zvts::Bytes ping = zvts::encodeFrame(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
        flood.insert(flood.end(), ping.begin(), ping.end());
        return flood;
    };
    // LIST, GET CLIENT STATE, VERSION and USE, one after the other.
    auto ask = [&](const char* when) {
        SCOPED_TRACE(when);
        const Answer list = timed("LIST");
        const Answer state = timed("GET CLIENT STATE");
        const Answer version = timed("VERSION");
        const Answer use = useUsersDevice();
        for (const Answer* a : {&list, &state, &version, &use})
        {
            EXPECT_TRUE(a->answered);
            EXPECT_LE(a->took.count(), kWorstAnswer.count()) << a->reply.substr(0, 200);
            EXPECT_LE(a->reply.size(), ipcClientMaxReplyBytes);
        }
        EXPECT_EQ(use.reply, "OK") << client_->log();
        std::printf(
            "  %s: LIST %lld ms, %zu bytes; GET CLIENT STATE %lld ms, %zu bytes; VERSION %lld ms; USE %lld ms\n", when,
            static_cast<long long>(list.took.count()), list.reply.size(), static_cast<long long>(state.took.count()),
            state.reply.size(), static_cast<long long>(version.took.count()), static_cast<long long>(use.took.count()));
        const std::vector<std::string> lines = linesOf(list.reply);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "   --> Backup disk (myhub.5) "), lines.end());
        return state.reply;
    };
    // At rest: the client has spent next to nothing for half a second.
    auto atRest = [&] {
        EXPECT_TRUE(cameToRest());
        return zvtest::statusKib(pid, "VmRSS");
    };

    // The user asks VERSION all along.
    std::atomic<bool> stop{false};
    std::atomic<long long> worstVersion{0};
    std::atomic<bool> versionFailed{false};
    std::thread user([&] {
        while (!stop)
        {
            const Answer a = timed("VERSION");
            versionFailed = versionFailed || !a.answered;
            worstVersion = std::max<long long>(worstVersion, a.took.count());
            std::this_thread::sleep_for(20ms);
        }
    });
    const zvts::Bytes first = floodOf(1000);
    for (const auto& session : sessions)
        session->sendRaw(first);
    const bool allRead = waitUntil([&] { return read.load() >= kStrangers; }, 180s);
    ask("right after the reports were read");
    stop = true;
    user.join();
    ASSERT_TRUE(allRead) << read.load() << " of " << kStrangers << " strangers had their reports read";
    const uint64_t kept = atRest();

    // As many devices again, none of which the client keeps: it holds no
    // more than before.
    const zvts::Bytes second = floodOf(3000);
    for (const auto& session : sessions)
        session->sendRaw(second);
    ASSERT_TRUE(waitUntil([&] { return read.load() >= 2 * kStrangers; }, 180s));
    const uint64_t again = atRest();
    const std::string xml = ask("at rest");
    EXPECT_FALSE(versionFailed.load());
    EXPECT_LE(worstVersion.load(), kWorstAnswer.count()) << "ms VERSION waited during the reports";
    std::printf("  worst VERSION during the reports %lld ms; resident %llu KiB, with the strangers logged in %llu "
                "KiB, with their devices %llu KiB, after as many again %llu KiB\n",
                worstVersion.load(), static_cast<unsigned long long>(before), static_cast<unsigned long long>(joined),
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(again));
    if (!zvtest::kSanitized)
    {
        EXPECT_LE(kept, before + mostGrowthKiB(kStrangers + 1)) << "KiB resident, from " << before;
        EXPECT_LE(again, before + mostGrowthKiB(kStrangers + 1)) << "KiB resident, from " << before;
    }

    // What the client keeps of each stranger's devices: within its own
    // allowance, each device counting at least what its element takes of
    // the state document.
    std::map<std::string, size_t> devices; // by host name
    std::map<std::string, size_t> bytes;
    std::string host;
    for (const std::string& line : linesOf(xml))
    {
        const size_t at = line.find(" hostname=\"");
        if (line.rfind("        <connection ", 0) == 0 && at != std::string::npos)
            host = line.substr(at + 11, line.find('"', at + 11) - at - 11);
        if (line.rfind("        <device ", 0) != 0)
            continue;
        ++devices[host];
        bytes[host] += line.size() - 8 + 1; // as the ledger counts: without the indent, with the line feed
    }
    EXPECT_EQ(devices[kUsersHost], 1u);
    devices.erase(kUsersHost);
    EXPECT_EQ(devices.size(), kStrangers);
    for (const auto& [strangersHost, count] : devices)
    {
        EXPECT_GT(count, 0u) << strangersHost;
        EXPECT_LE(count, StrangerDevices::kMaxDevices) << strangersHost;
        EXPECT_LE(bytes[strangersHost], StrangerDevices::kMaxBytes) << strangersHost;
    }
    EXPECT_NE(client_->log().find("the server reports more devices than the client keeps for a server it did not "
                                  "choose"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, StrangerDeviceFloods, ::testing::Values(Origin::Announced, Origin::ConnectedIn),
                         [](const ::testing::TestParamInfo<Origin>& row) { return originName(row.param); });

// --- one stranger, beside the user's server ------------------------------

class OneStranger : public Strangers
{
protected:
    virtual Origin origin() const = 0;
    bool announced() const override { return origin() == Origin::Announced; }

    // The stranger with one free device at the user's device's address,
    // logged in; it answers each request for its reverse clients with the
    // next of `lists`.
    std::shared_ptr<zvts::Session> startWith(const std::string& hostname, std::vector<std::string> lists = {})
    {
        startUsersServer();
        zvts::HubScript script;
        script.hubInfo.serverName = "Stranger";
        script.hubInfo.serverSerial = "STRANGER-1";
        script.hubInfo.hostname = hostname;
        script.hubInfo.uuid[15] = 2;
        script.devices = {zvts::freeDevice(kDevice, 0x1234, 0x5678, "Strangers widget")};
        script.answerUse = false;
        stranger_ = stranger(origin(), script);
        auto next = std::make_shared<std::atomic<size_t>>(0);
        stranger_->setHandler(64, [lists, next](zvts::Session& session, const zvts::Message&) {
            const std::string list = lists.empty() ? std::string() : lists[next->fetch_add(1) % lists.size()];
            zvts::Bytes payload(list.begin(), list.end());
            payload.push_back(0);
            session.send(zvts::makeMessage(65, payload));
        });
        if (announced())
        {
            std::string why;
            EXPECT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", stranger_->port(), "STRANGER-1", ""}}, {}, &why))
                << why;
        }
        client_ = startClient(settings_);
        if (!client_)
            return nullptr;
        return join(origin(), *stranger_);
    }

    std::unique_ptr<zvts::TestServer> stranger_;
};

class ReverseListOfAStranger : public OneStranger, public ::testing::WithParamInterface<Origin>
{
protected:
    Origin origin() const override { return GetParam(); }
};

// Whatever the stranger's list says, the reply begins with the client's own
// words and `zvclient -t` exits with the client's own code.
TEST_P(ReverseListOfAStranger, ExitCodeIsTheClientsOwn)
{
    const std::vector<std::string> lists = {"OK", "ERROR: x", "FAILED: y"};
    ASSERT_TRUE(startWith("strangerhub", lists)) << (client_ ? client_->log() : "");
    for (const std::string& list : lists)
    {
        std::string out;
        EXPECT_EQ(control("LIST REVERSE,STRANGER-1", &out), 0) << list;
        EXPECT_EQ(out, "REVERSE CLIENTS: " + list);
    }
}

INSTANTIATE_TEST_SUITE_P(, ReverseListOfAStranger, ::testing::Values(Origin::Announced, Origin::ConnectedIn),
                         [](const ::testing::TestParamInfo<Origin>& row) { return originName(row.param); });

enum class HostName
{
    Comma,     // "ev,il.7": a comma ends the address in a request
    FullField, // 256 bytes, the most its field holds: longer than a reply shows
};

class AddressOfAStranger : public OneStranger, public ::testing::WithParamInterface<std::tuple<HostName, Origin>>
{
protected:
    Origin origin() const override { return std::get<1>(GetParam()); }
    std::string hostname() const
    {
        return std::get<0>(GetParam()) == HostName::Comma ? "ev,il.7" : std::string(256, 'h');
    }
};

// The address LIST shows for the stranger's device, passed back as it
// stands, names that device: DEVICE INFO shows it, and USE reaches the
// stranger, not the user's server, whose device has the same address.
TEST_P(AddressOfAStranger, ShownInListLeadsBackToTheDevice)
{
    const std::shared_ptr<zvts::Session> session = startWith(hostname());
    ASSERT_TRUE(session) << (client_ ? client_->log() : "");
    ASSERT_TRUE(usersDeviceListed()) << client_->log();
    std::string address;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string list;
            control("LIST", &list);
            for (const std::string& line : linesOf(list))
                if (line.rfind("   --> Strangers widget (", 0) == 0)
                {
                    const size_t open = line.find(" (") + 2;
                    address = line.substr(open, line.find(") ", open) - open);
                    return true;
                }
            return false;
        },
        30s))
        << client_->log();

    std::string info;
    EXPECT_EQ(control("DEVICE INFO," + address, &info), 0);
    EXPECT_EQ(info.rfind("ADDRESS: " + address + "\n", 0), 0u) << info;
    EXPECT_NE(info.find("PRODUCT: Strangers widget\n"), std::string::npos) << info;

    std::string used;
    control("USE," + address, &used); // the stranger never answers: the request times out
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const zvts::Message& m : session->received())
                if (m.type == zvts::kUseDevice && m.address == kDevice)
                    return true;
            return false;
        },
        10s))
        << used;
    size_t usersUses = 0;
    for (const auto& entry : users_->log().messages())
        usersUses += entry.message.type == zvts::kUseDevice;
    EXPECT_EQ(usersUses, 0u);
}

INSTANTIATE_TEST_SUITE_P(, AddressOfAStranger,
                         ::testing::Combine(::testing::Values(HostName::Comma, HostName::FullField),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<HostName, Origin>>& row) {
                             return std::string(std::get<0>(row.param) == HostName::Comma ? "Comma" : "FullField") +
                                    "_" + originName(std::get<1>(row.param));
                         });

// --- no stranger hides another server's devices --------------------------

class StrangersBeside : public Strangers
{
protected:
    bool announced() const override { return true; }
};

// One stranger with 940 devices whose every text is full and four with 1024
// small devices each connect in and report them all; then a server found by
// multicast DNS reports its five devices. No stranger takes the room of
// another server: LIST shows all five and a USE of one attaches it; a USE or
// DEVICE INFO of a device whose report the client dropped says so at once.
// The same after the fillers leave, and after the user lists the server.
TEST_F(StrangersBeside, NoneHidesTheDevicesOfAServerFoundByMulticastDns)
{
    startUsersServer();
    zvts::HubScript found;
    found.hubInfo.serverName = "Found Hub";
    found.hubInfo.serverSerial = "FOUND-1";
    found.hubInfo.hostname = "foundhub";
    found.hubInfo.uuid[15] = 3;
    found.reportUse = true;
    const std::unique_ptr<zvts::TestServer> server = stranger(Origin::Announced, found);
    std::string why;
    ASSERT_TRUE(responder_.start({{"Found Hub", "_zvusb._tcp", server->port(), "FOUND-1", ""}}, {}, &why)) << why;
    client_ = startClient(settings_);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(usersDeviceListed()) << client_->log();
    const std::shared_ptr<zvts::Session> session = loggedIn(*server);
    ASSERT_TRUE(session) << client_->log();

    std::vector<std::unique_ptr<zvts::TestServer>> fillers;
    for (size_t i = 0; i < 5; ++i)
    {
        const std::string id = std::to_string(i);
        zvts::HubScript script;
        script.hubInfo.serverName = filledWith("Filler " + id + " ", "n", 128, 'n');
        script.hubInfo.serverSerial = "FILLER-" + id;
        script.hubInfo.hostname = "filler" + id;
        script.hubInfo.interfaceName = std::string(256, 'i');
        script.hubInfo.uuid[14] = 0x5F;
        script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
        script.answerUse = false;
        const size_t count = i == 0 ? 940 : 1024;
        for (uint32_t address = 1000; address < 1000 + count; ++address)
        {
            zvts::DeviceInfoFields device = zvts::freeDevice(address);
            if (i == 0)
            {
                device.vendor = filledWith("V", "v", 64, 'v');
                device.product = filledWith("P", "p", 64, 'p');
                device.nickname = filledWith("N", "k", 64, 'k');
                device.deviceSerial = filledWith("D", "d", 128, 'd');
                device.boundTime = filledWith("T", "t", 32, 't');
            }
            script.devices.push_back(device);
        }
        fillers.push_back(stranger(Origin::ConnectedIn, script));
        ASSERT_TRUE(join(Origin::ConnectedIn, *fillers.back()))
            << "filler " << i << " did not get logged in\n"
            << client_->log();
    }
    ASSERT_TRUE(cameToRest()) << "the fillers' reports were not taken in";

    // The server found by multicast DNS reports its five devices now.
    for (uint32_t address = 1; address <= 5; ++address)
        session->send(
            zvts::deviceInfoMessage(zvts::freeDevice(address, 0x1234, 0x5678, "Found " + std::to_string(address))));
    auto allFive = [&] {
        std::string list;
        control("LIST", &list);
        const std::vector<std::string> lines = linesOf(list);
        // Each once, whatever its name (one used and let go again is
        // reported under the server's default name).
        size_t shown = 0;
        for (uint32_t address = 1; address <= 5; ++address)
            shown += std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                const std::string end = " (foundhub." + std::to_string(address) + ") ";
                return line.rfind("   --> ", 0) == 0 && line.size() > end.size() &&
                       line.compare(line.size() - end.size(), end.size(), end) == 0;
            });
        return shown == 5;
    };
    EXPECT_TRUE(waitUntil(allFive, 30s)) << client_->log().substr(0, 4000);
    EXPECT_EQ(useAndLetGo("foundhub.3").reply, "OK") << client_->log().substr(0, 4000);

    // Devices of fillers whose reports were dropped: said at once.
    const std::string notKept = "Device not kept: its server reports more devices than the client keeps for it";
    std::string out;
    EXPECT_EQ(control("USE,filler0.1939", &out), 1);
    EXPECT_EQ(out, "FAILED: " + notKept);
    EXPECT_EQ(control("DEVICE INFO,filler1.2023", &out), 2);
    EXPECT_EQ(out, "ERROR: " + notKept);

    // The fillers leave.
    for (const auto& filler : fillers)
        filler->stop();
    EXPECT_TRUE(waitUntil(
        [&] {
            std::string list;
            control("LIST", &list);
            return list.find("Filler ") == std::string::npos;
        },
        60s));
    EXPECT_TRUE(allFive());
    EXPECT_EQ(useAndLetGo("foundhub.4").reply, "OK");

    // The user lists the server: all its devices stay shown and used.
    EXPECT_EQ(control("MANUAL HUB ADD," + std::string(kResponderIPv4) + ":" + std::to_string(server->port()), &out),
              0);
    EXPECT_TRUE(cameToRest(60s));
    EXPECT_TRUE(waitUntil(allFive, 30s));
    EXPECT_EQ(useAndLetGo("foundhub.5").reply, "OK");
}

// --- reports held past a stranger's allowance ----------------------------

enum class Choice
{
    Use,  // the user uses one of its devices
    List, // the user lists it (MANUAL HUB ADD)
};

// A stranger reports 60 devices alike, more than its allowance keeps: those
// past it are held, not shown, and DEVICE INFO of one says so at once. One
// of its shown devices goes: the oldest held device is shown in its place,
// with no report again. The user then chooses the server: every held device
// is shown, and a server found by multicast DNS is not connected to anew.
class HeldReportsOfAStranger : public Strangers, public ::testing::WithParamInterface<std::tuple<Origin, Choice>>
{
protected:
    Origin origin() const { return std::get<0>(GetParam()); }
    Choice choice() const { return std::get<1>(GetParam()); }
    bool announced() const override { return origin() == Origin::Announced; }

    // The addresses of the stranger's devices that LIST shows.
    std::set<uint32_t> shown()
    {
        std::string list;
        control("LIST", &list);
        std::set<uint32_t> out;
        for (const std::string& line : linesOf(list))
        {
            const size_t at = line.find(" (stranger.");
            if (line.rfind("   --> Widget ", 0) == 0 && at != std::string::npos)
                out.insert(static_cast<uint32_t>(std::stoul(line.substr(at + 11))));
        }
        return out;
    }

    static std::set<uint32_t> range(uint32_t first, uint32_t last)
    {
        std::set<uint32_t> out;
        for (uint32_t address = first; address <= last; ++address)
            out.insert(address);
        return out;
    }
};

TEST_P(HeldReportsOfAStranger, ShownWhenThereIsRoomAndOnceChosen)
{
    constexpr uint32_t kDevices = 60;
    startUsersServer();
    zvts::HubScript script;
    script.hubInfo.serverName = "Stranger";
    script.hubInfo.serverSerial = "STRANGER-1";
    script.hubInfo.hostname = "stranger";
    script.hubInfo.uuid[15] = 2;
    script.reportUse = true;
    for (uint32_t address = 1; address <= kDevices; ++address)
        script.devices.push_back(zvts::freeDevice(address, 0x1234, 0x5678, "Widget " + std::to_string(10 + address)));
    const std::unique_ptr<zvts::TestServer> server = stranger(origin(), script);
    if (announced())
    {
        std::string why;
        ASSERT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", server->port(), "STRANGER-1", ""}}, {}, &why)) << why;
    }
    client_ = startClient(settings_);
    ASSERT_TRUE(client_);
    const std::shared_ptr<zvts::Session> session = join(origin(), *server);
    ASSERT_TRUE(session) << client_->log();

    // Its allowance keeps the first ones it reported; the rest are held.
    ASSERT_TRUE(waitUntil(
        [&] {
            return client_->log().find("the server reports more devices than the client keeps") != std::string::npos;
        },
        30s))
        << client_->log();
    ASSERT_TRUE(cameToRest());
    const size_t kept = shown().size();
    ASSERT_GT(kept, 1u);
    ASSERT_LT(kept, kDevices);
    EXPECT_EQ(shown(), range(1, kept));
    std::string out;
    EXPECT_EQ(control("DEVICE INFO,stranger." + std::to_string(kDevices), &out), 2);
    EXPECT_EQ(out, "ERROR: Device not kept: its server reports more devices than the client keeps for it");

    // Device 1 goes: the oldest held device takes its place.
    zvts::DeviceInfoFields gone = zvts::freeDevice(1);
    gone.flags = 0;
    session->send(zvts::deviceInfoMessage(gone));
    std::set<uint32_t> now;
    EXPECT_TRUE(waitUntil([&] { return (now = shown()) == range(2, kept + 1); }, 30s)) << now.size() << " shown";

    // The user chooses the server: every device held is shown.
    if (choice() == Choice::Use)
        EXPECT_EQ(useAndLetGo("stranger.2").reply, "OK") << client_->log().substr(0, 4000);
    else
        EXPECT_EQ(control("MANUAL HUB ADD," + std::string(kResponderIPv4) + ":" + std::to_string(server->port()), &out),
                  0);
    EXPECT_TRUE(waitUntil([&] { return (now = shown()) == range(2, kDevices); }, 30s)) << now.size() << " shown";
    EXPECT_EQ(control("DEVICE INFO,stranger." + std::to_string(kDevices), &out), 0);
    EXPECT_NE(out.find("PRODUCT: Widget 70\n"), std::string::npos) << out;
    // The one connection there was stays: nothing was connected to anew.
    size_t logins = 0;
    for (const auto& each : server->sessions())
        for (const zvts::Message& m : each->received())
            logins += m.type == zvts::kHubInfoAck;
    EXPECT_EQ(logins, 1u);
}

INSTANTIATE_TEST_SUITE_P(, HeldReportsOfAStranger,
                         ::testing::Values(std::make_tuple(Origin::Announced, Choice::Use),
                                           std::make_tuple(Origin::ConnectedIn, Choice::Use),
                                           std::make_tuple(Origin::Announced, Choice::List)),
                         [](const ::testing::TestParamInfo<std::tuple<Origin, Choice>>& row) {
                             return originName(std::get<0>(row.param)) +
                                    (std::get<1>(row.param) == Choice::Use ? "_Use" : "_List");
                         });

} // namespace
