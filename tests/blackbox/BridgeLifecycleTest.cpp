// The real client attaching and detaching devices as their use starts and
// ends: STOP USING (also with many requests in flight, on the device that
// stops or on another one, some of them cancelled), the server ending the
// use, a dropped server connection, the kernel ending a device's
// connection, SIGTERM, Ctrl-C and a closed terminal, a refused bind, and the
// sysfs layout of kernels before 4.13.
#include "tests/blackbox/BridgeHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "tests/support/SyslogCatcher.h"

namespace bridgetest {
namespace {

TEST_F(BridgeHarness, StopUsingDetachesTheDevice)
{
    startHub();
    uint32_t address = 0;
    auto model = addLoopback(2, &address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));
    // A transfer still held by the device when the use ends.
    port->submit(bulkIn(1, 64));
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 1; }, 10s));

    std::string out;
    EXPECT_EQ(client->control("STOP USING," + qualified(address), &out), 0) << out;
    EXPECT_EQ(out.rfind("OK", 0), 0u) << out;
    EXPECT_TRUE(vhci().waitForDetach(port->port(), 20s)) << client->log();
    EXPECT_TRUE(vhci().waitPortFree(port->port(), 10s));
    EXPECT_TRUE(port->waitClosed(10s));
    EXPECT_TRUE(hub->waitBound(address, false));
    EXPECT_EQ(vhci().detachLines(), std::vector<std::string>{std::to_string(port->port())});

    // The device can be used again, on a fresh connection.
    auto again = use(address);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->enumerate(&info));
    EXPECT_EQ(transfer(*again, bulkIn(6, 32)).actualLength, 32u);
}

// One device's use ends while it has requests held by the device and the
// other device, on the same server connection, keeps many requests in
// flight on three endpoints: every request of the other device is answered
// once, whole, and in order on each endpoint, also while the detach runs.
TEST_F(BridgeHarness, StopUsingOneDeviceWhileTheOtherHasManyRequestsInFlight)
{
    startHub();
    uint32_t stopped = 0, kept = 0;
    auto stoppedModel = addLoopback(2, &stopped);
    addLoopback(2, &kept);
    startClient();
    std::shared_ptr<KernelPort> ports[2] = {use(stopped), use(kept)};
    ASSERT_TRUE(ports[0] && ports[1]);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(ports[0]->enumerate(&info));
    ASSERT_TRUE(ports[1]->enumerate(&info));

    constexpr int kHeld = 8;
    for (int i = 0; i < kHeld; ++i)
        ports[0]->submit(bulkIn(1, 512));
    ASSERT_TRUE(zvtest::waitUntil([&] { return stoppedModel->heldCount() == kHeld; }, 10s));

    // Traffic runs until the detach is done and then some more.
    constexpr int kBeforeStop = 200;
    constexpr int kAfterStop = 200;
    constexpr size_t kDepth = 24;
    std::atomic<bool> stopDone{false};
    std::atomic<int> answered{0};
    std::atomic<int> answeredAfterStop{0};
    std::atomic<int> wrong{0};
    std::atomic<int> outOfOrder{0};
    std::string firstWrong;
    std::thread traffic([&] {
        KernelPort& port = *ports[1];
        struct Sent
        {
            uint32_t seqnum;
            uint32_t ep;
            uint32_t length;
        };
        std::deque<Sent> inFlight;
        std::map<uint32_t, uint64_t> lastArrival; // per endpoint
        int submitted = 0;
        auto more = [&] { return !stopDone.load() || answeredAfterStop.load() < kAfterStop; };
        while (more() || !inFlight.empty())
        {
            while (more() && inFlight.size() < kDepth)
            {
                const uint32_t length = 1 + static_cast<uint32_t>(submitted * 997) % 20000;
                Submit request;
                switch (submitted % 3)
                {
                case 0:
                    request = bulkIn(6, length); // source
                    break;
                case 1:
                    request = bulkOut(7, randomBytes(length, static_cast<uint32_t>(submitted))); // sink
                    break;
                default:
                    request = bulkIn(3, 8); // interrupt
                    break;
                }
                const uint32_t seqnum = port.submit(request);
                if (!seqnum)
                    return;
                inFlight.push_back({seqnum, request.ep, submitted % 3 == 2 ? 8 : length});
                ++submitted;
            }
            const Sent sent = inFlight.front();
            inFlight.pop_front();
            Reply reply;
            if (!port.takeReply(sent.seqnum, &reply, 20s))
            {
                firstWrong = "no reply to " + std::to_string(sent.seqnum);
                ++wrong;
                return;
            }
            bool intact = reply.status == 0 && reply.actualLength == sent.length;
            if (intact && sent.ep == 6)
                for (uint32_t k = 0; k < sent.length && intact; ++k)
                    intact = reply.data.size() == sent.length && reply.data[k] == zvts::LoopbackModel::sourceByte(k);
            if (!intact && wrong++ == 0)
                firstWrong = "reply " + std::to_string(sent.seqnum) + " on ep " + std::to_string(sent.ep) +
                             ": status " + std::to_string(reply.status) + ", " + std::to_string(reply.actualLength) +
                             " of " + std::to_string(sent.length) + " bytes";
            uint64_t& last = lastArrival[sent.ep];
            if (reply.arrival <= last)
                ++outOfOrder;
            last = reply.arrival;
            ++answered;
            if (stopDone.load())
                ++answeredAfterStop;
        }
    });

    const bool started = zvtest::waitUntil([&] { return answered.load() >= kBeforeStop || wrong.load() > 0; }, 30s);
    std::string out;
    EXPECT_EQ(client->control("STOP USING," + qualified(stopped), &out), 0) << out;
    EXPECT_TRUE(vhci().waitForDetach(ports[0]->port(), 20s)) << client->log();
    EXPECT_TRUE(ports[0]->waitClosed(10s));
    EXPECT_TRUE(hub->waitBound(stopped, false));
    stopDone = true;
    traffic.join();

    EXPECT_TRUE(started);
    EXPECT_GE(answeredAfterStop.load(), kAfterStop) << firstWrong;
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_EQ(outOfOrder.load(), 0);
    // The kept device goes on after all that.
    EXPECT_EQ(transfer(*ports[1], bulkIn(6, 64)).actualLength, 64u);
    EXPECT_EQ(vhci().attachedCount(), 1u);
}

