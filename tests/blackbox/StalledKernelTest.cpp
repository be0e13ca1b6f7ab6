// A kernel that stops reading the client's replies while the server answers
// 256 MiB of bulk IN requests: the client holds the server back instead of
// keeping what it cannot pass on, and once the kernel reads again every
// reply arrives, complete and in order.
#include <string>

#include "tests/blackbox/BridgeHarness.h"
#include "tests/support/ProcessStatus.h"

namespace bridgetest {
namespace {

using zvtest::kSanitized;
using zvtest::statusKib;

class StalledKernel : public BridgeHarness
{
protected:
    void SetUp() override
    {
        startHub();
        addLoopback(2, &address);
        startClient();
        port = use(address);
        ASSERT_TRUE(port);
        fakekernel::DeviceInfo info;
        ASSERT_TRUE(port->enumerate(&info)) << client->log();
    }

    uint32_t address = 0;
    std::shared_ptr<KernelPort> port;
};

TEST_F(StalledKernel, ServerSending256MiBIsHeldBackAndEveryByteArrivesInOrder)
{
    constexpr uint32_t kLength = 65536;
    constexpr size_t kCount = 4096; // 256 MiB of replies
    constexpr uint64_t kTotal = uint64_t{kLength} * kCount;
    std::vector<uint8_t> expected(kLength);
    for (uint32_t k = 0; k < kLength; ++k)
        expected[k] = zvts::LoopbackModel::sourceByte(k);

    const pid_t pid = client->process().pid();
    const uint64_t rssBefore = statusKib(pid, "VmRSS");
    ASSERT_GT(rssBefore, 0u);
    const uint64_t producedBefore = hub->counters().bytesFromDevice;

    // The kernel stops reading, then asks for 256 MiB from the source
    // endpoint, which answers every request in full at once. (In batches:
    // a hub busy building all replies at once would answer no ping for
    // a while on a slow machine.)
    port->pauseReading(true);
    std::vector<uint32_t> seqnums;
    seqnums.reserve(kCount);
    constexpr size_t kBatch = 256;
    for (size_t i = 0; i < kCount; ++i)
    {
        seqnums.push_back(port->submit(bulkIn(6, kLength)));
        ASSERT_NE(seqnums.back(), 0u);
        if (seqnums.size() % kBatch != 0)
            continue;
        const uint64_t due = uint64_t{kLength} * seqnums.size();
        ASSERT_TRUE(
            zvtest::waitUntil([&] { return hub->counters().bytesFromDevice - producedBefore >= due; }, 120s))
            << "the hub answered " << (hub->counters().bytesFromDevice - producedBefore) / kLength << " of "
            << seqnums.size() << " requests\n"
            << client->log();
    }
    // Every reply is built. The kernel stays stalled until the server has
    // sent all it can: everything (the client took it all in), or what the
    // client and the sockets hold, after which the socket takes nothing more
    // (for seconds: a client that is merely slow on a loaded machine keeps
    // taking). Or the client has grown too much.
    auto session = hub->server().session(0);
    ASSERT_TRUE(session);
    uint64_t lastSent = 0;
    auto lastChange = std::chrono::steady_clock::now();
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            const uint64_t sent = session->sentBytes();
            const auto now = std::chrono::steady_clock::now();
            if (session->unsentBytes() == 0 || statusKib(pid, "VmRSS") > rssBefore + 64 * 1024)
                return true;
            if (sent != lastSent)
            {
                lastSent = sent;
                lastChange = now;
            }
            return now - lastChange >= 5s;
        },
        120s));
    EXPECT_GE(session->unsentBytes(), kTotal / 2) << "the client took in what the kernel did not read";

    port->pauseReading(false);
    uint64_t lastArrival = 0;
    for (size_t i = 0; i < kCount; ++i)
    {
        Reply reply;
        ASSERT_TRUE(port->takeReply(seqnums[i], &reply, 120s)) << "no reply to request " << i << "\n" << client->log();
        ASSERT_EQ(reply.status, 0) << "request " << i;
        ASSERT_EQ(reply.actualLength, kLength) << "request " << i;
        ASSERT_TRUE(reply.data == expected) << "the data of request " << i << " differs";
        ASSERT_GT(reply.arrival, lastArrival) << "request " << i << " answered out of order";
        lastArrival = reply.arrival;
    }

    // The peak of the client's resident size over the whole run.
    const uint64_t peak = statusKib(pid, "VmHWM");
    const uint64_t growthMib = peak > rssBefore ? (peak - rssBefore) / 1024 : 0;
    if (!kSanitized) // sanitizers keep freed memory in quarantine
    {
        EXPECT_LT(growthMib, 32u) << "resident size before " << rssBefore << " KiB, peak " << peak << " KiB";
    }
    RecordProperty("client_peak_growth_mib", std::to_string(growthMib));
}

} // namespace
} // namespace bridgetest
