// What a stranger on the network can make the client hold, and how long it
// can make the user wait, with what it reports: a server that a multicast
// DNS answer led to, or one that connected in to the reverse listener,
// each with the client's default settings otherwise.
//
//   Reports50k, Reports100k: it reports that many devices of distinct
//     addresses, all at once;
//   Churn100k: it sends 100,000 reports of 1000 devices (of which the
//     client keeps those its allowance for a stranger holds), all at once;
//   PendingAnswers300k: it answers the user's one use request of its device
//     with 300,000 "pending" answers, then reports the device free once,
//     then in use by another client and free again four times.
//
// UnaskedTexts: the same stranger sends two messages of 4 MiB of control
// bytes, each in an LZ4 frame of about 16 KB, of one type whose payload the
// client keeps or passes on: a list of reverse clients, a server admin
// reply, a remote exec response, a Text79 and a gadget list (none of them
// asked for), or a text for a message box of either kind. The client may
// spend less than half a second of CPU on them (a sanitizer's build more)
// and grow by less than 16 MiB, at its peak too.
//
// ManyStrangers: the most strangers the client keeps (256): all connected
// in, or 64 of them found by multicast DNS; each with one device it reports
// again and again, 20 times a second each, or as fast as the client takes them, or
// with a message box of either kind (4096 bytes of text) and a
// configuration change between the reports: the user's VERSION and USE are
// each answered within a second, during the flood and after it.
//
// Beside it the user's own server (in the manual list) keeps answering: the
// user asks VERSION again and again and uses the device of that server and
// stops using it, again and again, from the stranger's first byte until
// the client has taken everything in; every answer must come within the
// bound, every USE must answer "OK" and reach the kernel. The client must
// not grow by more than a few MiB, and the free reports after the pending
// answers must ask for the device once in all.
//
// The client runs in a namespace of its own, joined to this one by a veth
// pair (tests/blackbox/MulticastLink.h); the servers and the multicast DNS
// responder run here.

#include "tests/blackbox/MulticastLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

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

enum class Flood
{
    Reports50k,
    Reports100k,
    Churn100k,
    PendingAnswers300k,
    // Two 4 MiB messages of one type (UnaskedTexts).
    ReverseClientLists,
    ServerAdminReplies,
    RemoteExecResponses,
    Text79s,
    GadgetLists,
    CoalescableTexts,
    SingleTexts,
    // Many strangers re-reporting (ManyStrangers).
    ReReports20,
    ReReportsFullSpeed,
    ReReportsMix,
};

const char* floodName(Flood flood)
{
    switch (flood)
    {
    case Flood::Reports50k:
        return "Reports50k";
    case Flood::Reports100k:
        return "Reports100k";
    case Flood::Churn100k:
        return "Churn100k";
    case Flood::PendingAnswers300k:
        return "PendingAnswers300k";
    case Flood::ReverseClientLists:
        return "ReverseClientLists";
    case Flood::ServerAdminReplies:
        return "ServerAdminReplies";
    case Flood::RemoteExecResponses:
        return "RemoteExecResponses";
    case Flood::Text79s:
        return "Text79s";
    case Flood::GadgetLists:
        return "GadgetLists";
    case Flood::CoalescableTexts:
        return "CoalescableTexts";
    case Flood::SingleTexts:
        return "SingleTexts";
    case Flood::ReReports20:
        return "ReReports20";
    case Flood::ReReportsFullSpeed:
        return "ReReportsFullSpeed";
    case Flood::ReReportsMix:
        return "ReReportsMix";
    }
    return "";
}

constexpr uint32_t kFirstAddress = 1000; // the devices of a report flood, from here on
constexpr uint32_t kDevice = 5;          // the stranger's device the user asks for
constexpr uint32_t kMarker = 99;         // reported after the pending answers
constexpr uint32_t kUsersDevice = 7;
const char* kUsersHost = "myhub";
const char* kStrangersHost = "strangerhub";
const char* kDoneName = "flood-done";

