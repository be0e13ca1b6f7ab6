// Strangers that come and go cannot flood the log. A connection manager
// with the manual list and the plain reverse listener, and a flood of
// strangers connecting in from several threads at once, each doing one
// thing and leaving: closing at once, resetting, sending what is not a
// frame, an old protocol version, hub information too short, logging in
// and leaving a message, logging in with the serial of the user's server,
// or saying nothing until the client gives up on it. Every kind of line
// they cause comes at most once a second, the next saying how many were
// left out, while the server in the manual list logs its own end the
// moment it comes. Servers that multicast DNS answers offer and that cannot
// be reached give a line a second between them; the user's each give
// theirs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "lookup/ManualLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageBoxLog.h"
#include "tests/testserver/HubMessages.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

using namespace zvtest;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kUserSerial = "USER-HUB";
const std::string kStrangerText = "A stranger was here";

// The client's side: a connection manager with the manual list and the
// plain reverse listener on 127.0.0.1. A connection whose server has left
// closes within about a second (its next ping cannot be sent); silent
// servers are given up on at the program's ten-second ping time-out.
struct Client
{
    Client()
    {
        app.set("/General/AutoRefreshLookupPeriod", "0");
        app.set("/General/ReverseLookupPort", "0");
        app.set("/Transport/PingInterval", "1");
        manager = std::make_unique<ConnectionManager>(
            &app, [] { return static_cast<DriverSink*>(nullptr); },
            [this](ConnectionManager&) {
                ConnectionManager::Finders finders;
                finders.push_back(std::make_unique<ManualLookupService>(&app));
                ReverseListenerService::Options listener;
                listener.bindHost = "127.0.0.1";
                auto service = std::make_unique<ReverseLookupService>(&app, listener);
                reverse = service.get();
                finders.push_back(std::move(service));
                return finders;
            });
        LookupStateControlEvent start;
        start.lookupName = "Reverse";
        start.action = LookupControlAction::Start;
        bus::postPayload(EventId::LookupStateControl, start);
        EXPECT_TRUE(pumpUntil([&] { return reverse->listeningPort() != 0; }));
    }
    ~Client()
    {
        bus::post(EventId::ShutdownConnectionManager);
        EXPECT_TRUE(recorder.waitFor(EventId::ShutdownApplication, 1, 60s));
        manager.reset();
        pumpIdle();
    }

    // The id of the connection to the server with this serial once it is
    // logged in; 0 before.
    int boundId(const std::string& serial) const
    {
        for (const auto& record : recorder.recordsOf(EventId::ConnectionStateChanged))
        {
            ConnectionEvent report;
            if (bus::readPayload(*record.event, report) && report.serverSerial == wxString::FromUTF8(serial.c_str()) &&
                report.state == (ConnectionStatus::Started | ConnectionStatus::Bound))
                return report.connectionId;
        }
        return 0;
    }

    FakeApplication app;
    ReverseLookupService* reverse = nullptr;
    std::unique_ptr<ConnectionManager> manager;
    BusRecorder recorder{{EventId::ConnectionStateChanged, EventId::ShutdownApplication}};
};

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd != -1 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd != -1)
        ::close(fd);
    return -1;
}

void sendAll(int fd, const zvts::Bytes& bytes)
{
    for (size_t done = 0; done < bytes.size();)
    {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += static_cast<size_t>(sent);
    }
}

// Reads what the client sends until it closes the connection (false when
// the deadline passed or `stop` was set first).
bool waitForClientsClose(int fd, Clock::time_point deadline, const std::atomic<bool>& stop)
{
    uint8_t buffer[4096];
    while (Clock::now() < deadline && !stop.load())
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) != 1)
            continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

zvts::Bytes hubInfo(uint8_t protocolVersion, const std::string& serial)
{
    zvts::HubInfoFields fields;
    fields.protocolVersion = protocolVersion;
    fields.serverSerial = serial;
    return zvts::encodeFrame(zvts::hubInfoMessage(fields));
}