// The device's own requests in flight on three endpoints, a share of them
// cancelled while their replies may already be on the way, when its use
// ends: each request gets one answer at most (its reply, or -104 when the
// cancel came first; the fake kernel reports a second one), replies come
// whole and in order on each endpoint, the device can be used again and the
// client ends cleanly (under the sanitizers: no report and no leak).
// Requests the kernel sends while the use ends reach the server after its
// unbind, which refuses them: the hub notes each, and their answers, if any
// reach the kernel before the detach, carry an error.
TEST_F(BridgeHarness, CancelsAndStopUsingWhileTheDeviceHasManyRequestsInFlight)
{
    startHub();
    uint32_t address = 0;
    addLoopback(2, &address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));

    constexpr int kBeforeStop = 300;
    constexpr size_t kDepth = 32;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopSent{false};
    std::atomic<int> answered{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> wrong{0};
    std::atomic<int> outOfOrder{0};
    std::string firstWrong;
    std::thread traffic([&] {
        struct Sent
        {
            uint32_t seqnum;
            uint32_t unlink; // 0: not cancelled
            uint32_t ep;
            uint32_t length;
        };
        std::deque<Sent> inFlight;
        std::map<uint32_t, uint64_t> lastArrival; // per endpoint
        auto fail = [&](const std::string& text) {
            if (wrong++ == 0)
                firstWrong = text;
        };
        int submitted = 0;
        for (;;)
        {
            while (!stopping.load() && inFlight.size() < kDepth)
            {
                const uint32_t length = 1 + static_cast<uint32_t>(submitted * 1031) % 16384;
                Submit request;
                uint32_t expected = length;
                switch (submitted % 4)
                {
                case 0:
                    request = bulkIn(6, length); // source: answered at once
                    break;
                case 1:
                    request = bulkOut(7, randomBytes(length, static_cast<uint32_t>(submitted))); // sink
                    break;
                case 2:
                    request = bulkIn(3, 8); // interrupt
                    expected = 8;
                    break;
                default:
                    request = bulkIn(1, 64); // loop IN: held until cancelled
                    expected = 64;
                    break;
                }
                const uint32_t seqnum = port->submit(request);
                if (!seqnum)
                    break; // the connection is gone
                // Every held request is cancelled, and every fifth of the
                // others, racing its reply.
                const bool cancel = request.ep == 1 || submitted % 5 == 0;
                inFlight.push_back({seqnum, cancel ? port->unlink(seqnum) : 0, request.ep, expected});
                ++submitted;
            }
            if (inFlight.empty())
                return;
            const Sent sent = inFlight.front();
            inFlight.pop_front();
            Reply reply;
            bool replied = false, gone = false;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!replied && !gone)
            {
                // A cancelled request's answer may be either of two.
                if (port->takeReply(sent.seqnum, &reply, sent.unlink ? 1ms : 20ms))
                    replied = true;
                else if (Reply u; sent.unlink && port->takeReply(sent.unlink, &u, 0ms) && u.status == -104)
                    break;
                else if (port->closed())
                    gone = true;
                else if (std::chrono::steady_clock::now() > deadline)
                {
                    fail("no answer to " + std::to_string(sent.seqnum) + " on ep " + std::to_string(sent.ep));
                    return;
                }
            }
            if (gone)
                return; // the rest is given back by the kernel itself
            if (!replied)
            {
                ++cancelled;
                continue;
            }
            if (sent.ep == 1)
                fail("held request " + std::to_string(sent.seqnum) + " answered without data to loop");
            bool intact = reply.status == 0 && reply.actualLength == sent.length;
            if (intact && sent.ep == 6)
                for (uint32_t k = 0; k < sent.length && intact; ++k)
                    intact = reply.data.size() == sent.length && reply.data[k] == zvts::LoopbackModel::sourceByte(k);
            if (!intact && !(stopSent.load() && reply.status != 0))
                fail("reply " + std::to_string(sent.seqnum) + " on ep " + std::to_string(sent.ep) + ": status " +
                     std::to_string(reply.status) + ", " + std::to_string(reply.actualLength) + " of " +
                     std::to_string(sent.length) + " bytes");
            uint64_t& last = lastArrival[sent.ep];
            if (reply.arrival <= last)
                ++outOfOrder;
            last = reply.arrival;
            ++answered;
        }
    });

    const bool started = zvtest::waitUntil([&] { return answered.load() >= kBeforeStop || wrong.load() > 0; }, 60s);
    std::string out;
    stopSent = true;
    EXPECT_EQ(client->control("STOP USING," + qualified(address), &out), 0) << out;
    EXPECT_TRUE(vhci().waitForDetach(port->port(), 20s)) << client->log();
    EXPECT_TRUE(port->waitClosed(10s));
    stopping = true;
    traffic.join();

    EXPECT_TRUE(started);
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_TRUE(hub->waitBound(address, false));

    auto again = use(address);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->enumerate(&info));
    EXPECT_EQ(transfer(*again, bulkIn(6, 4096)).actualLength, 4096u);
    ASSERT_TRUE(client->terminate(10s)) << client->log();
    EXPECT_EQ(client->process().exitCode(), 0);
    EXPECT_EQ(client->process().termSignal(), 0);
    const std::string refused = "for device " + std::to_string(address) + ", which it has not bound";
    for (const std::string& e : hub->errors())
        EXPECT_NE(e.find(refused), std::string::npos) << e;
    hub.reset(); // its errors are checked
}