// What the tests allow one answer to the user: the goal is half a second on
// a quiet machine (zvflood measures it); on two loaded cores, with a
// stranger's flood to parse and the test's own servers beside the client,
// an answer can wait a few times that. The sanitizers make every copy and
// lock several times dearer. Unbounded, the same floods held answers up
// for seconds (the churn) to minutes (50,000 devices).
constexpr std::chrono::milliseconds kWorstAnswer = zvtest::kThreadSanitized ? 12000ms
                                                   : zvtest::kSanitized     ? 6000ms
                                                                            : 3000ms;
// What the client may grow by while it takes a flood in (resident size;
// not measured under the sanitizers, whose quarantine keeps freed memory).
constexpr uint64_t kMostGrowthKiB = 16 * 1024;
// The CPU the client may spend on two unasked 4 MiB texts, the user's
// requests meanwhile included: the goal is half a second, and CPU time
// grows little with the load beside it; the sanitizers make every byte
// touched dearer. Unbounded, one such text took 6 s.
constexpr double kMostTextCpuSeconds = zvtest::kThreadSanitized ? 4.0 : zvtest::kSanitized ? 1.5 : 0.5;

// One request over the client's control socket, as `zvclient -t` sends it:
// its reply, or false when none came within the limit or `stop` was set.
bool request(const std::string& command, std::string* reply, std::chrono::milliseconds limit,
             const std::atomic<bool>* stop = nullptr)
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
        while (Clock::now() < deadline && !(stop && stop->load()))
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

// The user at work beside the flood: VERSION, again and again; USE of the
// device of the user's own server (its "OK" comes once the client has seen
// that server report the device in use by it), STOP USING, again.
class User
{
public:
    explicit User(BlackBoxClient& client) : client_(client) {}
    ~User() { stop(); }

    void start()
    {
        threads_.emplace_back([this] { askVersion(); });
        threads_.emplace_back([this] { useAndStop(); });
    }

    void stop()
    {
        stop_ = true;
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

    // The longest answer so far, counting a request still unanswered.
    std::chrono::milliseconds worst() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto longest = worst_;
        for (const Clock::time_point since : {versionSince_, useSince_})
            if (since != Clock::time_point())
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since));
        return longest;
    }

    struct Figures
    {
        size_t versions = 0;
        size_t uses = 0;
        std::chrono::milliseconds worstVersion{0};
        std::chrono::milliseconds worstUse{0};
        std::string trouble;
    };
    Figures figures() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return figures_;
    }
    // The figures so far, with the longest wait (a request still
    // unanswered counted); from now on they start afresh.
    std::pair<Figures, std::chrono::milliseconds> nextPhase()
    {
        const std::chrono::milliseconds longest = worst();
        std::lock_guard<std::mutex> lock(mutex_);
        std::pair<Figures, std::chrono::milliseconds> phase{figures_, longest};
        figures_ = Figures();
        worst_ = std::chrono::milliseconds(0);
        return phase;
    }

private:
    // A request timed as the user waits for it; false when it got no
    // answer (the failure is noted).
    bool timed(const std::string& command, Clock::time_point User::*since, std::string* reply)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            this->*since = Clock::now();
        }
        const bool answered = request(command, reply, 120s, &stop_);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - this->*since);
        this->*since = Clock::time_point();
        if (!answered)
        {
            if (!stop_ && figures_.trouble.empty())
                figures_.trouble = command + ": no answer";
            return false;
        }
        worst_ = std::max(worst_, took);
        if (since == &User::versionSince_)
        {
            ++figures_.versions;
            figures_.worstVersion = std::max(figures_.worstVersion, took);
        }
        else
        {
            ++figures_.uses;
            figures_.worstUse = std::max(figures_.worstUse, took);
        }
        return true;
    }

    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (figures_.trouble.empty())
            figures_.trouble = what;
    }

    // False once stopped: a pace for the questions, not a wait for a result.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, d, [&] { return stop_.load(); });
    }

    void askVersion()
    {
        std::string reply;
        while (!stop_ && timed("VERSION", &User::versionSince_, &reply) && pause(20ms))
        {
        }
    }

    void useAndStop()
    {
        const std::string device = std::string(kUsersHost) + "." + std::to_string(kUsersDevice);
        fakekernel::FakeVhci& vhci = *client_.vhci();
        std::string reply;
        while (!stop_)
        {
            if (!timed("USE," + device, &User::useSince_, &reply))
                return;
            if (reply != "OK")
                return note("USE answered \"" + reply + "\"");
            const std::shared_ptr<fakekernel::KernelPort> port = vhci.waitForAttach(60s);
            if (!port)
                return note("the user's device did not reach the kernel");
            const size_t detaches = vhci.detachLines().size();
            if (!request("STOP USING," + device, &reply, 120s, &stop_))
                return;
            if (!waitUntil([&] { return stop_ || vhci.detachLines().size() > detaches; }, 60s) ||
                (!stop_ && !vhci.waitPortFree(port->port(), 60s)))
                return note("the user's device was not let go");
        }
    }

    BlackBoxClient& client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Clock::time_point versionSince_;
    Clock::time_point useSince_;
    std::chrono::milliseconds worst_{0};
    Figures figures_;
    std::vector<std::thread> threads_;
};