zvts::Bytes operator+(zvts::Bytes first, const zvts::Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// One stranger: what it sends once connected, and whether it then resets
// the connection instead of closing it.
struct Stranger
{
    const char* what;
    std::function<zvts::Bytes(int index)> says;
    bool reset = false;
};

const std::vector<Stranger>& strangers()
{
    static const std::vector<Stranger> all = {
        {"closes at once", nullptr},
        {"resets at once", nullptr, true},
        {"sends what is not a frame",
         [](int) {
             const std::string text = "GET / HTTP/1.0\r\n\r\n";
             return zvts::Bytes(text.begin(), text.end());
         }},
        {"an old protocol version", [](int index) { return hubInfo(7, "OLD-" + std::to_string(index)); }},
        {"hub information too short",
         [](int) { return zvts::encodeFrame(zvts::makeMessage(zvts::kHubInfo, zvts::Bytes(100))); }},
        {"logs in and leaves a message",
         [](int index) {
             zvts::Bytes text(kStrangerText.begin(), kStrangerText.end());
             text.push_back(0);
             return hubInfo(8, "STRANGER-" + std::to_string(index)) +
                    zvts::encodeFrame(zvts::makeMessage(24, text)); // a message box
         }},
        {"logs in with the user's server's serial", [](int) { return hubInfo(8, kUserSerial); }},
    };
    return all;
}

// A kind of line strangers cause, as the log shows it, and whether the
// flood surely causes it.
struct LineKind
{
    const char* what;
    std::function<bool(const std::string&)> is;
    bool surely = true;
};

} // namespace

