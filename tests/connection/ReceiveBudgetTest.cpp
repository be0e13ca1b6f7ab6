// The receive budget on its own: who is let in when room is short, the
// room each request must leave to those who hold less, places whose
// servers fall behind their pace going back, cancelled waits, growth, and
// the count under many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "connection/ReceiveBudget.h"

namespace {

using namespace std::chrono_literals;
using Holder = ReceiveBudget::Holder;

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

// A request on a thread of its own; known to wait once the lane counts it.
struct Request
{
    Request(ReceiveBudget& budget, Holder& holder, BudgetLane lane, size_t bytes)
        : result(std::async(std::launch::async, [&budget, &holder, lane, bytes, this] {
              return budget.request(holder, lane, bytes, cancelled);
          }))
    {
    }
    bool done() { return result.wait_for(0ms) == std::future_status::ready; }

    std::atomic<bool> cancelled{false};
    std::future<bool> result;
};

// Asks and says whether it was let in at once; one that waits is left
// waiting (and cancelled when the request goes away).
struct Probe
{
    Probe(ReceiveBudget& budget, Holder& holder, BudgetLane lane, size_t bytes) : budget_(budget)
    {
        const size_t before = budget.waiting(lane);
        request = std::make_unique<Request>(budget, holder, lane, bytes);
        EXPECT_TRUE(waitFor([&] { return request->done() || budget.waiting(lane) > before; }));
        granted = request->done() && request->result.get();
    }
    ~Probe()
    {
        if (!granted && request)
        {
            request->cancelled = true;
            budget_.wake();
        }
    }

    ReceiveBudget& budget_;
    std::unique_ptr<Request> request;
    bool granted = false;
};

const std::atomic<bool> never{false};

// A holder that already holds `bytes` in the lane (a message it keeps).
void hold(ReceiveBudget& budget, Holder& holder, BudgetLane lane, size_t bytes)
{
    ASSERT_TRUE(budget.request(holder, lane, bytes, never));
    ASSERT_TRUE(budget.fill(holder, bytes));
    budget.endPlace(holder, 0);
}

} // namespace

TEST(ReceiveBudget, EachRequestLeavesRoomForThoseWhoHoldLess)
{
    // Large lane of 100 (a quarter, 25, kept for the others); frames of up
    // to 4 go by the small lane of 40. Each case: what the asking holder
    // and the others hold in the lane first, what it asks for, whether it
    // is let in at once.
    struct Case
    {
        const char* what;
        size_t own;
        size_t others;
        size_t bytes;
        bool granted;
    } cases[] = {
        {"alone: the whole lane", 0, 0, 100, true},
        {"alone with what it holds", 40, 0, 60, true},
        {"leaves as much as it would hold", 0, 60, 20, true},
        {"would leave less than it would hold", 0, 60, 21, false},
        {"the last quarter stays for the others", 0, 10, 65, true},
        {"not even a byte of it", 0, 10, 66, false},
        {"what it holds counts", 5, 60, 15, true},
        {"what it holds counts, over", 5, 60, 16, false},
        {"without it, that much fits", 0, 65, 16, true},
        {"more than is free", 0, 90, 11, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder asking;
        Holder other;
        if (c.own)
            hold(*budget, asking, BudgetLane::Large, c.own);
        if (c.others)
            hold(*budget, other, BudgetLane::Large, c.others);
        Probe probe(*budget, asking, BudgetLane::Large, c.bytes);
        EXPECT_EQ(probe.granted, c.granted);
    }

    // The lanes are apart: a spent large lane leaves small requests alone.
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder big;
    Holder small;
    hold(*budget, big, BudgetLane::Large, 100);
    Probe probe(*budget, small, BudgetLane::Small, 4);
    EXPECT_TRUE(probe.granted);
}

TEST(ReceiveBudget, WhoHoldsLeastIsLetInFirstAndNeverWaitsBehindOthers)
{
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder kept, first, second, empty;
    hold(*budget, kept, BudgetLane::Large, 70);
    hold(*budget, first, BudgetLane::Large, 10);

    // `first` holds 10 and asks for 15; `second`, holding 5 after it, asks
    // for 12. Neither fits while 80 are taken.
    Request firstAsks(*budget, first, BudgetLane::Large, 15);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    hold(*budget, second, BudgetLane::Small, 5);
    Request secondAsks(*budget, second, BudgetLane::Large, 12);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 2; }));

    // One that holds nothing and fits goes past both.
    Probe emptyAsks(*budget, empty, BudgetLane::Large, 2);
    EXPECT_TRUE(emptyAsks.granted);
    budget->endPlace(empty, 0);

    // Room for one of them: the one that holds less, though it came later.
    budget->give(kept, BudgetLane::Large, 30);
    EXPECT_TRUE(secondAsks.result.get());
    EXPECT_FALSE(firstAsks.done());
    budget->give(kept, BudgetLane::Large, 40);
    EXPECT_TRUE(firstAsks.result.get());
    EXPECT_EQ(budget->held(first), 25u);
    EXPECT_EQ(budget->held(second), 17u);
    EXPECT_LE(budget->highWater(), budget->size());
}