std::array<uint8_t, 16> otherClient()
{
    std::array<uint8_t, 16> uuid{};
    uuid.fill(0xAB);
    return uuid;
}

void append(zvts::Bytes& out, const zvts::Message& message)
{
    const zvts::Bytes frame = zvts::encodeFrame(message);
    out.insert(out.end(), frame.begin(), frame.end());
}

zvts::DeviceInfoFields named(uint32_t address, const std::string& nickname)
{
    zvts::DeviceInfoFields device = zvts::freeDevice(address, 0x1234, 0x5678);
    device.nickname = nickname;
    return device;
}

class ReportFloods : public ::testing::TestWithParam<std::tuple<Flood, Origin>>
{
protected:
    void SetUp() override
    {
        struct stat st{};
        if (origin() == Origin::Announced && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    Flood flood() const { return std::get<0>(GetParam()); }
    Origin origin() const { return std::get<1>(GetParam()); }

    // The user's own server, in the manual list, with one free device.
    void startUsersServer()
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        options.keepMessages = false;
        users_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "My Hub";
        script.hubInfo.serverSerial = "USER-SERIAL-1";
        script.hubInfo.hostname = kUsersHost;
        script.hubInfo.uuid[15] = 1;
        script.devices = {zvts::freeDevice(kUsersDevice, 0x1111, 0x2222)};
        script.reportUse = true;
        zvts::installHubScript(*users_, script);
        settings_["/Settings/ManualHubs"] = std::string(kResponderIPv4) + ":" + std::to_string(users_->port());
    }

    // The stranger, with one free device; it never answers a use request
    // on its own. One found by multicast DNS is published before the
    // client starts, so that its first lookup finds it.
    void prepareStranger()
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        options.listen = origin() == Origin::Announced;
        stranger_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "Stranger";
        script.hubInfo.serverSerial = "STRANGER-1";
        script.hubInfo.hostname = kStrangersHost;
        script.hubInfo.uuid[15] = 2;
        script.devices = {zvts::freeDevice(kDevice)};
        script.answerUse = false;
        zvts::installHubScript(*stranger_, script);
        if (origin() == Origin::Announced)
        {
            std::string why;
            ASSERT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", stranger_->port(), "STRANGER-1", ""}}, {}, &why))
                << why;
        }
    }

    std::shared_ptr<zvts::Session> joinStranger()
    {
        if (origin() == Origin::Announced)
            return loggedIn(*stranger_);
        std::shared_ptr<zvts::Session> session;
        waitUntil(
            [&] {
                session = stranger_->connectOut(7573, kClientIPv4);
                return session && session->waitFor(
                                      [](const zvts::Session::State& s) {
                                          return std::any_of(s.received.begin(), s.received.end(),
                                                             [](const zvts::Message& m) {
                                                                 return m.type == zvts::kHubInfoAck;
                                                             });
                                      },
                                      5s);
            },
            30s);
        return session;
    }