// Strangers connecting in from 8 threads at once, as fast as the client
// takes them (an attacker after the log stays under the strangers' cap,
// where connections would be closed before they write a line), and 16 at a
// time that say nothing until the client gives up on them.
TEST(StrangerLines, StrangersConnectingInAndLeavingAddALineASecondOfEachKind)
{
    constexpr int kStrangers = 1400;
    constexpr int kThreads = 8;
    constexpr int kSilentAtOnce = 16;
    auto user = zvts::hubServer(kUserSerial);
    Client client;
    LogCapture log;
    MessageBoxLog boxes;
    client.app.set("/Settings/ManualHubs", wxString::Format("127.0.0.1:%u", user->port()));
    bus::post(EventId::RefreshLookups);
    ASSERT_TRUE(pumpUntil([&] { return client.boundId(kUserSerial) != 0; }, 30s));
    const int userId = client.boundId(kUserSerial);
    const std::string userEnd = "Connection " + std::to_string(userId) + " remotely disconnected gracefully (rx)";
    const uint16_t port = client.reverse->listeningPort();
    const size_t before = log.texts().size();

    static const std::regex endLine("^Connection (\\d+) (remotely disconnected|socket closed|closed \\(|receiving msg|"
                                    "sending msg)");
    auto isEnd = [userId](const std::string& line) {
        std::smatch match;
        return std::regex_search(line, match, endLine) && std::stoi(match[1].str()) != userId;
    };
    const std::vector<LineKind> kinds = {
        {"the end of a connection", isEnd},
        {"what is not a frame", [](const std::string& l) { return l.find("Data stream corruption") == 0; }},
        {"an old protocol version",
         [](const std::string& l) { return l.find("Protocol version 7 is not handled") == 0; }},
        {"hub information too short",
         [](const std::string& l) { return l.find("hub information of 100 bytes is shorter") != std::string::npos; }},
        {"a stranger's message", [](const std::string& l) { return l.find(kStrangerText) == 0; }},
        {"a login with a serial taken",
         [](const std::string& l) { return l.find("is logged in with that serial") != std::string::npos; }},
        {"a silent server",
         [userId](const std::string& l) {
             return l.find("Server ping timeout") == 0 &&
                    l.find("connection " + std::to_string(userId) + "...") == std::string::npos;
         }},
        {"the strangers' cap, should the flood reach it",
         [](const std::string& l) { return l.find("the client keeps at most 256 connections") != std::string::npos; },
         false},
    };
    // The lines about the user's connection, or those of the strangers
    // (of one kind).
    auto linesAbout = [&](bool aboutUser, const LineKind* only) {
        const std::vector<std::string> texts = log.texts();
        std::vector<std::string> out;
        for (size_t i = before; i < texts.size(); ++i)
        {
            const std::string& text = texts[i];
            const bool users = text.find("Connection " + std::to_string(userId) + " ") == 0 ||
                               text.find("connection " + std::to_string(userId) + "...") != std::string::npos;
            if (users == aboutUser && (!only || only->is(text)))
                out.push_back(text);
        }
        return out;
    };
    auto strangersLines = [&](const LineKind* only) { return linesAbout(false, only); };

    const Clock::time_point start = Clock::now();
    std::atomic<int> next{0};
    std::atomic<int> made{0};
    std::atomic<bool> flooding{true};
    std::atomic<bool> stop{false}; // the test ends early
    std::vector<std::thread> attackers;
    struct Joiner
    {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Joiner()
        {
            stop.store(true);
            for (std::thread& thread : threads)
                thread.join();
        }
    } joiner{attackers, stop};
    for (int t = 0; t < kThreads; ++t)
        attackers.emplace_back([&] {
            for (int i = next++; i < kStrangers && !stop.load(); i = next++)
            {
                while (client.manager->getConnectionCount() >= 200 && !stop.load())
                    std::this_thread::sleep_for(2ms);
                const int fd = connectTo(port);
                if (fd == -1)
                    continue;
                const Stranger& stranger = strangers()[static_cast<size_t>(i) % strangers().size()];
                if (stranger.says)
                    sendAll(fd, stranger.says(i));
                if (stranger.reset)
                {
                    const linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                ::close(fd);
                ++made;
            }
        });
    std::atomic<int> silentTimedOut{0};
    attackers.emplace_back([&] {
        while (flooding.load() && !stop.load())
        {
            std::vector<int> fds;
            for (int i = 0; i < kSilentAtOnce; ++i)
                if (const int fd = connectTo(port); fd != -1)
                    fds.push_back(fd);
            const Clock::time_point deadline = Clock::now() + 120s;
            for (const int fd : fds)
            {
                silentTimedOut += waitForClientsClose(fd, deadline, stop) ? 1 : 0;
                ::close(fd);
            }
        }
    });

    // Half-way, right after a stranger's end was written, the user's server
    // ends its connection: its line comes all the same, and alone. (Should
    // the flood have passed by then, strangers that leave at once are sent
    // until one's end is written.)
    ASSERT_TRUE(pumpUntil([&] { return made.load() >= kStrangers / 2; }, 300s));
    const size_t endsSoFar = strangersLines(&kinds[0]).size();
    Clock::time_point nudge = Clock::now() + 1s;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (strangersLines(&kinds[0]).size() > endsSoFar)
                return true;
            if (Clock::now() >= nudge)
            {
                if (const int fd = connectTo(port); fd != -1)
                    ::close(fd);
                nudge = Clock::now() + 100ms;
            }
            return false;
        },
        60s));
    user->session(0)->finish();
    EXPECT_TRUE(pumpUntil([&] { return log.countExact(userEnd) == 1; }, 30s))
        << userEnd << ::testing::PrintToString(linesAbout(true, nullptr));

    ASSERT_TRUE(pumpUntil([&] { return next.load() >= kStrangers + kThreads; }, 300s));
    flooding.store(false);
    ASSERT_TRUE(pumpUntil([&] { return client.manager->getConnectionCount() == 0; }, 120s));
    for (std::thread& attacker : attackers)
        attacker.join();
    attackers.clear();
    ASSERT_TRUE(pumpUntil([&] { return client.manager->getConnectionCount() == 0; }, 120s));
    pumpIdle();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();

    const std::vector<std::string> all = strangersLines(nullptr);
    SCOPED_TRACE(::testing::Message() << made.load() << " strangers and " << silentTimedOut.load()
                                      << " silent ones given up on, " << all.size() << " lines in " << seconds << " s");
    for (const LineKind& kind : kinds)
    {
        SCOPED_TRACE(kind.what);
        const std::vector<std::string> lines = strangersLines(&kind);
        if (kind.surely)
        {
            EXPECT_GE(lines.size(), 1u);
        }
        EXPECT_LE(lines.size(), 1u + static_cast<size_t>(seconds)) << ::testing::PrintToString(lines);
    }
    // Nothing else got through: a few lines a second in all.
    EXPECT_LE(all.size(), kinds.size() * (1u + static_cast<size_t>(seconds))) << ::testing::PrintToString(all);
    // The lines left out are counted in the next ones.
    static const std::regex note(" \\((\\d+) more like it left out\\)$");
    uint64_t endsLeftOut = 0;
    for (const std::string& line : strangersLines(&kinds[0]))
    {
        std::smatch match;
        if (std::regex_search(line, match, note))
            endsLeftOut += std::stoull(match[1].str());
    }
    EXPECT_GT(endsLeftOut, 0u);
    // The user's server's end was written once, with nothing left out.
    EXPECT_EQ(log.count(userEnd), 1u);
    EXPECT_EQ(log.countExact(userEnd), 1u);
}

