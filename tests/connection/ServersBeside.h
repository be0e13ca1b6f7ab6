#pragma once

// Servers that behave, beside servers that do not: a connection manager
// with the manual list and the reverse listener (the client's side), a
// driver that counts what is handed on, two well-behaved servers (one in
// the manual list, one that multicast DNS offered) that ping every 100 ms
// and send a 20 MiB message, and a device in use on the first.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "payloads/QualifiedAddressPayload.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/StallingDriver.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"
#include "tests/testserver/TransferCodec.h"

namespace beside {

using namespace std::chrono_literals;
using namespace zvtest;
using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kFrameLimit = 52428800;
inline constexpr uint32_t kReplyLength = 65536;
inline constexpr uint32_t kLargeMessage = 20 * 1024 * 1024;
inline constexpr uint32_t kLargeTag = 0xB16;

// What the local side was handed, per connection: the small replies of a
// device (in order), and large messages.
class CountingDriver : public DriverSink
{
public:
    void queueDriverWork(MsgPtr msg, int32_t connectionId) override
    {
        if (!msg || msgType(msg) != MsgType::BulkIntTransferAck)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (msg->tag == kLargeTag && msg->payloadLength == kLargeMessage)
            ++large_[connectionId];
        else if (msg->payloadLength == kFrameLimit - kMsgHeaderSize)
            ++framesOfTheLimit_;
        else
        {
            uint32_t& next = nextSmall_[connectionId];
            outOfOrder_ += msg->tag != next || msg->payloadLength != 4 + kReplyLength;
            next = msg->tag + 1;
        }
        changed_.notify_all();
    }
    void notifyStopUsing(uint32_t, uint16_t) override {}

    uint32_t small(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = nextSmall_.find(connectionId);
        return found == nextSmall_.end() ? 0 : found->second;
    }
    size_t large(int32_t connectionId) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = large_.find(connectionId);
        return found == large_.end() ? 0 : found->second;
    }
    size_t outOfOrder() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return outOfOrder_;
    }
    size_t framesOfTheLimit() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return framesOfTheLimit_;
    }
    bool waitSmall(int32_t connectionId, uint32_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return nextSmall_[connectionId] >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, uint32_t> nextSmall_;
    std::map<int32_t, size_t> large_;
    size_t outOfOrder_ = 0;
    size_t framesOfTheLimit_ = 0;
};

// A server that behaves: answers the login and the client's pings, pings
// the client every 100 ms and notes when each answer comes.
class WellBehaved
{
public:
    explicit WellBehaved(const std::string& serial) : server(zvts::hubServer(serial))
    {
        server->setHandler(zvts::kServerPingAck, [this](zvts::Session&, const zvts::Message&) {
            std::lock_guard<std::mutex> lock(mutex_);
            answered_.push_back(Clock::now());
        });
    }
    ~WellBehaved() { stopPinging(); }

    void startPinging()
    {
        pinger_ = std::thread([this] {
            std::shared_ptr<zvts::Session> session = server->session(0, 30s);
            while (session && !stop_.load())
            {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sent_.push_back(Clock::now());
                }
                session->send(zvts::makeMessage(zvts::kServerPing));
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, 100ms, [this] { return stop_.load(); });
            }
        });
    }
    void stopPinging()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        if (pinger_.joinable())
            pinger_.join();
    }

    // Pings sent, answered, and the longest wait for an answer (of those
    // still unanswered too, until now). A ping counts as answered by the
    // first answer that comes after it: the client answers a burst of pings
    // with fewer answers once many wait to be sent, so answers cannot be
    // paired with pings one by one. That reads a stall at most one ping
    // late.
    struct Pings
    {
        size_t sent = 0;
        size_t answered = 0;
        std::chrono::milliseconds worst{0};
    };
    Pings pings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Pings p;
        p.sent = sent_.size();
        const auto now = Clock::now();
        auto answer = answered_.begin();
        for (const Clock::time_point sent : sent_)
        {
            answer = std::upper_bound(answer, answered_.end(), sent);
            const bool answeredYet = answer != answered_.end();
            p.answered += answeredYet ? 1 : 0;
            const auto end = answeredYet ? *answer : now;
            p.worst = std::max(p.worst, std::chrono::duration_cast<std::chrono::milliseconds>(end - sent));
        }
        return p;
    }

    std::unique_ptr<zvts::TestServer> server;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Clock::time_point> sent_;
    std::vector<Clock::time_point> answered_;
    std::atomic<bool> stop_{false};
    std::thread pinger_;
};

enum class Origin
{
    Announced,    // multicast DNS offered it
    ConnectingIn, // it connects in to the reverse listener
};