    // Both servers and the client, once the client shows a device of each.
    void startBesideStranger(std::shared_ptr<zvts::Session>* stranger)
    {
        startUsersServer();
        prepareStranger();
        if (HasFatalFailure())
            return;
        if (origin() == Origin::ConnectedIn)
            settings_["/General/ReverseLookup"] = "1";
        client_ = startClient(settings_);
        ASSERT_TRUE(client_);
        *stranger = joinStranger();
        ASSERT_TRUE(*stranger) << client_->log();
        ASSERT_TRUE(waitUntil([&] { return deviceInfo(kUsersHost, kUsersDevice).find("ADDRESS:") == 0; }, 30s))
            << client_->log();
        ASSERT_TRUE(waitUntil([&] { return deviceInfo(kStrangersHost, kDevice).find("ADDRESS:") == 0; }, 30s))
            << client_->log();
    }

    std::string deviceInfo(const char* host, uint32_t address)
    {
        std::string reply;
        request("DEVICE INFO," + std::string(host) + "." + std::to_string(address), &reply, 60s);
        return reply;
    }

    // Waits until the stranger's device shows the nickname (everything the
    // stranger sent before that report was taken in); false also as soon
    // as the user has waited longer than the bound for an answer.
    bool takenIn(uint32_t address, const std::string& nickname, const User* user, std::chrono::seconds limit)
    {
        return waitUntil(
            [&] {
                if (user && user->worst() > kWorstAnswer)
                    return true;
                return deviceInfo(kStrangersHost, address).find("NICKNAME: " + nickname + "\n") != std::string::npos;
            },
            limit) &&
               !(user && user->worst() > kWorstAnswer);
    }

    size_t useRequests(const zvts::Session& session) const
    {
        size_t n = 0;
        for (const zvts::Message& m : session.received())
            n += m.type == zvts::kUseDevice && m.address == kDevice;
        return n;
    }

    uint64_t residentKiB() { return zvtest::statusKib(client_->process().pid(), "VmRSS"); }

    Link link_;
    Responder responder_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<zvts::TestServer> users_;
    std::unique_ptr<zvts::TestServer> stranger_;
    std::unique_ptr<BlackBoxClient> client_;
};