// Every server offered by a multicast DNS answer whose connect fails gives
// the same line: a line a second of it for all of them, and the next one,
// a second on, counts the rest. The user's servers each give theirs.
TEST(StrangerLines, ServersThatCannotBeReachedGiveALineASecondOnlyWhenStrangersOfferThem)
{
    constexpr int kServers = 150;
    struct Row
    {
        const char* what;
        ServerOrigin origin;
        bool limited;
    } rows[] = {
        {"offered by multicast DNS answers", ServerOrigin::Announced, true},
        {"in the manual list", ServerOrigin::Listed, false},
    };
    zvts::RefusingPort refusing;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        FakeApplication app;
        app.set("/General/AutoRefreshLookupPeriod", "0");
        auto manager = std::make_unique<ConnectionManager>(
            &app, [] { return static_cast<DriverSink*>(nullptr); },
            [](ConnectionManager&) { return ConnectionManager::Finders(); });
        LogCapture log;
        int offered = 0;
        auto offer = [&](int count) {
            for (int i = 0; i < count; ++i, ++offered)
            {
                const wxString host = wxString::Format("127.0.5.%d", 1 + offered % 250);
                LookupStateChangePayload found;
                found.transport = new TCPTransport(-1, &app, host, refusing.port(), false);
                found.serverSerial = wxString::Format("%s:%u", host, refusing.port());
                found.origin = row.origin;
                bus::postPayload(EventId::ServerFound, found);
            }
            pumpIdle();
            // Each closes three seconds after its connect failed.
            return pumpUntil([&] { return manager->getConnectionCount() == 0; }, 120s);
        };
        const std::string line = "Could not connect to 127.0.5.";
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(offer(kServers));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        // More than a second after the last line.
        ASSERT_TRUE(offer(1));
        if (row.limited)
        {
            EXPECT_GE(log.count(line), 2u);
            EXPECT_LE(log.count(line), 2u + static_cast<size_t>(seconds));
            EXPECT_EQ(log.count(line) + log.leftOut(line), static_cast<size_t>(offered));
        }
        else
        {
            EXPECT_EQ(log.count(line), static_cast<size_t>(offered));
            EXPECT_EQ(log.leftOut(line), 0u);
        }
        BusRecorder shutdown{{EventId::ShutdownApplication}};
        bus::post(EventId::ShutdownConnectionManager);
        EXPECT_TRUE(shutdown.waitFor(EventId::ShutdownApplication, 1, 60s));
        manager.reset();
        pumpIdle();
    }
}