namespace {

// The clock the pace is measured by in these tests: set by hand.
std::atomic<int64_t> paceClock{0};
int64_t readPaceClock() { return paceClock.load(); }
void setPaceClock(int64_t ms) { paceClock.store(1000000000 + ms * 1000000); }

constexpr size_t kMiB = 1024 * 1024;

// The program's pace (half a second's grace, the place within 10 s, at
// least 1 MiB a second) on the hand-set clock; a small lane of 2 MiB for
// frames up to 1 MiB, a large one of 200 MiB.
std::shared_ptr<ReceiveBudget> pacedBudget()
{
    ReceiveBudget::Pace pace;
    pace.clock = readPaceClock;
    return ReceiveBudget::create(2 * kMiB, 200 * kMiB, kMiB, pace);
}

// Another connection asks for the whole lane: it never fits while the
// frame holds anything, so what it does is take back the places behind
// their pace. Whether the holder's place went back.
bool anotherNeedsTheRoom(ReceiveBudget& budget, BudgetLane lane)
{
    const uint64_t before = budget.placesLost();
    Holder other;
    Probe asks(budget, other, lane, budget.laneSize(lane));
    EXPECT_FALSE(asks.granted);
    return budget.placesLost() != before;
}

} // namespace

TEST(ReceiveBudget, PlaceBehindItsPaceGoesBackWhenAnotherNeedsIt)
{
    // Each case: a frame's place (its need, and the body its server
    // sends), the bytes in hand when it got it, its server's pace after
    // that (bytes a second), and when another connection needs the room;
    // whether its reader then waits for its server, and whether the place
    // goes back.
    struct Case
    {
        const char* what;
        size_t need;
        size_t body;
        size_t first;
        double rate;
        int64_t atMs;
        bool waiting;
        bool lost;
    } cases[] = {
        {"withheld after its first bytes, past the grace", kMiB, kMiB, 100, 0, 600, true, true},
        {"withheld, still within the grace", kMiB, kMiB, 100, 0, 400, true, false},
        {"its reader busy with bytes in hand", kMiB, kMiB, 100, 0, 600, false, false},
        {"a byte every half second", kMiB, kMiB, 1, 2, 5000, true, true},
        {"512 KiB at 200 KiB/s: below the floor of 1 MiB/s", 512 * 1024, 512 * 1024, 4096, 200 * 1024, 1500, true,
         true},
        {"50 MiB at 5.5 MiB/s: within 10 s", 50 * kMiB, 50 * kMiB, 65536, 5.5 * kMiB, 9000, true, false},
        {"50 MiB at 4.5 MiB/s: behind", 50 * kMiB, 50 * kMiB, 65536, 4.5 * kMiB, 9000, true, true},
        {"an LZ4 block of 50 MiB for a place of 100 MiB at 6 MiB/s", 100 * kMiB, 50 * kMiB, 65536, 6.0 * kMiB, 5000,
         true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = pacedBudget();
        const BudgetLane lane = budget->laneFor(c.need);
        Holder frame;
        setPaceClock(0);
        ASSERT_TRUE(budget->request(frame, lane, c.need, never, nullptr, c.first, c.body));
        size_t sent = c.first;
        for (int64_t ms = 100; ms <= c.atMs; ms += 100)
        {
            setPaceClock(ms);
            const size_t due = c.first + static_cast<size_t>(c.rate * static_cast<double>(ms) / 1000);
            if (due > sent)
            {
                ASSERT_TRUE(budget->fill(frame, due - sent));
            }
            sent = std::max(sent, due);
        }
        budget->waitingForServer(frame, c.waiting);
        EXPECT_EQ(anotherNeedsTheRoom(*budget, lane), c.lost);
        // The bytes its server sent stay counted.
        EXPECT_EQ(budget->held(frame), c.lost ? sent : c.need);
    }
}

TEST(ReceiveBudget, FrameThatLostItsPlaceAsksAgainWithoutAFreshGrace)
{
    auto budget = pacedBudget();
    Holder frame;
    setPaceClock(0);
    ASSERT_TRUE(budget->request(frame, BudgetLane::Small, kMiB, never, nullptr, 1, kMiB));
    budget->waitingForServer(frame, true);
    setPaceClock(600);
    EXPECT_TRUE(anotherNeedsTheRoom(*budget, BudgetLane::Small));

    // Its next byte: the place is gone; it asks again for the rest and,
    // with room free, has it at once, with the byte.
    setPaceClock(700);
    budget->waitingForServer(frame, false);
    EXPECT_FALSE(budget->fill(frame, 1));
    bool waited = true;
    ASSERT_TRUE(budget->request(frame, BudgetLane::Small, kMiB - 1, never, &waited, 1, kMiB));
    EXPECT_FALSE(waited);
    EXPECT_EQ(budget->held(frame), kMiB);
    // Its pace still counts from its first place: behind, it gives the
    // place back as soon as another needs it.
    budget->waitingForServer(frame, true);
    setPaceClock(800);
    EXPECT_TRUE(anotherNeedsTheRoom(*budget, BudgetLane::Small));
    EXPECT_EQ(budget->held(frame), 2u);

    // Its frame ends (the connection closes): nothing stays held; the
    // next frame has its grace again.
    budget->endPlace(frame, 2);
    EXPECT_EQ(budget->used(), 0u);
    ASSERT_TRUE(budget->request(frame, BudgetLane::Small, kMiB, never, nullptr, 1, kMiB));
    budget->waitingForServer(frame, true);
    setPaceClock(1200);
    EXPECT_FALSE(anotherNeedsTheRoom(*budget, BudgetLane::Small));
    budget->leave(frame);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, FramesThatLostTheirPlacesDoNotKeepEachOtherOut)
{
    // Three slow frames of 40 MiB in a large lane of 100 MiB (25 MiB kept
    // for those who hold less). Each got its place with its first byte and
    // lost it; each comes back with 24 MiB in all and loses it again, until
    // 72 MiB are held and 28 MiB free. No frame could then keep 25 MiB free
    // beside the 16 MiB it still needs: yet none is kept out by the others'
    // bytes, each gets the rest of its place whenever it fits.
    ReceiveBudget::Pace pace;
    pace.clock = readPaceClock;
    auto budget = ReceiveBudget::create(2 * kMiB, 100 * kMiB, kMiB, pace);
    Holder slow[3];
    int64_t ms = 0;
    for (Holder& frame : slow)
    {
        setPaceClock(ms);
        ASSERT_TRUE(budget->request(frame, BudgetLane::Large, 40 * kMiB, never, nullptr, 1, 40 * kMiB));
        budget->waitingForServer(frame, true);
        setPaceClock(ms += 1000);
        EXPECT_TRUE(anotherNeedsTheRoom(*budget, BudgetLane::Large));
    }
    EXPECT_EQ(budget->used(), 3u);
    setPaceClock(20000);
    for (Holder& frame : slow)
    {
        budget->waitingForServer(frame, false);
        Probe again(*budget, frame, BudgetLane::Large, 40 * kMiB - 1);
        ASSERT_TRUE(again.granted);
        ASSERT_TRUE(budget->fill(frame, 24 * kMiB - 1));
        budget->waitingForServer(frame, true);
        EXPECT_TRUE(anotherNeedsTheRoom(*budget, BudgetLane::Large));
    }
    EXPECT_EQ(budget->used(), 72 * kMiB);

    // The first to ask gets its last 16 MiB; the next once that frame is
    // whole and its message freed.
    for (Holder& frame : slow)
        budget->waitingForServer(frame, false);
    Probe first(*budget, slow[0], BudgetLane::Large, 16 * kMiB);
    EXPECT_TRUE(first.granted);
    Probe second(*budget, slow[1], BudgetLane::Large, 16 * kMiB);
    EXPECT_FALSE(second.granted);
    ASSERT_TRUE(budget->fill(slow[0], 16 * kMiB));
    budget->endPlace(slow[0], 0);
    budget->give(slow[0], BudgetLane::Large, 40 * kMiB);
    EXPECT_TRUE(second.request->result.get());
    second.granted = true;
    EXPECT_EQ(budget->used(), 64 * kMiB);
    for (Holder& frame : slow)
        budget->leave(frame);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, CancelledWaitLeavesTheRoomToTheNext)
{
    auto budget = ReceiveBudget::create(10, 100, 4);
    Holder kept, head, behind;
    hold(*budget, kept, BudgetLane::Large, 60);

    Request headAsks(*budget, head, BudgetLane::Large, 50);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    headAsks.cancelled = true;
    budget->wake();
    EXPECT_FALSE(headAsks.result.get());
    EXPECT_EQ(budget->waiting(BudgetLane::Large), 0u);
    EXPECT_EQ(budget->held(head), 0u);

    Probe fits(*budget, behind, BudgetLane::Large, 20);
    EXPECT_TRUE(fits.granted);

    // Cancelled before it begins: nothing is taken, nothing waits.
    std::atomic<bool> cancelled{true};
    Holder late;
    EXPECT_FALSE(budget->request(late, BudgetLane::Small, 1, cancelled));
    EXPECT_EQ(budget->used(), 80u);
}

TEST(ReceiveBudget, ManyHoldersNeverTakeMoreThanItsSizeAndAllGetThrough)
{
    auto budget = ReceiveBudget::create(64, 1000, 16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t] {
            Holder holder;
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<size_t> sizes(1, t % 2 ? 16 : 400);
            for (int i = 0; i < 3000; ++i)
            {
                const size_t bytes = sizes(random);
                const BudgetLane lane = budget->laneFor(bytes);
                ASSERT_TRUE(budget->request(holder, lane, bytes, never));
                std::this_thread::yield();
                ASSERT_TRUE(budget->fill(holder, bytes));
                budget->endPlace(holder, i % 3 ? bytes : 0);
                if (i % 3 == 0)
                    budget->give(holder, lane, bytes);
            }
            EXPECT_EQ(budget->held(holder), 0u);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_LE(budget->highWater(), budget->size());
}

TEST(ReceiveBudget, GrowthStaysInItsLaneOrMovesWholeToTheLargeOneAndNeverWaits)
{
    // Small lane 40, large lane 100, frames of up to 4 go by the small lane.
    // Each case: the message's size, what another holder keeps in each
    // lane, the growth; then the lane that holds the message and what each
    // lane holds.
    struct Case
    {
        const char* what;
        size_t charged;
        size_t otherSmall;
        size_t otherLarge;
        size_t extra;
        BudgetLane want;
        size_t small;
        size_t large;
    } cases[] = {
        {"small message stays small", 2, 0, 0, 2, BudgetLane::Small, 4, 0},
        {"small message grows past a small frame", 2, 0, 0, 5, BudgetLane::Large, 0, 7},
        {"large message grows within its lane", 60, 0, 0, 30, BudgetLane::Large, 0, 90},
        {"large lane would keep too little for the others", 40, 0, 30, 11, BudgetLane::None, 0, 70},
        {"growth beyond the whole lane, even an empty one", 2, 0, 0, 150, BudgetLane::None, 2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder grower, other;
        const BudgetLane lane = budget->laneFor(c.charged);
        hold(*budget, grower, lane, c.charged);
        if (c.otherSmall)
            hold(*budget, other, BudgetLane::Small, c.otherSmall);
        if (c.otherLarge)
            hold(*budget, other, BudgetLane::Large, c.otherLarge);
        EXPECT_EQ(budget->tryGrow(grower, lane, c.charged, c.extra), c.want);
        EXPECT_EQ(budget->used(BudgetLane::Small), c.small);
        EXPECT_EQ(budget->used(BudgetLane::Large), c.large);
        EXPECT_LE(budget->highWater(), budget->size());
    }

    // A message counted nowhere yet is counted whole, by its new size.
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder holder;
    EXPECT_EQ(budget->tryGrow(holder, BudgetLane::None, 1, 2), BudgetLane::Small);
    EXPECT_EQ(budget->tryGrow(holder, BudgetLane::None, 1, 9), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Small), 3u);
    EXPECT_EQ(budget->used(BudgetLane::Large), 10u);
    budget->leave(holder);
    EXPECT_EQ(budget->used(), 0u);
}