TEST_P(ReportFloods, TheUsersCommandsAreAnsweredAndNothingPilesUp)
{
    std::shared_ptr<zvts::Session> stranger;
    ASSERT_NO_FATAL_FAILURE(startBesideStranger(&stranger));

    // The flood, made before the user starts: its first byte goes at once.
    auto made = std::make_shared<zvts::Bytes>();
    zvts::Bytes& bytes = *made;
    uint32_t doneAddress = kMarker;
    if (flood() == Flood::PendingAnswers300k)
    {
        const zvts::Bytes pending = zvts::encodeFrame(zvts::bindAckMessage(kDevice, -6, 4));
        bytes.reserve(pending.size() * 300000 + 1024);
        for (int i = 0; i < 300000; ++i)
            bytes.insert(bytes.end(), pending.begin(), pending.end());
    }
    else
    {
        const uint32_t count = flood() == Flood::Reports50k ? 50000 : 100000;
        const uint32_t devices = flood() == Flood::Churn100k ? 1000 : count;
        for (uint32_t i = 0; i < count; ++i)
            append(bytes, zvts::deviceInfoMessage(zvts::freeDevice(kFirstAddress + i % devices)));
        doneAddress = kFirstAddress; // reported again: it is one the client keeps
    }
    append(bytes, zvts::deviceInfoMessage(named(doneAddress, kDoneName)));

    const uint64_t before = residentKiB();
    User user(*client_);
    user.start();
    if (flood() == Flood::PendingAnswers300k)
    {
        // The stranger leaves the user's request pending, 300,000 times.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        stranger->setHandler(zvts::kUseDevice, [made, sent](zvts::Session& s, const zvts::Message& m) {
            if (m.address == kDevice && !sent->exchange(true))
                s.sendRaw(*made);
        });
        std::string reply;
        request("USE," + std::string(kStrangersHost) + "." + std::to_string(kDevice), &reply, 120s);
        ASSERT_TRUE(waitUntil([&] { return sent->load(); }, 30s)) << client_->log();
    }
    else
    {
        stranger->sendRaw(bytes);
    }
    const bool in = takenIn(doneAddress, kDoneName, &user, 300s);
    const std::chrono::milliseconds longest = user.worst(); // with a request still unanswered
    user.stop();
    const uint64_t after = residentKiB();

    const User::Figures f = user.figures();
    std::printf("  %zu VERSION answered, worst %lld ms; %zu USE answered, worst %lld ms; resident %llu -> %llu KiB\n",
                f.versions, static_cast<long long>(f.worstVersion.count()), f.uses,
                static_cast<long long>(f.worstUse.count()), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after));
    EXPECT_TRUE(in) << "the flood was not taken in";
    EXPECT_LE(longest.count(), kWorstAnswer.count()) << "ms the user waited for an answer";
    EXPECT_GE(f.uses, 1u);
    EXPECT_EQ(f.trouble, "") << client_->log();
    if (!zvtest::kSanitized)
    {
        EXPECT_LE(after, before + kMostGrowthKiB);
    }
    if (!in)
        return;

    if (flood() == Flood::PendingAnswers300k)
    {
        // One free report asks for the device once; in-use / free pairs
        // after that ask for nothing more.
        const size_t asked = useRequests(*stranger);
        const std::vector<zvts::DeviceInfoFields> reports = {
            zvts::freeDevice(kDevice),
            zvts::inUseBy(zvts::freeDevice(kDevice), otherClient(), "someone (else)"),
            zvts::freeDevice(kDevice),
            zvts::inUseBy(zvts::freeDevice(kDevice), otherClient(), "someone (else)"),
            zvts::freeDevice(kDevice),
            zvts::inUseBy(zvts::freeDevice(kDevice), otherClient(), "someone (else)"),
            zvts::freeDevice(kDevice),
            zvts::inUseBy(zvts::freeDevice(kDevice), otherClient(), "someone (else)"),
            zvts::freeDevice(kDevice),
        };
        for (size_t i = 0; i < reports.size(); ++i)
        {
            const std::string name = kDoneName + std::to_string(i);
            stranger->send(zvts::deviceInfoMessage(reports[i]));
            stranger->send(zvts::deviceInfoMessage(named(kMarker, name)));
            ASSERT_TRUE(takenIn(kMarker, name, nullptr, 60s)) << client_->log();
            if (i == 0)
            {
                EXPECT_TRUE(waitUntil([&] { return useRequests(*stranger) > asked; }, 20s)) << client_->log();
            }
        }
        // Time for a request the last report would cause to arrive.
        waitUntil([&] { return useRequests(*stranger) > asked + 1; }, 2s);
        EXPECT_EQ(useRequests(*stranger), asked + 1) << client_->log();
    }
    else if (flood() != Flood::Churn100k)
    {
        // The client keeps the devices of a stranger its allowance holds,
        // the first ones reported, and says it drops the others, also to
        // a user who names one.
        EXPECT_EQ(deviceInfo(kStrangersHost, kFirstAddress).find("ADDRESS:"), 0u);
        EXPECT_EQ(deviceInfo(kStrangersHost, kFirstAddress + 1023),
                  "ERROR: Device not kept: its server reports more devices than the client keeps for it");
        EXPECT_NE(client_->log().find("the server reports more devices than the client keeps for a server it did not "
                                      "choose"),
                  std::string::npos);
    }
}

// The stranger's large messages of one type, nobody having asked for them.
class UnaskedTexts : public ReportFloods
{
protected:
    // 4 MiB of control bytes, none of them zero.
    static zvts::Bytes controls()
    {
        zvts::Bytes bytes(4 << 20);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(1 + i % 31);
        return bytes;
    }

    static zvts::Message largeMessage(Flood flood)
    {
        zvts::Bytes text = controls();
        zvts::Bytes ended = text;
        ended.push_back(0);
        switch (flood)
        {
        case Flood::ReverseClientLists:
            return zvts::makeMessage(65, ended);
        case Flood::ServerAdminReplies:
            return zvts::makeMessage(55, text);
        case Flood::RemoteExecResponses:
            return zvts::makeMessage(57, text);
        case Flood::Text79s:
            return zvts::makeMessage(79, ended);
        case Flood::GadgetLists:
        {
            const uint32_t count = static_cast<uint32_t>((text.size() - 4) / 130);
            zvts::Bytes list;
            zvts::putU32(list, count);
            list.insert(list.end(), text.begin(), text.begin() + size_t{count} * 130);
            return zvts::makeMessage(90, list, kDevice);
        }
        case Flood::CoalescableTexts:
            return zvts::makeMessage(24, ended);
        default:
        {
            zvts::Bytes payload(32, 'x');
            payload.insert(payload.end(), ended.begin(), ended.end());
            return zvts::makeMessage(45, payload);
        }
        }
    }
};