TEST_F(BridgeHarness, ServerEndingTheUseDetachesTheDevice)
{
    startHub();
    uint32_t address = 0;
    addLoopback(2, &address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));

    ASSERT_TRUE(hub->releaseDevice(address));
    EXPECT_TRUE(vhci().waitForDetach(port->port(), 20s)) << client->log();
    EXPECT_TRUE(port->waitClosed(10s));
    EXPECT_TRUE(vhci().waitPortFree(port->port(), 10s));
    EXPECT_EQ(vhci().attachedCount(), 0u);
}

TEST_F(BridgeHarness, DroppedServerConnectionDetachesAndTheDeviceCanBeUsedAgain)
{
    startHub();
    uint32_t address = 0;
    auto model = addLoopback(2, &address);
    uint32_t other = 0;
    addLoopback(3, &other);
    startClient();
    auto port = use(address);
    auto otherPort = use(other);
    ASSERT_TRUE(port && otherPort);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));

    // A request in flight when the connection goes.
    port->submit(bulkIn(1, 64));
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 1; }, 10s));

    hub->dropConnections();
    for (auto& p : {port, otherPort})
    {
        EXPECT_TRUE(vhci().waitForDetach(p->port(), 20s)) << client->log();
        EXPECT_TRUE(p->waitClosed(10s));
        EXPECT_TRUE(vhci().waitPortFree(p->port(), 10s));
    }

    // The client finds the server again and the device works as before.
    ASSERT_TRUE(hub->waitLoggedIn(1, 30s)) << client->log();
    ASSERT_TRUE(waitListed(address));
    auto again = use(address);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->enumerate(&info));
    const std::vector<uint8_t> data = randomBytes(3000, 3);
    EXPECT_EQ(transfer(*again, bulkOut(2, data)).actualLength, data.size());
    EXPECT_TRUE(transfer(*again, bulkIn(1, 3000)).data == data);
    EXPECT_EQ(client->process().running(), true);
}

