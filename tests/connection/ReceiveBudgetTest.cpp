// The receive budget on its own: turns in each lane, small frames beside
// waiting large ones, cancelled waits, and the count under many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "connection/ReceiveBudget.h"

namespace {

using namespace std::chrono_literals;

// A reader that takes `bytes` on a thread of its own.
struct Reader
{
    Reader(ReceiveBudget& budget, size_t bytes)
        : result(std::async(std::launch::async, [&budget, bytes, this] { return budget.take(bytes, cancelled); }))
    {
    }
    bool granted(std::chrono::milliseconds wait = 0ms) { return result.wait_for(wait) == std::future_status::ready; }

    std::atomic<bool> cancelled{false};
    std::future<BudgetLane> result;
};

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(ReceiveBudget, LargeFramesTakeTurnsAndSmallOnesPassThemWithoutStarvingThem)
{
    // Small lane 10, large lane 100, frames of up to 4 go by the small lane.
    auto budget = ReceiveBudget::create(10, 100, 4);
    const std::atomic<bool> never{false};
    ASSERT_EQ(budget->take(60, never), BudgetLane::Large);
    ASSERT_EQ(budget->take(30, never), BudgetLane::Large);

    // 50 does not fit; 5 would, but waits for its turn behind it.
    Reader first(*budget, 50);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    Reader second(*budget, 5);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 2; }));

    // Small frames go by their own lane meanwhile, but do not borrow from
    // the large lane while a large frame waits there.
    EXPECT_EQ(budget->take(4, never), BudgetLane::Small);
    EXPECT_EQ(budget->take(4, never), BudgetLane::Small);
    Reader small(*budget, 4);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Small) == 1; }));
    budget->give(BudgetLane::Small, 4);
    EXPECT_EQ(small.result.get(), BudgetLane::Small);

    EXPECT_FALSE(first.granted());
    EXPECT_FALSE(second.granted());
    budget->give(BudgetLane::Large, 60);
    EXPECT_EQ(first.result.get(), BudgetLane::Large);
    EXPECT_EQ(second.result.get(), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Large), 85u);

    // With no large frame waiting, a small one that finds its lane spent
    // borrows from the large lane.
    EXPECT_EQ(budget->take(4, never), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Small), 8u);
    EXPECT_EQ(budget->used(BudgetLane::Large), 89u);
    EXPECT_LE(budget->highWater(), budget->size());

    // A need larger than its lane waits until the lane is empty.
    Reader huge(*budget, 150);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    budget->give(BudgetLane::Large, 89);
    EXPECT_EQ(huge.result.get(), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Large), 150u);
}

TEST(ReceiveBudget, CancelledWaitLeavesItsPlaceToTheNext)
{
    auto budget = ReceiveBudget::create(10, 100, 4);
    const std::atomic<bool> never{false};
    ASSERT_EQ(budget->take(90, never), BudgetLane::Large);

    Reader head(*budget, 50);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    Reader behind(*budget, 10);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 2; }));

    head.cancelled = true;
    budget->wake();
    EXPECT_EQ(head.result.get(), BudgetLane::None);
    // The one behind fits and no longer waits for the head.
    EXPECT_EQ(behind.result.get(), BudgetLane::Large);
    EXPECT_EQ(budget->waiting(BudgetLane::Large), 0u);
    EXPECT_EQ(budget->used(), 100u);

    // Cancelled before it begins: nothing is taken, nothing waits.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(budget->take(1, cancelled), BudgetLane::None);
    EXPECT_EQ(budget->used(), 100u);
}

