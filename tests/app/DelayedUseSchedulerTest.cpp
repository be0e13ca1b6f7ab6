/*
 * Checks that a device use scheduled with a delay in seconds is posted as a UseDevice event once
 * that time has passed. A manual timer lets the first test move time by itself; the second uses
 * the scheduler's own timer and destroys it with a use pending.
 */
#include <gtest/gtest.h>

#include "app/DelayedUseScheduler.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
#include "tests/app/ManualTimer.h"
#include "tests/support/BusHarness.h"

namespace {

std::vector<uint32_t> postedAddresses(const zvtest::BusRecorder& recorder)
{
    std::vector<uint32_t> out;
    for (const auto& record : recorder.recordsOf(EventId::UseDevice))
    {
        QualifiedAddressPayload payload;
        EXPECT_TRUE(bus::readPayload(*record.event, payload));
        EXPECT_EQ(payload.connectionId, 7);
        out.push_back(payload.address);
    }
    return out;
}

TEST(DelayedUseScheduler, PostsEachUseWhenItsTimeHasCome)
{
    zvtest::BusRecorder recorder({EventId::UseDevice});
    auto timer = std::make_unique<zvtest::ManualTimer>();
    // Taken before the move: the scheduler then owns the timer, but the object stays where it is,
    // so the reference remains good.
    zvtest::ManualTimer& clock = *timer;
    DelayedUseScheduler scheduler(std::chrono::seconds(1), std::move(timer));
    scheduler.scheduleUse(30, 7, 3);
    scheduler.scheduleUse(10, 7, 1);
    scheduler.scheduleUse(0, 7, 0);
    scheduler.scheduleUse(1, 7, -1);
    // No delay (or a negative one): at once, in the order given.
    clock.advance(std::chrono::milliseconds(0));
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice, 2));
    EXPECT_EQ(postedAddresses(recorder), (std::vector<uint32_t>{0, 1}));
    // The others after their number of seconds, in the order of their due
    // times.
    clock.advance(std::chrono::milliseconds(999));
    zvtest::pumpIdle();
    EXPECT_EQ(recorder.count(EventId::UseDevice), 2u);
    // 999 ms and 1 ms make up the full second of address 10; two seconds more reach the three of
    // address 30.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice, 3));
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice, 4));
    EXPECT_EQ(postedAddresses(recorder), (std::vector<uint32_t>{0, 1, 10, 30}));
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(DelayedUseScheduler, PendingUsesAreDroppedAtShutdown)
{
    zvtest::BusRecorder recorder({EventId::UseDevice});
    const auto start = std::chrono::steady_clock::now();
    {
        // A destructor that sat out the hour would break the one-minute limit, which is wide
        // enough for a slow machine.
        DelayedUseScheduler scheduler; // whole seconds, its own timer thread
        scheduler.scheduleUse(5, 7, 3600);
    } // returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    zvtest::pumpIdle();
    EXPECT_TRUE(postedAddresses(recorder).empty());
}

} // namespace