TEST_P(UnaskedTexts, TheClientKeepsLittleAndAnswersTheUser)
{
    std::shared_ptr<zvts::Session> stranger;
    ASSERT_NO_FATAL_FAILURE(startBesideStranger(&stranger));

    const zvts::Bytes frame = zvts::encodeFrame(largeMessage(flood()), zvts::Compression::On);
    ASSERT_LT(frame.size(), 20000u);
    zvts::Bytes bytes = frame;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    append(bytes, zvts::deviceInfoMessage(named(kFirstAddress, kDoneName)));

    const pid_t pid = client_->process().pid();
    const uint64_t before = residentKiB();
    // The peak from here on: writing 5 resets it to the present size.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const double cpuBefore = zvtest::cpuSeconds(pid);
    User user(*client_);
    user.start();
    stranger->sendRaw(bytes);
    const bool in = takenIn(kFirstAddress, kDoneName, &user, 120s);
    const double cpu = zvtest::cpuSeconds(pid) - cpuBefore;
    const std::chrono::milliseconds longest = user.worst();
    user.stop();
    const uint64_t after = residentKiB();
    const uint64_t peak = zvtest::statusKib(pid, "VmHWM");

    const User::Figures f = user.figures();
    std::printf("  %zu VERSION answered, worst %lld ms; %zu USE answered, worst %lld ms; resident %llu -> %llu KiB "
                "(peak %llu); %.2f s of CPU\n",
                f.versions, static_cast<long long>(f.worstVersion.count()), f.uses,
                static_cast<long long>(f.worstUse.count()), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after), static_cast<unsigned long long>(peak), cpu);
    EXPECT_TRUE(in) << "the texts were not taken in";
    EXPECT_LE(longest.count(), kWorstAnswer.count()) << "ms the user waited for an answer";
    EXPECT_GE(f.uses, 1u);
    EXPECT_EQ(f.trouble, "") << client_->log();
    EXPECT_LT(cpu, kMostTextCpuSeconds);
    if (!zvtest::kSanitized)
    {
        EXPECT_LE(after, before + kMostGrowthKiB);
        EXPECT_LE(peak, before + kMostGrowthKiB);
    }
}

// --- many strangers, each far below its own bounds ------------------------

// The strangers' cap full: 256 strangers connected in, or 64 found by
// multicast DNS (two lookups' worth: the client takes 32 new servers a
// lookup, and here asks again every four seconds) and 192 connected in.
class ManyStrangers : public ReportFloods
{
protected:
    static constexpr auto kFlood = std::chrono::seconds(10);
    static constexpr auto kAfter = std::chrono::seconds(5);
    // The bound of the user's wait; the sanitizers make every step dearer.
    static constexpr std::chrono::milliseconds kBound = zvtest::kSanitized ? 3000ms : 1000ms;

    static constexpr size_t kStrangers = 256;
    size_t announced() const { return origin() == Origin::Announced ? 64 : 0; }

    // What stranger `index` sends in turn, each an LZ4 frame: its device's
    // report (79 bytes); in the mix also a message box of either kind and a
    // configuration change.
    std::vector<zvts::Bytes> framesOf(size_t index) const
    {
        const auto frame = [](const zvts::Message& m) { return zvts::encodeFrame(m, zvts::Compression::On); };
        std::vector<zvts::Bytes> frames{frame(zvts::deviceInfoMessage(zvts::freeDevice(kDevice)))};
        if (flood() != Flood::ReReportsMix)
            return frames;
        zvts::Bytes text;
        for (size_t i = 0; i < 4096; ++i)
            text.push_back(static_cast<uint8_t>('a' + (i + index) % 26));
        zvts::Bytes coalescable = text;
        coalescable.push_back(0);
        zvts::Bytes single(32, 'x');
        single.insert(single.end(), coalescable.begin(), coalescable.end());
        zvts::Bytes config;
        zvts::putField(config, "Renamed " + std::to_string(index), 128);
        zvts::putField(config, "MANY-" + std::to_string(index), 37);
        config.resize(192, 0);
        frames.push_back(frame(zvts::makeMessage(24, coalescable)));
        frames.push_back(frames.front());
        frames.push_back(frame(zvts::makeMessage(45, single)));
        frames.push_back(frames.front());
        frames.push_back(frame(zvts::makeMessage(41, config)));
        return frames;
    }

