// A transfer through a path that loses 3 % of the datagrams, once as it is
// and once while a stranger sprays acknowledgements forged to come from the
// peer's address: packed datagrams of 32 acknowledgements each, for every
// sequence number in turn and every session id, echoing a time 30 s back.
// Taken as they come, they would raise this side's round-trip time to tens
// of seconds, and with it the wait before each resend, until the transfer
// stalls. With them dropped (they name sends that never were) or cut out
// (they name nothing outstanding), the transfer completes as without them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/ForgingSocket.h"
#include "tests/rudp/LinkEnds.h"
#include "tests/rudp/UdpSockets.h"
#include "tests/support/LossyUdpRelay.h"

using namespace rudptest;

namespace {

constexpr size_t kMessages = 420;

// As in the lossy-link tests: a loaded machine must not end the link
// through the protocol's own 5 s.
const PeerTimeouts kPatient{32, 30000, 60000};

struct Transfer
{
    bool completed = false;
    double seconds = 0;
    ReliableUdpHost::Counters counters;
    uint64_t sprayed = 0;
};

Transfer transfer(bool spray)
{
    Transfer result;
    ForgingSocket forger;
    EXPECT_TRUE(forger.ok()) << "a raw socket needs root: " << forger.error();
    zvtest::ImpairmentSettings path;
    path.loss = 0.03;
    path.seed = 27;
    zvtest::LossyUdpRelay relay(path);
    PlainEnd plain;
    AdapterEnd adapter(relay.facingA());
    relay.start(adapter.address(), plain.address());
    adapter.start(false, 0, 0, kPatient);
    plain.start(relay.facingB(), 1, 0, kPatient);
    if (!adapter.waitConnected() || !plain.waitConnected())
    {
        ADD_FAILURE() << "no link: " << adapter.error() << plain.error();
        return result;
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sprayed{0};
    std::thread sprayer;
    if (spray)
        sprayer = std::thread([&] {
            // Bounded in time and count; paced, so that the relay's own
            // traffic gets through the same loopback.
            const auto end = Clock::now() + std::chrono::seconds(90);
            for (uint32_t round = 0; !stop && Clock::now() < end && round < 100000; ++round)
            {
                // The attacker's clock and this side's tell the same time.
                const auto echoed = static_cast<uint16_t>(enet_time_get() - 30000);
                const uint8_t channel = round % 8 == 7 ? 0xFF : 0;
                for (uint8_t session = 0; session < 4; ++session)
                {
                    enetbytes::Bytes d = enetbytes::header(0, session, true, 0x4321);
                    for (uint16_t i = 0; i < 32; ++i)
                        enetbytes::acknowledge(d, channel, static_cast<uint16_t>(round * 32 + i), echoed);
                    forger.send(relay.facingA(), adapter.address(), d);
                    ++sprayed;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

    const auto started = Clock::now();
    adapter.sendMore(kMessages);
    plain.sendMore(kMessages);
    result.completed = adapter.waitReceived(kMessages) && plain.waitReceived(kMessages);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop = true;
    if (sprayer.joinable())
        sprayer.join();
    EXPECT_EQ(adapter.error(), "");
    EXPECT_EQ(plain.error(), "");
    result.counters = adapter.host().counters();
    result.sprayed = sprayed;
    return result;
}

} // namespace

TEST(ReliableUdpForgedAcknowledgement, ALossyTransferUnderForgedAcknowledgementsCompletesAsWithout)
{
    const Transfer plain = transfer(false);
    ASSERT_TRUE(plain.completed);
    const Transfer forged = transfer(true);
    std::printf("420 messages each way through 3 %% loss: %.2f s, %.2f s under %llu forged datagrams "
                "(%llu dropped, %llu acknowledgements cut out); round trip %u ms, %u ms\n",
                plain.seconds, forged.seconds, static_cast<unsigned long long>(forged.sprayed),
                static_cast<unsigned long long>(forged.counters.forgedAcknowledgements),
                static_cast<unsigned long long>(forged.counters.staleAcknowledgements), plain.counters.roundTripTime,
                forged.counters.roundTripTime);
    EXPECT_TRUE(forged.completed);
    // Generous: without the checks it took minutes.
    EXPECT_LT(forged.seconds, 30.0);
    EXPECT_LT(forged.counters.roundTripTime, 5000u);
    EXPECT_GT(forged.counters.forgedAcknowledgements + forged.counters.staleAcknowledgements, 0u);
    // A genuine acknowledgement is never judged forged.
    EXPECT_EQ(plain.counters.forgedAcknowledgements, 0u);
}