TEST_F(BridgeHarness, KernelEndingTheConnectionHandsTheDeviceBack)
{
    startHub();
    uint32_t address = 0;
    addLoopback(2, &address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));

    // vhci_hcd gives up on the device by itself (no detach line of ours):
    // the client releases it on the server, and the next use attaches it
    // afresh.
    port->disconnect();
    EXPECT_TRUE(hub->waitBound(address, false, 20s)) << client->log();
    EXPECT_TRUE(client->waitForLog("ended, vhci_hcd port"));
    EXPECT_TRUE(vhci().detachLines().empty());
    auto again = use(address);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->enumerate(&info));
    EXPECT_EQ(transfer(*again, bulkIn(6, 100)).actualLength, 100u);
}

TEST_F(BridgeHarness, SigtermWithDevicesAttachedExitsPromptly)
{
    startHub();
    uint32_t first = 0, second = 0;
    auto model = addLoopback(2, &first);
    addLoopback(3, &second);
    startClient();
    auto a = use(first);
    auto b = use(second);
    ASSERT_TRUE(a && b);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(a->enumerate(&info));
    // Requests in flight: one the device holds, more queued behind it.
    for (int i = 0; i < 4; ++i)
        a->submit(bulkIn(1, 512));
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 4; }, 10s));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->terminate(10s)) << "the client did not end within 10 s of SIGTERM\n" << client->log();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    EXPECT_EQ(client->process().exitCode(), 0);
    EXPECT_EQ(client->process().termSignal(), 0);
    // Both devices were detached on the way out.
    EXPECT_TRUE(vhci().waitForDetach(a->port(), 1s));
    EXPECT_TRUE(vhci().waitForDetach(b->port(), 1s));
    EXPECT_TRUE(a->waitClosed(5s));
    EXPECT_TRUE(b->waitClosed(5s));
    EXPECT_EQ(vhci().attachedCount(), 0u);
}

// The program as a console instance started by the test itself: with the
// default reaction to every signal (whatever the test runner ignores), and
// optionally as the leader of a session on a terminal of its own, so that
// closing the terminal hangs it up as a closed terminal window does.
class ConsoleProcess
{
public:
    ~ConsoleProcess()
    {
        if (pid_ > 0 && !ended_)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }

    bool start(const std::vector<std::string>& argv, bool onTerminal)
    {
        std::string slave;
        if (onTerminal)
        {
            // The sandbox's /dev may have no terminals of the host's: then
            // a private instance of them.
            if (access("/dev/pts/ptmx", F_OK) != 0 &&
                mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
                return false;
            master_ = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || !ptsname(master_))
                return false;
            slave = ptsname(master_);
            fcntl(master_, F_SETFL, O_NONBLOCK);
        }
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
        {
            for (int s = 1; s < NSIG; ++s)
                ::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            setsid();
            // A session leader opening a terminal makes it its controlling one.
            const int fd = open(onTerminal ? slave.c_str() : "/dev/null", O_RDWR);
            for (int n = 0; n <= 2; ++n)
                dup2(fd, n);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return true;
    }

    void signal(int sig) { kill(pid_, sig); }

    // The terminal goes away.
    void hangUp()
    {
        close(master_);
        master_ = -1;
    }

    bool wait(std::chrono::milliseconds timeout)
    {
        return zvtest::waitUntil(
            [this] {
                if (master_ >= 0)
                {
                    char buffer[4096]; // whatever it printed
                    while (read(master_, buffer, sizeof buffer) > 0)
                    {
                    }
                }
                ended_ = ended_ || waitpid(pid_, &status_, WNOHANG) == pid_;
                return ended_;
            },
            timeout);
    }
    bool exitedWithZero() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    std::string howItEnded() const
    {
        if (!ended_)
            return "running";
        return WIFEXITED(status_) ? "exit code " + std::to_string(WEXITSTATUS(status_))
                                  : std::string("signal ") + strsignal(WTERMSIG(status_));
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Ctrl-C and a terminal that goes away end a console instance the way
// SIGTERM does: the device in use is released (detached from vhci_hcd, its
// server connection closed), the control channels are removed and the exit
// code is 0.
TEST_F(BridgeHarness, InterruptAndHangUpEndAConsoleInstanceLikeSigterm)
{
    startHub();
    uint32_t address = 0;
    addLoopback(2, &address);
    const struct
    {
        const char* name;
        int signal; // sent with kill; 0: the terminal is closed
        const char* logged;
    } rows[] = {
        {"SIGTERM", SIGTERM, "Caught SIGTERM, shutting down client"},
        {"SIGINT", SIGINT, "Caught SIGINT, shutting down client"},
        {"SIGHUP", SIGHUP, "Caught SIGHUP, shutting down client"},
        {"terminal closed", 0, "Caught SIGHUP, shutting down client"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        zvtest::SyslogCatcher syslog;
        makeClient();
        ConsoleProcess process;
        ASSERT_TRUE(process.start(client->commandLine(), row.signal == 0));
        ASSERT_TRUE(waitListed(address)) << list() << client->log();
        auto port = use(address);
        ASSERT_TRUE(port);
        fakekernel::DeviceInfo info;
        ASSERT_TRUE(port->enumerate(&info));
        ASSERT_TRUE(hub->waitBound(address, true));

        if (row.signal != 0)
            process.signal(row.signal);
        else
            process.hangUp();
        ASSERT_TRUE(process.wait(20s)) << client->log();
        EXPECT_TRUE(process.exitedWithZero()) << process.howItEnded() << "\n" << client->log();
        EXPECT_TRUE(vhci().waitForDetach(port->port(), 5s));
        EXPECT_TRUE(port->waitClosed(5s));
        // The server sees the connection end, which frees the device there.
        EXPECT_TRUE(zvtest::waitUntil([&] { return hub->loggedInCount() == 0; }, 10s)) << client->log();
        for (const char* channel : {"/tmp/zvclient", "/tmp/zvclient_response", "/tmp/zvclient_ipc/socket"})
            EXPECT_EQ(access(channel, F_OK), -1) << channel;
        EXPECT_FALSE(syslog.waitFor(row.logged).empty());
    }
}

TEST_F(BridgeHarness, RefusedBindAttachesNothing)
{
    startHub();
    uint32_t address = 0;
    addLoopback(2, &address);
    startClient();
    hub->refuseBinds(-9); // in use elsewhere
    std::string out;
    EXPECT_NE(client->control("USE," + qualified(address), &out), 0);
    EXPECT_EQ(out.rfind("FAILED", 0), 0u) << out;
    EXPECT_TRUE(vhci().attachLines().empty());

    hub->refuseBinds(0);
    auto port = use(address);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->devid(), 4u);
}

// Kernels before 4.13: one status file, no hubs, no super speed.
TEST_F(BridgeHarness, OlderSysfsLayoutUnderAnOldKernelRelease)
{
    startHub();
    uint32_t high = 0, super = 0;
    auto model = addLoopback(2, &high);
    addLoopback(3, &super);
    zvtest::BlackBoxClient::Options options;
    options.vhci = zvtest::BlackBoxClient::Vhci::OldLayout;
    options.commandPrefix = {"/usr/bin/setarch", "x86_64", "--uname-2.6"};
    startClient(options);

    auto port = use(high);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port(), 0);
    EXPECT_EQ(port->speed(), 3);
    EXPECT_EQ(vhci().attachLines().front().rfind("0 ", 0), 0u) << vhci().attachLines().front();
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));
    const std::vector<uint8_t> data = randomBytes(10000, 8);
    EXPECT_EQ(transfer(*port, bulkOut(2, data)).actualLength, data.size());
    EXPECT_TRUE(transfer(*port, bulkIn(1, 10000)).data == data);

    // A super-speed device cannot go on this kernel: the client says so and
    // hands the device back to the server.
    std::string out;
    client->control("USE," + qualified(super), &out);
    EXPECT_TRUE(client->waitForLog("is a USB 3.0 device, please plug it into a USB 2.0 hub or port")) << client->log();
    EXPECT_TRUE(zvtest::waitUntil([&] { return hub->counters().binds == 2 && hub->counters().unbinds == 1; }, 20s));
    EXPECT_EQ(hub->boundSession(super), 0u);
    EXPECT_EQ(vhci().attachLines().size(), 1u);

    EXPECT_EQ(client->control("STOP USING," + qualified(high), &out), 0) << out;
    EXPECT_TRUE(vhci().waitForDetach(port->port(), 20s));
    EXPECT_EQ(vhci().detachLines(), std::vector<std::string>{"0"});
}

} // namespace
} // namespace bridgetest