TEST(ReceiveBudget, ManyReadersNeverTakeMoreThanItsSize)
{
    auto budget = ReceiveBudget::create(64, 1000, 16);
    const std::atomic<bool> never{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<size_t> sizes(1, t % 2 ? 16 : 400);
            for (int i = 0; i < 3000; ++i)
            {
                const size_t bytes = sizes(random);
                const BudgetLane lane = budget->take(bytes, never);
                ASSERT_NE(lane, BudgetLane::None);
                std::this_thread::yield();
                budget->give(lane, bytes);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_LE(budget->highWater(), budget->size());
}

TEST(ReceiveBudget, GrowthStaysInItsLaneOrMovesWholeToTheLargeOneAndNeverWaits)
{
    // Small lane 10, large lane 100, frames of up to 4 go by the small lane.
    // Each case: the message's size, what other frames hold first, the
    // growth; then the lane that holds the message and what each lane holds.
    struct Case
    {
        const char* what;
        size_t charged;
        std::vector<size_t> others;
        size_t extra;
        BudgetLane want;
        size_t small;
        size_t large;
    } cases[] = {
        {"small message stays small", 2, {}, 2, BudgetLane::Small, 4, 0},
        {"small message grows past a small frame", 2, {}, 5, BudgetLane::Large, 0, 7},
        {"small lane spent: moves whole to the large lane", 2, {4, 4}, 1, BudgetLane::Large, 8, 3},
        {"large message grows within its lane", 60, {}, 30, BudgetLane::Large, 0, 90},
        {"large lane without room now", 60, {30}, 11, BudgetLane::None, 0, 90},
        {"small lane spent, large lane without room", 2, {4, 4, 98}, 1, BudgetLane::None, 10, 98},
        {"growth beyond the whole lane, even an empty one", 2, {}, 150, BudgetLane::None, 2, 0},
    };
    const std::atomic<bool> never{false};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(10, 100, 4);
        const BudgetLane lane = budget->take(c.charged, never);
        for (size_t bytes : c.others)
            ASSERT_NE(budget->take(bytes, never), BudgetLane::None);
        const BudgetLane grown = budget->tryGrow(lane, c.charged, c.extra);
        EXPECT_EQ(grown, c.want);
        EXPECT_EQ(budget->used(BudgetLane::Small), c.small);
        EXPECT_EQ(budget->used(BudgetLane::Large), c.large);
        EXPECT_LE(budget->highWater(), budget->size());
    }

    // A message counted nowhere yet is counted whole, by its new size.
    auto budget = ReceiveBudget::create(10, 100, 4);
    EXPECT_EQ(budget->tryGrow(BudgetLane::None, 1, 2), BudgetLane::Small);
    EXPECT_EQ(budget->tryGrow(BudgetLane::None, 1, 9), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Small), 3u);
    EXPECT_EQ(budget->used(BudgetLane::Large), 10u);
}

TEST(ReceiveBudget, GrowthNeverGoesAheadOfAWaitingReader)
{
    auto budget = ReceiveBudget::create(10, 100, 4);
    const std::atomic<bool> never{false};
    ASSERT_EQ(budget->take(60, never), BudgetLane::Large);
    ASSERT_EQ(budget->take(4, never), BudgetLane::Small);
    ASSERT_EQ(budget->take(4, never), BudgetLane::Small);

    // A large frame waits: the large lane has room for a growth of 10, but
    // it goes to the reader first.
    Reader large(*budget, 50);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    EXPECT_EQ(budget->tryGrow(BudgetLane::Large, 60, 10), BudgetLane::None);
    // The small lane has room for 2 and nobody waits there.
    EXPECT_EQ(budget->tryGrow(BudgetLane::Small, 4, 2), BudgetLane::None) << "past a small frame";
    EXPECT_EQ(budget->tryGrow(BudgetLane::Small, 2, 2), BudgetLane::Small);
    EXPECT_EQ(budget->used(BudgetLane::Small), 10u);

    // A small frame waits too (its lane is spent and it may not borrow):
    // no growth of a small message either, in any lane.
    Reader small(*budget, 3);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Small) == 1; }));
    budget->give(BudgetLane::Small, 4);
    EXPECT_EQ(small.result.get(), BudgetLane::Small);
    Reader smallAgain(*budget, 4);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Small) == 1; }));
    EXPECT_EQ(budget->tryGrow(BudgetLane::Small, 2, 1), BudgetLane::None);

    // Once they are in, growths go on.
    budget->give(BudgetLane::Large, 60);
    EXPECT_EQ(large.result.get(), BudgetLane::Large);
    EXPECT_EQ(smallAgain.result.get(), BudgetLane::Large); // borrowed: no large frame waits now
    EXPECT_EQ(budget->tryGrow(BudgetLane::Large, 50, 10), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Large), 64u);
}
