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
