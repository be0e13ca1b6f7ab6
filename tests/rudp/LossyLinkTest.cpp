// The link through a relay that drops 5 % of the datagrams, duplicates and
// reorders some and delays all: the same thousand packets each way, in
// order and byte-exact, in both roles, and no datagram of the real peer
// taken for a forgery.

#include <gtest/gtest.h>

#include "tests/rudp/LinkEnds.h"
#include "tests/support/LossyUdpRelay.h"

using namespace rudptest;

namespace {

constexpr size_t kMessages = 1000;

// Each end gives its peer up only after a packet went unacknowledged for
// 30 s. With the protocol's own 5 s, a loaded machine that holds a thread
// back while a 1 MiB message crosses (1200 fragments, about one in ten
// resent) can leave one fragment unacknowledged through the doubling
// time-outs up to their limit; once, in a loaded run, the link ended so in
// the middle of the exchange. The repair of loss, reordering and
// duplication is what is tested here; a link that stops moving still fails
// the waits below.
const PeerTimeouts kPatient{32, 30000, 60000};

void expectExchangedThroughRelay(bool adapterConnects, uint32_t seed)
{
    zvtest::LossyUdpRelay relay(zvtest::lossyPath(seed));
    PlainEnd plain;
    AdapterEnd adapter(relay.facingA());
    relay.start(adapter.address(), plain.address());
    if (adapterConnects)
    {
        plain.start(std::nullopt, 1, kMessages, kPatient);
        adapter.start(true, 0, kMessages, kPatient);
    }
    else
    {
        adapter.start(false, 0, kMessages, kPatient);
        plain.start(relay.facingB(), 1, kMessages, kPatient);
    }
    ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
    ASSERT_TRUE(plain.waitConnected()) << plain.error();
    EXPECT_TRUE(adapter.waitReceived(kMessages)) << adapter.error() << " after " << adapter.received();
    EXPECT_TRUE(plain.waitReceived(kMessages)) << plain.error() << " after " << plain.received();
    EXPECT_EQ(adapter.error(), "");
    EXPECT_EQ(plain.error(), "");

    // The relay did mistreat the traffic.
    const auto counters = relay.counters();
    EXPECT_GT(counters.dropped, counters.in / 40);
    EXPECT_GT(counters.duplicated, 0u);
    EXPECT_GT(counters.reordered, 0u);
    // Nothing the real peer sent, late, repeated or reordered, was taken
    // for a forgery.
    const ReliableUdpHost::Counters host = adapter.host().counters();
    EXPECT_EQ(host.foreignDatagrams, 0u);
    EXPECT_EQ(host.forgedDatagrams, 0u);
    EXPECT_EQ(host.forgedAcknowledgements, 0u);
    EXPECT_EQ(host.forgedSettings, 0u);
}

} // namespace

TEST(ReliableUdpLossyLink, WaitingSideThroughFivePercentLoss)
{
    expectExchangedThroughRelay(false, 11);
}

TEST(ReliableUdpLossyLink, ConnectingSideThroughFivePercentLoss)
{
    expectExchangedThroughRelay(true, 12);
}
