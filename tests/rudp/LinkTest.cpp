// The host driven as the transport drives it (a service thread and a writer
// thread) against a plain libenet host, in both roles: a thousand packets of
// 1 byte to 1 MiB each way, in order and byte-exact; a clean disconnect; a
// killed peer given up; a third host's connect ignored; the bounded send
// queue holding a writer that is faster than the path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "tests/rudp/LinkEnds.h"
#include "tests/rudp/UdpSockets.h"

using namespace rudptest;

namespace {

constexpr size_t kMessages = 1000;

void expectExchanged(EndState& adapter, EndState& plain, size_t messages)
{
    ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
    ASSERT_TRUE(plain.waitConnected()) << plain.error();
    EXPECT_TRUE(adapter.waitReceived(messages)) << adapter.error() << " after " << adapter.received();
    EXPECT_TRUE(plain.waitReceived(messages)) << plain.error() << " after " << plain.received();
    EXPECT_EQ(adapter.error(), "");
    EXPECT_EQ(plain.error(), "");
}

// Whether the thread sleeps in the kernel (waiting for a lock or a
// condition), from its state letter in /proc.
bool sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(ReliableUdpLink, WaitingSideExchangesWithAPlainHostAndSeesItsDisconnect)
{
    PlainEnd plain;
    AdapterEnd adapter(plain.address());
    adapter.start(false, 0, kMessages);
    plain.start(adapter.address(), 1, kMessages);
    expectExchanged(adapter, plain, kMessages);

    plain.disconnect(42);
    EXPECT_EQ(adapter.waitDisconnected(), std::optional<uint32_t>(42));
    EXPECT_TRUE(plain.waitDisconnected().has_value());
}

TEST(ReliableUdpLink, ConnectingSideExchangesWithAPlainHostAndSeesItsDisconnect)
{
    PlainEnd plain;
    AdapterEnd adapter(plain.address());
    plain.start(std::nullopt, 1, kMessages);
    adapter.start(true, 0, kMessages);
    expectExchanged(adapter, plain, kMessages);

    plain.disconnect(7);
    EXPECT_EQ(adapter.waitDisconnected(), std::optional<uint32_t>(7));
}

TEST(ReliableUdpLink, KilledPeerIsGivenUpWithinTheTimeOut)
{
    for (const bool connecting : {false, true})
    {
        SCOPED_TRACE(connecting ? "connecting side" : "waiting side");
        PlainEnd plain;
        AdapterEnd adapter(plain.address());
        const PeerTimeouts timeouts;
        adapter.start(connecting, 0, 20, timeouts);
        plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(adapter.address()), 1, 20);
        expectExchanged(adapter, plain, 20);

        // The plain host goes without a word; the next ping goes unanswered.
        const auto killed = Clock::now();
        plain.kill();
        EXPECT_EQ(adapter.waitDisconnected(), std::optional<uint32_t>(0));
        // Within a ping interval and the longest time-out, with room for a
        // loaded machine (the product's own maximum is 30 s).
        EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(500 + timeouts.maximum) * 4);
    }
}

TEST(ReliableUdpLink, ConnectFromAThirdHostIsIgnored)
{
    PlainEnd plain, stranger;
    AdapterEnd adapter(plain.address());
    adapter.start(false, 0, 0);
    stranger.start(adapter.address(), 1, 0);
    ASSERT_TRUE(eventually([&] { return adapter.host().counters().foreignDatagrams >= 1; }));

    plain.start(adapter.address(), 1, 0);
    ASSERT_TRUE(adapter.waitConnected());
    EXPECT_EQ(adapter.connectedFrom().port, ntohs(plain.address().sin_port));
    stranger.kill();
    EXPECT_EQ(stranger.datagramsReceived(), 0u);
    EXPECT_EQ(stranger.error(), "");
}

class ReliableUdpSendQueue : public ::testing::Test
{
protected:
    static constexpr size_t kMessage = 1024 * 1024;
    static constexpr size_t kFit = ReliableUdpHost::kSendQueueLimit / kMessage;

    void SetUp() override
    {
        plain.start(std::nullopt, 1, 0);
        adapter.start(true, 0, 0);
        ASSERT_TRUE(adapter.waitConnected());
        ASSERT_TRUE(plain.waitConnected());
        // No acknowledgement comes back while the peer is paused.
        plain.pause(true);
    }

    // A writer of 1 MiB packets, faster than a path that acknowledges
    // nothing: it gets as far as the queue allows and then waits.
    void startBlockedWriter(size_t count)
    {
        writer = std::thread([this, count] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            const std::vector<uint8_t> data(kMessage, 0x5A);
            for (size_t i = 0; i < count; ++i)
            {
                last = adapter.host().send(data.data(), data.size());
                if (last != ReliableUdpHost::SendResult::Queued)
                    return;
                adapter.host().flush();
                ++sent;
            }
        });
        ASSERT_TRUE(eventually([&] { return sent == kFit && tid != 0 && sleeping(tid); }));
        EXPECT_EQ(sent, kFit);
        EXPECT_EQ(adapter.host().counters().queuedBytes, kFit * kMessage);
    }

    void TearDown() override
    {
        plain.pause(false);
        adapter.stop();
        if (writer.joinable())
            writer.join();
    }

    PlainEnd plain;
    AdapterEnd adapter{plain.address()};
    std::thread writer;
    std::atomic<pid_t> tid{0};
    std::atomic<size_t> sent{0};
    std::atomic<ReliableUdpHost::SendResult> last{ReliableUdpHost::SendResult::Queued};
};

TEST_F(ReliableUdpSendQueue, WriterWaitsUntilThePeerAcknowledges)
{
    startBlockedWriter(2 * kFit);
    plain.pause(false);
    ASSERT_TRUE(eventually([&] { return sent == 2 * kFit; }));
    writer.join();
    // (The plain end checks its series; these packets are of another kind.)
    EXPECT_TRUE(eventually([&] { return plain.received() == 2 * kFit; }));
    EXPECT_TRUE(eventually([&] { return adapter.host().counters().queuedBytes == 0; }));
}

TEST_F(ReliableUdpSendQueue, WaitingWriterFindsNoPeerOnceTheHostIsDestroyed)
{
    startBlockedWriter(2 * kFit);
    adapter.stop();
    writer.join();
    EXPECT_EQ(sent, kFit);
    EXPECT_EQ(last, ReliableUdpHost::SendResult::NoPeer);
}