    // The strangers, logged in; false when one was not.
    bool startStrangers()
    {
        std::vector<Service> services;
        for (size_t i = 0; i < kStrangers; ++i)
        {
            zvts::ServerOptions options;
            options.bindAddress = "0.0.0.0";
            options.listen = i < announced();
            servers_.push_back(std::make_unique<zvts::TestServer>(options));
            zvts::HubScript script;
            script.hubInfo.serverName = "Many " + std::to_string(i);
            script.hubInfo.serverSerial = "MANY-" + std::to_string(i);
            script.hubInfo.hostname = "many" + std::to_string(i);
            script.hubInfo.uuid[14] = static_cast<uint8_t>(0x80 | (i >> 8));
            script.hubInfo.uuid[15] = static_cast<uint8_t>(i);
            script.devices = {zvts::freeDevice(kDevice)};
            script.answerUse = false;
            zvts::installHubScript(*servers_.back(), script);
            if (i < announced())
                services.push_back({"Many " + std::to_string(i), "_zvusb._tcp", servers_.back()->port(),
                                    script.hubInfo.serverSerial, ""});
        }
        if (announced())
        {
            std::string why;
            EXPECT_TRUE(responder_.start(services, {}, &why)) << why;
            // Answers to the group: the responder sends all of them, in as
            // many datagrams as they take.
            settings_["/General/AutoFindMulticastResponse"] = "1";
            settings_["/General/AutoRefreshLookupPeriod"] = "4";
            settings_["/General/BonjourLookupTimeout"] = "2";
        }
        settings_["/General/ReverseLookup"] = "1";
        client_ = startClient(settings_);
        if (!client_)
            return false;
        if (announced())
        {
            // A lookup's worth at a time: all of them within a few lookups.
            waitUntil(
                [&] {
                    for (size_t i = 0; i < announced(); ++i)
                    {
                        zvts::TestServer* server = servers_[i].get();
                        bool in = false;
                        for (const auto& session : server->sessions())
                            for (const auto& m : session->received())
                                in = in || m.type == zvts::kHubInfoAck;
                        if (!in)
                            return false;
                    }
                    return true;
                },
                120s);
        }
        for (size_t i = 0; i < kStrangers; ++i)
        {
            zvts::TestServer* server = servers_[i].get();
            std::shared_ptr<zvts::Session> session;
            if (i < announced())
                session = loggedIn(*server);
            else
                waitUntil(
                    [&] {
                        session = server->connectOut(7573, kClientIPv4);
                        return session && session->waitFor(
                                              [](const zvts::Session::State& st) {
                                                  return std::any_of(st.received.begin(), st.received.end(),
                                                                     [](const zvts::Message& m) {
                                                                         return m.type == zvts::kHubInfoAck;
                                                                     });
                                              },
                                              10s);
                    },
                    60s);
            if (!session)
                return false;
            sessions_.push_back(session);
        }
        return waitUntil([&] { return deviceInfo(kUsersHost, kUsersDevice).find("ADDRESS:") == 0; }, 30s);
    }

