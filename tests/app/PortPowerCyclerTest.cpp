/*
 * Checks that a port power cycle asks for power off at once and for power on two seconds later,
 * and that the timer for such delays keeps its order, waits and cancels. The cycler tests pass in
 * a clock they move by hand, so the two seconds cost no real time, and read the requests back from
 * the bus. The ThreadDelayTimer tests run on real time, so their actions report through a mutex or
 * an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/PortPowerCycler.h"
#include "app/ThreadDelayTimer.h"
#include "payloads/Bus.h"
#include "payloads/PortPowerControlPayload.h"
#include "tests/app/ManualTimer.h"
#include "tests/support/BusHarness.h"

namespace {

struct PowerRequest
{
    uint32_t address;
    uint16_t connectionId;
    // 0 asks for power off, 1 for power on.
    int on;
    bool operator==(const PowerRequest& o) const
    {
        return address == o.address && connectionId == o.connectionId && on == o.on;
    }
};

// Lets a failed comparison print the requests in readable form.
std::ostream& operator<<(std::ostream& os, const PowerRequest& r)
{
    return os << "{" << r.address << "," << r.connectionId << ",on " << r.on << "}";
}

// Keeps the order of the recording, so comparing with a list checks the sequence as well as the
// contents.
std::vector<PowerRequest> powerRequests(const zvtest::BusRecorder& recorder)
{
    std::vector<PowerRequest> out;
    for (const auto& record : recorder.recordsOf(EventId::PerformPortPowerControl))
    {
        PortPowerControlPayload payload;
        EXPECT_TRUE(bus::readPayload(*record.event, payload));
        out.push_back({payload.address, payload.connectionId, payload.on});
    }
    return out;
}

TEST(PortPowerCycler, OffAtOnceAndOnTwoSecondsLater)
{
    zvtest::BusRecorder recorder({EventId::PerformPortPowerControl});
    auto timer = std::make_unique<zvtest::ManualTimer>();
    // Taken before the move: the cycler owns the timer afterwards, and this reference is good only
    // as long as the timer lives.
    zvtest::ManualTimer& clock = *timer;
    PortPowerCycler cycler(std::move(timer));

    cycler.handlePortPowerCycle(7, 3);
    cycler.handlePortPowerCycle(9, 4);
    zvtest::pumpIdle();
    EXPECT_EQ(powerRequests(recorder), (std::vector<PowerRequest>{{7, 3, 0}, {9, 4, 0}}));

    // One millisecond short of the delay, so only the two off requests may be there.
    clock.advance(std::chrono::milliseconds(1999));
    zvtest::pumpIdle();
    EXPECT_EQ(recorder.count(EventId::PerformPortPowerControl), 2u);

    // Completes 2000 ms, which makes both power-on actions due at the same moment; the manual
    // timer runs equal times in the order they were scheduled, so 7 comes before 9.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(recorder.waitFor(EventId::PerformPortPowerControl, 4));
    EXPECT_EQ(powerRequests(recorder),
              (std::vector<PowerRequest>{{7, 3, 0}, {9, 4, 0}, {7, 3, 1}, {9, 4, 1}}));
}

TEST(PortPowerCycler, StoppingDropsThePendingPowerOn)
{
    zvtest::BusRecorder recorder({EventId::PerformPortPowerControl});
    auto timer = std::make_unique<zvtest::ManualTimer>();
    zvtest::ManualTimer& clock = *timer;
    PortPowerCycler cycler(std::move(timer));
    cycler.handlePortPowerCycle(7, 3);
    cycler.stop();
    EXPECT_EQ(clock.pending(), 0u);
    // Well past the two seconds, so a power-on that had survived the stop would show up here.
    clock.advance(std::chrono::seconds(5));
    zvtest::pumpIdle();
    EXPECT_EQ(powerRequests(recorder), (std::vector<PowerRequest>{{7, 3, 0}}));
}

TEST(ThreadDelayTimer, RunsActionsInDueOrderOnItsThread)
{
    ThreadDelayTimer timer;
    std::mutex mutex;
    std::vector<int> ran;
    // Makes an action that notes its own number; n is copied because the action runs after this
    // call has returned.
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(n);
        };
    };
    // Given first but due last, whatever the time between these calls.
    timer.schedule(std::chrono::hours(1), record(3));
    timer.schedule(std::chrono::milliseconds(0), record(1));
    timer.schedule(std::chrono::milliseconds(-5), record(2)); // due at once, after the earlier one
    auto ranCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size();
    };
    ASSERT_TRUE(zvtest::pumpUntil([&] { return ranCount() == 2; }));
    // A delay is waited out before its action runs.
    const auto start = std::chrono::steady_clock::now();
    timer.schedule(std::chrono::milliseconds(30), record(4));
    ASSERT_TRUE(zvtest::pumpUntil([&] { return ranCount() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
    // The action due in an hour, number 3, is the one still waiting.
    EXPECT_EQ(timer.pendingCount(), 1u);
}

TEST(ThreadDelayTimer, CancelAndDestructionDropWhatIsPendingAndReturnPromptly)
{
    std::atomic<int> ran{0};
    const auto start = std::chrono::steady_clock::now();
    {
        ThreadDelayTimer timer;
        timer.schedule(std::chrono::hours(1), [&] { ++ran; });
        EXPECT_EQ(timer.pendingCount(), 1u);
        timer.cancelAll();
        EXPECT_EQ(timer.pendingCount(), 0u);

        // Usable again after a cancel.
        timer.schedule(std::chrono::milliseconds(0), [&] { ran += 10; });
        ASSERT_TRUE(zvtest::pumpUntil([&] { return ran.load() == 10; }));
        // Left pending on purpose, for the destructor at the end of the block to drop.
        timer.schedule(std::chrono::hours(1), [&] { ++ran; });
    }
    // A minute leaves room for a slow machine, yet is far less than the hour a destructor would
    // take if it waited for its action.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    EXPECT_EQ(ran.load(), 10);
}

} // namespace