// The client's side: a connection manager with the manual list and the
// reverse listener, handing what it receives to a counting driver.
struct Client
{
    // With `quickTimeOut`, strangers that send nothing are closed in about
    // seven seconds (and come back); else at the program's 10-second ping
    // time-out.
    explicit Client(bool quickTimeOut = true)
    {
        app.set("/General/AutoRefreshLookupPeriod", "0");
        app.set("/General/ReverseLookupPort", "0");
        if (quickTimeOut)
        {
            app.set("/Transport/PingInterval", "1");
            app.set("/Transport/PingTimeout", "6");
        }
        manager = std::make_unique<ConnectionManager>(
            &app, [this] { return static_cast<DriverSink*>(&driver); },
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
        EXPECT_TRUE(recorder.waitFor(EventId::ShutdownApplication, 1, std::chrono::seconds(60)));
        manager.reset();
        pumpIdle();
    }

    void addManual(uint16_t port)
    {
        app.set("/Settings/ManualHubs", wxString::Format("127.0.0.1:%u", port));
        bus::post(EventId::RefreshLookups);
    }
    // Offered by multicast DNS (or by the manual list).
    void offer(uint16_t port, const std::string& serial, ServerOrigin origin = ServerOrigin::Announced)
    {
        LookupStateChangePayload found;
        found.transport = new TCPTransport(-1, &app, "127.0.0.1", port, false);
        found.serverSerial = wxString::FromUTF8(serial.c_str());
        found.origin = origin;
        bus::postPayload(EventId::ServerFound, found);
    }
    // The connection id of the server with this serial once it is bound, 0
    // before.
    int32_t boundId(const std::string& serial) const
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
    CountingDriver driver;
    ReverseLookupService* reverse = nullptr;
    std::unique_ptr<ConnectionManager> manager;
    BusRecorder recorder{{EventId::ConnectionStateChanged, EventId::ShutdownApplication}};
};

// A device in use on the server: answers bulk reads of 64 KiB for as long
// as it runs, at most 8 ahead of what the client passed on.
class Device
{
public:
    Device(zvts::TestServer& server, CountingDriver& driver, int32_t connectionId)
    {
        thread_ = std::thread([&server, &driver, connectionId, this] {
            std::shared_ptr<zvts::Session> session = server.session(0, 30s);
            for (uint32_t tag = 0; session && !stop_.load(); ++tag)
            {
                while (tag >= 8 && !stop_.load() && !driver.waitSmall(connectionId, tag - 8, 100ms))
                {
                }
                if (stop_.load())
                    break;
                session->send(zvts::makeMessage(zvts::kBulkIntTransferAck,
                                                StallingDriver::replyPayload(tag, kReplyLength), 1, tag));
                sent_.store(tag + 1);
            }
        });
    }
    ~Device() { stop(); }
    uint32_t stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return sent_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> sent_{0};
    std::thread thread_;
};

// The log's lines of connections it closed, for a failure's message.
inline std::vector<std::string> closings(LogCapture& log)
{
    std::vector<std::string> lines;
    for (const std::string& text : log.texts())
        if (text.find("shutting down connection") != std::string::npos)
            lines.push_back(text);
    return lines;
}

// Both well-behaved servers, bound, pinging, and a device on the first.
// With `foundUsesDevice`, the client also uses a device of the server that
// multicast DNS offered (which makes it one the user chose), and that
// device moves too.
struct Behaved
{
    explicit Behaved(Client& client, bool foundUsesDevice = false) : client_(client), largeFrame_(largeFrame())
    {
        client.addManual(listed.server->port());
        client.offer(found.server->port(), "FOUND-BY-MDNS");
        EXPECT_TRUE(pumpUntil([&] { return client.boundId("SERIAL-LISTED") && client.boundId("SERIAL-FOUND"); },
                              std::chrono::seconds(30)));
        listedId = client.boundId("SERIAL-LISTED");
        foundId = client.boundId("SERIAL-FOUND");
        if (foundUsesDevice)
        {
            // The server grants it (its script answers every use).
            QualifiedAddressPayload use;
            use.connectionId = static_cast<uint16_t>(foundId);
            use.address = 7;
            bus::postPayload(EventId::PerformUseDevice, use);
            EXPECT_TRUE(pumpUntil([&] { return countsAsChosen(foundId); }, std::chrono::seconds(30)));
        }
        listed.startPinging();
        found.startPinging();
        device = std::make_unique<Device>(*listed.server, client.driver, listedId);
        if (foundUsesDevice)
            foundDevice = std::make_unique<Device>(*found.server, client.driver, foundId);
    }