    // 20 messages a second from each stranger, or (at full speed) another
    // 64 whenever less than 8 KiB of a stranger's wait to be sent, until
    // the time is up.
    void send(std::chrono::seconds length)
    {
        std::vector<std::vector<zvts::Bytes>> frames;
        for (size_t i = 0; i < sessions_.size(); ++i)
            frames.push_back(framesOf(i));
        std::vector<size_t> next(sessions_.size(), 0);
        const bool paced = flood() == Flood::ReReports20;
        const auto period = paced ? std::chrono::microseconds(50000) : std::chrono::microseconds(1000);
        const auto end = Clock::now() + length;
        for (auto tick = Clock::now(); Clock::now() < end; tick += period)
        {
            for (size_t i = 0; i < sessions_.size(); ++i)
            {
                const std::vector<zvts::Bytes>& own = frames[i];
                if (paced)
                {
                    sessions_[i]->sendRaw(own[next[i]++ % own.size()]);
                    continue;
                }
                if (sessions_[i]->unsentBytes() >= 8192)
                    continue;
                zvts::Bytes batch;
                for (int k = 0; k < 64; ++k)
                {
                    const zvts::Bytes& frame = own[next[i]++ % own.size()];
                    batch.insert(batch.end(), frame.begin(), frame.end());
                }
                sessions_[i]->sendRaw(std::move(batch));
            }
            std::this_thread::sleep_until(tick + period);
        }
    }

    std::vector<std::unique_ptr<zvts::TestServer>> servers_;
    std::vector<std::shared_ptr<zvts::Session>> sessions_;
};

TEST_P(ManyStrangers, TheUserIsAnsweredWithinASecondDuringTheFloodAndAfter)
{
    if (zvtest::kThreadSanitized)
        GTEST_SKIP() << "too slow with the thread checker; the connection group's scheduler tests cover its paths";
    startUsersServer();
    ASSERT_TRUE(startStrangers()) << sessions_.size() << " of " << kStrangers << " strangers logged in\n"
                                  << (client_ ? client_->log() : "");

    User user(*client_);
    user.start();
    send(kFlood);
    const auto during = user.nextPhase();
    // After the flood: what the client had taken in is still being handled.
    // (A round of USE, the attach and STOP USING may take longer than the
    // while: at least one USE is asked.)
    const auto stopped = Clock::now();
    waitUntil(
        [&] {
            const User::Figures f = user.figures();
            return user.worst() > kBound || (Clock::now() - stopped >= kAfter && f.uses >= 1 && f.versions >= 1);
        },
        60s);
    const auto after = user.nextPhase();
    user.stop();

    for (const auto* phase : {&during, &after})
    {
        const User::Figures& f = phase->first;
        std::printf(
            "  %s: %zu VERSION answered, worst %lld ms; %zu USE answered, worst %lld ms; longest wait %lld ms\n",
            phase == &during ? "during" : "after", f.versions, static_cast<long long>(f.worstVersion.count()), f.uses,
            static_cast<long long>(f.worstUse.count()), static_cast<long long>(phase->second.count()));
        SCOPED_TRACE(phase == &during ? "during the flood" : "after the flood");
        EXPECT_LE(phase->second.count(), kBound.count()) << "ms the user waited for an answer";
        EXPECT_GE(f.versions, 1u);
        EXPECT_GE(f.uses, 1u);
        const std::string log = client_->log();
        EXPECT_EQ(f.trouble, "") << log.substr(log.size() - std::min<size_t>(log.size(), 20000));
    }
}

INSTANTIATE_TEST_SUITE_P(, ManyStrangers,
                         ::testing::Combine(::testing::Values(Flood::ReReports20, Flood::ReReportsFullSpeed,
                                                              Flood::ReReportsMix),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Flood, Origin>>& row) {
                             return std::string(floodName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced64ConnectedIn192"
                                                                                 : "_ConnectedIn256");
                         });

INSTANTIATE_TEST_SUITE_P(, UnaskedTexts,
                         ::testing::Combine(::testing::Values(Flood::ReverseClientLists, Flood::ServerAdminReplies,
                                                              Flood::RemoteExecResponses, Flood::Text79s,
                                                              Flood::GadgetLists, Flood::CoalescableTexts,
                                                              Flood::SingleTexts),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Flood, Origin>>& row) {
                             return std::string(floodName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced" : "_ConnectedIn");
                         });

INSTANTIATE_TEST_SUITE_P(, ReportFloods,
                         ::testing::Combine(::testing::Values(Flood::Reports50k, Flood::Reports100k,
                                                              Flood::Churn100k, Flood::PendingAnswers300k),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Flood, Origin>>& row) {
                             return std::string(floodName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced" : "_ConnectedIn");
                         });

} // namespace
