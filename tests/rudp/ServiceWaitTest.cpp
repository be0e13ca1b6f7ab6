// How a service call waits: it sleeps until a datagram arrives, wake() is
// called or the protocol's next timer (a resend, a ping) is due, so an idle
// link costs the service thread a few wake-ups a second, not a hundred.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>
#include <thread>

#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/UdpSockets.h"

using namespace enetbytes;
using namespace rudptest;

namespace {

// Times the calling thread went to sleep.
long sleeps()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Services until the peer holds a datagram from the host.
bool answered(ReliableUdpHost& host, const RawPeer& raw)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline)
    {
        ENetEvent event;
        host.service(event, 10);
        if (raw.pending())
            return true;
    }
    return false;
}

} // namespace

TEST(ReliableUdpServiceWait, ASilentLinkSleepsUntilItsNextTimer)
{
    struct Case
    {
        const char* name;
        bool connect;    // this side connects: its CONNECT waits to be resent
        bool connected;  // the raw peer verified it: pings and the bandwidth limit follow
        bool dataInFlight;
    };
    const Case cases[] = {
        {"waiting for the peer's connect", false, false, false},
        {"connect sent, not answered", true, false, false},
        {"connected, idle", true, true, false},
        {"connected, a packet not acknowledged", true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawPeer raw;
        auto host = makeHost(raw.address());
        ASSERT_TRUE(host);
        if (c.connect)
        {
            ASSERT_NE(host->connect(), nullptr);
            host->flush();
            const auto request = raw.receive();
            ASSERT_TRUE(request);
            if (c.connected)
            {
                Bytes verify = header(0, 0, true, 0x1234);
                verifyConnect(verify, {5, 1, 2, 900, 65536, 1, get32(&(*request)[44]), 1});
                raw.send(verify, host->localAddress());
                ENetEvent event;
                ASSERT_EQ(host->service(event, 5000), 1);
                ASSERT_EQ(event.type, ENET_EVENT_TYPE_CONNECT);
            }
        }
        if (c.dataInFlight)
        {
            const Bytes data(100, 0x42);
            ASSERT_EQ(host->send(data.data(), data.size()), ReliableUdpHost::SendResult::Queued);
            host->flush();
            ASSERT_TRUE(answered(*host, raw));
        }

        // The peer stays silent. Timers of the protocol are hundreds of
        // milliseconds apart (500 ms pings, resends after 500 ms and more,
        // the bandwidth limit a second after the connect).
        const long before = sleeps();
        ENetEvent event;
        EXPECT_EQ(host->service(event, 400), 0);
        EXPECT_LE(sleeps() - before, 4);
    }
}

TEST(ReliableUdpServiceWait, WakeEndsALongWaitAtOnce)
{
    RawPeer raw;
    auto host = makeHost(raw.address());
    ASSERT_TRUE(host);
    auto call = std::async(std::launch::async, [&] {
        ENetEvent event;
        return host->service(event, 60000);
    });
    // A wake before the wait begins counts as well.
    host->wake();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get(), 0);
}