    // Whether the connection's large frames go by the room of the servers
    // the user chose.
    // `present`, when given, says whether the connection is still there
    // (a stranger that was cut comes back on a new one).
    bool countsAsChosen(int32_t connectionId, bool* present = nullptr)
    {
        bool chosen = false;
        const bool there = client_.manager->withConnection(
            static_cast<uint16_t>(connectionId), [&](Connection& c) { chosen = c.receiveCredit().isChosen(); });
        if (present)
            *present = there;
        return chosen;
    }

    // Each sends its large message again and waits till both are in: true
    // once both were handed on within `limit`; `took` is how long it took.
    // `meanwhile` runs on each look (strangers that come back, say).
    bool sendLargeAgain(std::chrono::seconds limit, std::chrono::milliseconds* took,
                        const std::function<void()>& meanwhile = nullptr)
    {
        const size_t listedBefore = client_.driver.large(listedId);
        const size_t foundBefore = client_.driver.large(foundId);
        const auto begin = Clock::now();
        for (WellBehaved* server : {&listed, &found})
            server->server->session(0)->sendRaw(largeFrame_);
        const bool taken = pumpUntil(
            [&] {
                if (meanwhile)
                    meanwhile();
                return client_.driver.large(listedId) > listedBefore && client_.driver.large(foundId) > foundBefore;
            },
            limit);
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        return taken;
    }

    // Each sends its large message; true once both were handed on.
    bool sendLarge(std::chrono::seconds limit)
    {
        for (WellBehaved* server : {&listed, &found})
            server->server->session(0)->sendRaw(largeFrame_);
        return pumpUntil([&] { return client_.driver.large(listedId) == 1 && client_.driver.large(foundId) == 1; },
                         limit);
    }

    // The large message as an LZ4 frame, made once: a server that spends
    // seconds making it (a sanitized build) would be silent meanwhile.
    static zvts::Bytes largeFrame()
    {
        zvts::Bytes payload(kLargeMessage);
        for (size_t k = 0; k < payload.size(); k += 4096)
            std::memset(&payload[k], static_cast<int>(k >> 12), 4096);
        return zvts::encodeFrame(zvts::makeMessage(zvts::kBulkIntTransferAck, payload, 2, kLargeTag),
                                 zvts::Compression::On);
    }

    // Stops pinging and the device; every ping was answered and every
    // reply passed on, in order. The connections the log says were closed
    // go with a failure.
    void check(std::chrono::milliseconds worstAllowed, LogCapture& log)
    {
        const uint32_t replies = device->stop();
        EXPECT_TRUE(pumpUntil([&] { return client_.driver.small(listedId) == replies; }, std::chrono::seconds(60)))
            << client_.driver.small(listedId) << " of " << replies;
        if (foundDevice)
        {
            const uint32_t foundReplies = foundDevice->stop();
            EXPECT_TRUE(
                pumpUntil([&] { return client_.driver.small(foundId) == foundReplies; }, std::chrono::seconds(60)))
                << client_.driver.small(foundId) << " of " << foundReplies;
            std::printf("  found's device: %u replies passed on\n", foundReplies);
        }
        EXPECT_EQ(client_.driver.outOfOrder(), 0u);
        for (WellBehaved* server : {&listed, &found})
        {
            server->stopPinging();
            EXPECT_TRUE(pumpUntil([&] { return server->pings().answered == server->pings().sent; },
                                  std::chrono::seconds(30)))
                << (server == &listed ? "listed" : "found") << " (connection "
                << (server == &listed ? listedId : foundId) << ")";
            const WellBehaved::Pings pings = server->pings();
            EXPECT_EQ(pings.answered, pings.sent);
            EXPECT_LE(pings.worst, worstAllowed)
                << pings.sent << " pings; connections closed: " << ::testing::PrintToString(closings(log));
            std::printf("  %s: %zu pings answered, longest wait %lld ms\n", server == &listed ? "listed" : "found",
                        pings.answered, static_cast<long long>(pings.worst.count()));
        }
        std::printf("  device: %u replies passed on\n", replies);
    }

    Client& client_;
    const zvts::Bytes largeFrame_;
    WellBehaved listed{"SERIAL-LISTED"};
    WellBehaved found{"SERIAL-FOUND"};
    int32_t listedId = 0;
    int32_t foundId = 0;
    std::unique_ptr<Device> device;
    std::unique_ptr<Device> foundDevice;
};

// What the tests allow a well-behaved server's ping to wait: far above
// what a quiet machine shows (the benchmark measures that), far below what
// the strangers could cause if they held anyone up (they are closed every
// five seconds and come back). The thread checker makes every copy and
// lock several times dearer: on two busy cores, beside another of these
// tests, a ping queued behind the 20 MiB message waited 8 s there with
// nothing held back, so that build gets more room; the others keep the
// bound that the old budget broke.
inline constexpr std::chrono::milliseconds kWorstPing = kThreadSanitized ? 20000ms : 8000ms;

} // namespace beside
