#include <gtest/gtest.h>

#include "app/DelayedUseScheduler.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"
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
    DelayedUseScheduler scheduler(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    scheduler.scheduleUse(30, 7, 3);
    scheduler.scheduleUse(10, 7, 1);
    scheduler.scheduleUse(0, 7, 0);
    scheduler.scheduleUse(1, 7, -1);
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(postedAddresses(recorder), (std::vector<uint32_t>{0, 1, 10, 30}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(DelayedUseScheduler, PendingUsesAreDroppedAtShutdown)
{
    zvtest::BusRecorder recorder({EventId::UseDevice});
    {
        DelayedUseScheduler scheduler; // whole seconds
        scheduler.scheduleUse(5, 7, 3600);
        EXPECT_EQ(scheduler.pendingCount(), 1u);
    } // returns at once
    zvtest::pumpIdle();
    EXPECT_TRUE(postedAddresses(recorder).empty());
}

} // namespace
