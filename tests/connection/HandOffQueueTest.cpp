// The hand-off between producers and one consumer thread where a producer
// may handle its item itself: every item handled once, one at a time, in
// each producer's order; when a claim is refused; an unfinished item going
// back to the front; the consumer halted with items left.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connection/HandOffQueue.h"

namespace {

struct Item
{
    int producer = -1; // -1: the consumer's stop
    int index = 0;
};

TEST(HandOffQueue, EveryItemIsHandledOnceInProducerOrderOneAtATime)
{
    constexpr int kProducers = 4;
    constexpr int kEach = 3000;
    HandOffQueue<Item> queue;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> inline_{0};
    std::vector<std::vector<int>> handled(kProducers); // written one at a time

    auto handle = [&](const Item& item) {
        if (inside.fetch_add(1) != 0)
            overlap = true;
        handled[item.producer].push_back(item.index);
        inside.fetch_sub(1);
    };
    std::thread consumer([&] {
        Item item;
        while (queue.take(&item) && item.producer >= 0)
            handle(item);
    });
    queue.open();

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
            {
                const Item item{p, i};
                if (queue.tryClaim())
                {
                    handle(item);
                    ++inline_;
                    // Now and then the claimer gives its item back unhandled.
                    if (i % 7 == 0)
                    {
                        queue.releaseFront(Item{p, -i - 1});
                        continue;
                    }
                    queue.release();
                }
                else
                {
                    queue.push(item);
                }
            }
        });
    for (auto& t : producers)
        t.join();
    queue.close();
    queue.push(Item{});
    consumer.join();

    EXPECT_FALSE(overlap);
    EXPECT_GT(inline_.load(), 0);
    for (int p = 0; p < kProducers; ++p)
    {
        // Each given-back item (-i - 1) comes right after the handling of
        // item i and before the producer's next item.
        std::vector<int> expected;
        for (int i = 0; i < kEach; ++i)
            expected.push_back(i);
        std::vector<int> seen;
        for (int index : handled[p])
            if (index >= 0)
                seen.push_back(index);
            else
                EXPECT_TRUE(!seen.empty() && seen.back() == -index - 1) << "producer " << p << " item " << index;
        EXPECT_EQ(seen, expected) << "producer " << p;
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(HandOffQueue, ClaimsOnlyWhenNothingIsAheadAndTheConsumerRuns)
{
    HandOffQueue<int> queue;
    EXPECT_FALSE(queue.tryClaim()) << "before open";
    queue.open();
    ASSERT_TRUE(queue.tryClaim());
    EXPECT_FALSE(queue.tryClaim()) << "while claimed";
    queue.push(1); // handed over during the claim: waits for the consumer
    queue.release();
    EXPECT_FALSE(queue.tryClaim()) << "with an item queued";

    int item = 0;
    bool more = true;
    ASSERT_TRUE(queue.take(&item, &more));
    EXPECT_EQ(item, 1);
    EXPECT_FALSE(more);
    EXPECT_FALSE(queue.tryClaim()) << "while the consumer handles its item";

    // The consumer asks for the next item: the queue is idle and open.
    std::thread consumer([&] {
        int next = 0;
        queue.take(&next);
        EXPECT_EQ(next, 2);
    });
    // Whoever comes first takes the idle turn: the claim or the consumer
    // (which then waits until the claim ends).
    while (!queue.tryClaim())
        std::this_thread::yield();
    queue.releaseFront(2);
    consumer.join();

    queue.close();
    EXPECT_FALSE(queue.tryClaim()) << "after close";
}

TEST(HandOffQueue, HaltEndsTheConsumerAndLeavesTheItems)
{
    HandOffQueue<int> queue;
    queue.open();
    std::atomic<bool> ended{false};
    std::thread consumer([&] {
        int item = 0;
        while (queue.take(&item))
        {
        }
        ended = true;
    });
    queue.halt();
    consumer.join();
    EXPECT_TRUE(ended);
    queue.push(5);
    queue.push(6);
    EXPECT_FALSE(queue.tryClaim());
    int item = 0;
    EXPECT_FALSE(queue.take(&item));
    EXPECT_EQ(queue.drain(), (std::deque<int>{5, 6}));
}

} // namespace
