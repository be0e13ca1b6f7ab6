// The receive budget on its own: each connection's own room, turns in the
// shared room, places whose servers fall behind their pace going back,
// frames cut for the first in turn, cancelled waits, growth, and the count
// under many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "connection/ReceiveBudget.h"
#include "connection/ReceiveCredit.h"

namespace {

using namespace std::chrono_literals;
using Holder = ReceiveBudget::Holder;
using Room = ReceiveBudget::Room;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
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
    Request(ReceiveBudget& budget, Holder& holder, BudgetLane lane, size_t bytes, size_t filled = 0, size_t body = 0)
        : result(std::async(std::launch::async, [&budget, &holder, lane, bytes, filled, body, this] {
              return budget.request(holder, lane, bytes, cancelled, nullptr, filled, body);
          }))
    {
    }
    bool done() { return result.wait_for(0ms) == std::future_status::ready; }

    std::atomic<bool> cancelled{false};
    std::future<bool> result;
};

// Asks and says whether it was let in at once; one that waits is left
// waiting (and cancelled when the probe goes away).
struct Probe
{
    Probe(ReceiveBudget& budget, Holder& holder, BudgetLane lane, size_t bytes, size_t filled = 0, size_t body = 0)
        : budget_(budget)
    {
        const size_t before = budget.waiting(lane);
        request = std::make_unique<Request>(budget, holder, lane, bytes, filled, body);
        EXPECT_TRUE(waitFor([&] { return request->done() || budget.waiting(lane) > before; }));
        granted = request->done() && request->result.get();
    }
    ~Probe() { cancel(); }
    void cancel()
    {
        if (!granted && request)
        {
            request->cancelled = true;
            budget_.wake();
            request->result.wait();
            request.reset();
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

// The clock the pace is measured by in these tests: set by hand.
std::atomic<int64_t> paceClock{0};
int64_t readPaceClock() { return paceClock.load(); }
int64_t paceAt(int64_t ms) { return 1000000000 + ms * 1000000; }
void setPaceClock(int64_t ms) { paceClock.store(paceAt(ms)); }

constexpr size_t kMiB = 1024 * 1024;

// The program's pace (half a second's grace, the place within 10 s, at
// least 1 MiB a second; a frame stalled after two seconds, cut for one
// that has waited a second) on the hand-set clock; own rooms of 2 MiB for
// frames up to 64 KiB, a shared room of 200 MiB.
std::shared_ptr<ReceiveBudget> pacedBudget(size_t shared = 200 * kMiB)
{
    ReceiveBudget::Pace pace;
    pace.clock = readPaceClock;
    return ReceiveBudget::create(2 * kMiB, shared, 64 * 1024, pace);
}

// Another connection asks for the whole shared room: it never fits while
// the frame holds anything, so what it does is take back the places
// behind their pace. Whether the holder's place went back.
bool anotherNeedsTheRoom(ReceiveBudget& budget)
{
    const uint64_t before = budget.placesLost();
    Holder other;
    Probe asks(budget, other, BudgetLane::Large, budget.laneSize(BudgetLane::Large));
    EXPECT_FALSE(asks.granted);
    return budget.placesLost() != before;
}

} // namespace

TEST(ReceiveBudget, SmallFramesWaitOnlyForTheirOwnConnection)
{
    // Own rooms of 40, frames of up to 4 go there; a shared room of 100.
    // Each case: what the asking connection holds in its own room, what
    // another holds in its own and in the shared room, what it asks for,
    // whether it is let in at once.
    struct Case
    {
        const char* what;
        size_t own;
        size_t othersOwn;
        size_t othersShared;
        size_t bytes;
        bool granted;
    } cases[] = {
        {"an empty room", 0, 0, 0, 4, true},
        {"its room to the last byte", 36, 0, 0, 4, true},
        {"one byte over its room", 37, 0, 0, 4, false},
        {"others' rooms full", 0, 40, 0, 4, true},
        {"the shared room full", 0, 0, 100, 4, true},
        {"everything else full", 20, 40, 100, 4, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder asking, other;
        for (size_t held = 0; held < c.own; held += 4)
            hold(*budget, asking, BudgetLane::Small, std::min<size_t>(4, c.own - held));
        for (size_t held = 0; held < c.othersOwn; held += 4)
            hold(*budget, other, BudgetLane::Small, 4);
        if (c.othersShared)
            hold(*budget, other, BudgetLane::Large, c.othersShared);
        Probe probe(*budget, asking, BudgetLane::Small, c.bytes);
        EXPECT_EQ(probe.granted, c.granted);
        if (!c.granted)
        {
            // Only its own messages make room for it: another's do not.
            budget->give(other, BudgetLane::Small, Room::Strangers, c.othersOwn);
            budget->give(other, BudgetLane::Large, Room::Strangers, c.othersShared);
            EXPECT_FALSE(probe.request->done());
            budget->give(asking, BudgetLane::Small, Room::Strangers, 1);
            EXPECT_TRUE(probe.request->result.get());
            probe.granted = true;
        }
    }
}

TEST(ReceiveBudget, SharedRoomGoesByTurnsByBytes)
{
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder kept, busy, fresh, older;

    // `busy` has had 30 of room already (a message it keeps); `kept` holds
    // the rest.
    hold(*budget, busy, BudgetLane::Large, 30);
    hold(*budget, kept, BudgetLane::Large, 70);

    // `busy` asks first, then `fresh`, which has had nothing: when room
    // frees, `fresh` goes first, whatever the order of asking.
    Request busyAsks(*budget, busy, BudgetLane::Large, 20);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    Request freshAsks(*budget, fresh, BudgetLane::Large, 25);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 2; }));

    // The first in turn is never passed: 20 free would let `busy` in, but
    // the room is kept for `fresh`.
    budget->give(kept, BudgetLane::Large, Room::Strangers, 20);
    EXPECT_FALSE(freshAsks.done());
    EXPECT_FALSE(busyAsks.done());
    budget->give(kept, BudgetLane::Large, Room::Strangers, 5);
    EXPECT_TRUE(freshAsks.result.get());
    EXPECT_FALSE(busyAsks.done());
    budget->give(kept, BudgetLane::Large, Room::Strangers, 20);
    EXPECT_TRUE(busyAsks.result.get());

    // Among equals (nothing had yet), the one that has waited for room
    // longest goes first: the older connection before a newer one, though
    // it asked later.
    auto even = ReceiveBudget::create(40, 100, 4);
    Holder full;
    hold(*even, full, BudgetLane::Large, 100);
    std::this_thread::sleep_for(2ms);
    Holder newest;
    Request newestAsks(*even, newest, BudgetLane::Large, 10);
    ASSERT_TRUE(waitFor([&] { return even->waiting(BudgetLane::Large) == 1; }));
    Request olderAsks(*even, older, BudgetLane::Large, 10);
    ASSERT_TRUE(waitFor([&] { return even->waiting(BudgetLane::Large) == 2; }));
    even->give(full, BudgetLane::Large, Room::Strangers, 10);
    EXPECT_TRUE(olderAsks.result.get());
    EXPECT_FALSE(newestAsks.done());
    even->give(full, BudgetLane::Large, Room::Strangers, 10);
    EXPECT_TRUE(newestAsks.result.get());
}

TEST(ReceiveBudget, ConnectionsThatKeepAskingTakeTurnsWithOneThatAsksOnce)
{
    // Eight connections ask for 19 of a room of 100 again as soon as a
    // frame of theirs is whole: the way a queue of servers that keep pace
    // looks. One more connection asks for 20 once: it waits for no more
    // than the turns of those that had no room since it had, whatever the
    // others ask afterwards.
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder keepers[8];
    Holder user;
    std::deque<Holder*> placed;
    std::vector<std::pair<Holder*, std::unique_ptr<Request>>> asking;
    auto ask = [&](Holder& keeper) {
        asking.emplace_back(&keeper, std::make_unique<Request>(*budget, keeper, BudgetLane::Large, 19, 19, 19));
    };
    auto collect = [&] {
        for (auto& entry : asking)
            if (entry.second && entry.second->done())
            {
                ASSERT_TRUE(entry.second->result.get());
                placed.push_back(entry.first);
                entry.second.reset();
            }
    };
    for (Holder& keeper : keepers)
    {
        ask(keeper);
        ASSERT_TRUE(waitFor([&] { return asking.back().second->done() || budget->waiting(BudgetLane::Large) > 0; }));
        collect();
    }
    ASSERT_EQ(placed.size(), 5u); // five fit, three wait
    Request userAsks(*budget, user, BudgetLane::Large, 20, 20, 20);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 4; }));
    int turns = 0;
    while (!userAsks.done() && turns < 16)
    {
        // The oldest frame is whole and freed; its connection asks again.
        Holder* done = placed.front();
        placed.pop_front();
        const size_t placedBefore = placed.size();
        budget->endPlace(*done, 19);
        ++turns;
        // Whoever was in turn has the room: a keeper or the user.
        ASSERT_TRUE(waitFor([&] {
            collect();
            return placed.size() > placedBefore || userAsks.done();
        }));
        ask(*done);
    }
    ASSERT_TRUE(userAsks.result.get());
    // The three that had never had room go first (they came before it);
    // then it, in the room the fourth freed: no connection that had room
    // after it asked got a turn before it.
    EXPECT_EQ(turns, 4);
    for (auto& entry : asking)
        if (entry.second)
        {
            entry.second->cancelled = true;
            budget->wake();
            entry.second->result.wait();
        }
}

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
        Holder frame;
        setPaceClock(0);
        ASSERT_TRUE(budget->request(frame, BudgetLane::Large, c.need, never, nullptr, c.first, c.body));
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
        EXPECT_EQ(anotherNeedsTheRoom(*budget), c.lost);
        // The bytes its server sent stay counted.
        EXPECT_EQ(budget->held(frame), c.lost ? sent : c.need);
    }
}

TEST(ReceiveBudget, FrameThatLostItsPlaceAsksAgainLikeANewOne)
{
    auto budget = pacedBudget(3 * kMiB);
    Holder frame, other;
    setPaceClock(0);
    ASSERT_TRUE(budget->request(frame, BudgetLane::Large, 2 * kMiB, never, nullptr, 1, 2 * kMiB));
    budget->waitingForServer(frame, true);
    setPaceClock(600);
    EXPECT_TRUE(anotherNeedsTheRoom(*budget));

    // Its next byte: the place is gone; with room free, it has the rest at
    // once, with the byte.
    setPaceClock(700);
    budget->waitingForServer(frame, false);
    EXPECT_FALSE(budget->fill(frame, 1));
    bool waited = true;
    ASSERT_TRUE(budget->request(frame, BudgetLane::Large, 2 * kMiB - 1, never, &waited, 1, 2 * kMiB));
    EXPECT_FALSE(waited);
    EXPECT_EQ(budget->held(frame), 2 * kMiB);
    // Its pace still counts from its first place: behind, it gives the
    // place back as soon as another needs it.
    budget->waitingForServer(frame, true);
    setPaceClock(800);
    EXPECT_TRUE(anotherNeedsTheRoom(*budget));
    EXPECT_EQ(budget->held(frame), 2u);

    // It asks again after another connection that has had less room
    // asked: the other goes first, though the frame only needs the rest.
    setPaceClock(900);
    budget->waitingForServer(frame, false);
    Holder filler;
    hold(*budget, filler, BudgetLane::Large, 3 * kMiB - 2);
    Request otherAsks(*budget, other, BudgetLane::Large, kMiB, 1, kMiB);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));
    Request again(*budget, frame, BudgetLane::Large, 2 * kMiB - 2, 1, 2 * kMiB);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 2; }));
    budget->give(filler, BudgetLane::Large, Room::Strangers, 2 * kMiB);
    EXPECT_TRUE(otherAsks.result.get());
    EXPECT_FALSE(again.done());
    budget->give(filler, BudgetLane::Large, Room::Strangers, kMiB - 2);
    budget->endPlace(other, kMiB);
    EXPECT_TRUE(again.result.get());

    // Its frame ends (the connection closes): nothing stays held.
    budget->leave(frame);
    budget->leave(other);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, FramesThatHoldTheSharedRoomWithoutKeepingPaceAreCutForTheFirstInTurn)
{
    // Frames of 50, 50 and 44 MiB fill a shared room of 144 MiB; another
    // connection asks for 20 MiB 0.6 s later. Each case: how much
    // of its frame each server sent at once, whether it goes on at 8 MiB/s
    // (the pace asks 5 MiB/s) or sends nothing more, and whether the one
    // asking had a place of 100 MiB before them; then whether it is let
    // in at once, and how many frames are cut for it.
    struct Case
    {
        const char* what;
        size_t shortOfWhole; // 0: a byte at once
        bool keepsPace;
        bool askerHadMore;
        bool atOnce;
        int cut;
    } cases[] = {
        {"all but 4 bytes at once, then nothing", 4, false, false, false, 1},
        {"a byte at once, then nothing: their places go back", 0, false, false, true, 0},
        {"4 MiB at once, then at the pace", 46 * kMiB, true, false, false, 0},
        {"all but 4 bytes, but the asking one had more room than they", 4, false, true, false, 0},
    };
    const size_t needs[] = {50 * kMiB, 50 * kMiB, 44 * kMiB};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = pacedBudget(144 * kMiB);
        setPaceClock(0);
        Holder asker;
        if (c.askerHadMore)
        {
            ASSERT_TRUE(budget->request(asker, BudgetLane::Large, 100 * kMiB, never, nullptr, 100 * kMiB, 100 * kMiB));
            budget->endPlace(asker, 100 * kMiB);
        }
        Holder holders[3];
        std::atomic<int> cutOf[3] = {};
        auto cutCount = [&] { return cutOf[0].load() + cutOf[1].load() + cutOf[2].load(); };
        for (int i = 0; i < 3; ++i)
        {
            budget->setCutHandler(holders[i], [&cutOf, i] { ++cutOf[i]; });
            const size_t atOnce = c.shortOfWhole ? needs[i] - std::min(needs[i] - 1, c.shortOfWhole) : 1;
            ASSERT_TRUE(
                budget->request(holders[i], BudgetLane::Large, needs[i], never, nullptr, atOnce, needs[i]));
            budget->waitingForServer(holders[i], true);
        }
        int64_t ms = 0;
        auto advance = [&](int64_t toMs) {
            for (; ms < toMs; ms += 100)
            {
                setPaceClock(ms + 100);
                if (!c.keepsPace)
                    continue;
                for (Holder& holder : holders)
                {
                    budget->waitingForServer(holder, false);
                    ASSERT_TRUE(budget->fill(holder, 800 * 1024));
                    budget->waitingForServer(holder, true);
                }
            }
        };
        advance(600);
        Probe asks(*budget, asker, BudgetLane::Large, 20 * kMiB, 1, 20 * kMiB);
        EXPECT_EQ(asks.granted, c.atOnce);
        if (asks.granted)
        {
            EXPECT_EQ(cutCount(), 0);
            continue;
        }
        // Two seconds on: the asking one has waited past the second it
        // waits before anyone is cut, and has looked again since.
        advance(2500);
        const uint64_t looks = budget->looks();
        ASSERT_TRUE(waitFor([&] { return budget->looks() >= looks + 2 || asks.request->done(); }));
        ASSERT_TRUE(waitFor([&] { return cutCount() == c.cut; }));
        EXPECT_EQ(budget->cuts(), static_cast<uint64_t>(c.cut));
        EXPECT_FALSE(asks.request->done());
        if (c.cut)
        {
            // The cut connection closes: its bytes come back, and the
            // asking one has its place.
            for (int i = 0; i < 3; ++i)
                if (cutOf[i].load())
                    budget->leave(holders[i]);
            EXPECT_TRUE(asks.request->result.get());
            asks.granted = true;
        }
        asks.cancel();
        for (Holder& holder : holders)
            budget->leave(holder);
        budget->leave(asker);
        EXPECT_EQ(budget->used(), 0u);
    }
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

    // A wait for its own room ends the same way.
    Holder own;
    hold(*budget, own, BudgetLane::Small, 4);
    hold(*budget, own, BudgetLane::Small, 4);
    Request ownAsks(*budget, own, BudgetLane::Small, 4);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Small) == 1; }));
    ownAsks.cancelled = true;
    budget->wake();
    EXPECT_FALSE(ownAsks.result.get());

    // Cancelled before it begins: nothing is taken, nothing waits.
    std::atomic<bool> cancelled{true};
    Holder late;
    EXPECT_FALSE(budget->request(late, BudgetLane::Small, 1, cancelled));
    EXPECT_EQ(budget->used(), 88u);
}

TEST(ReceiveBudget, ManyHoldersNeverTakeMoreThanTheirRoomsAndAllGetThrough)
{
    auto budget = ReceiveBudget::create(64, 1000, 16);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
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
                    budget->give(holder, lane, Room::Strangers, bytes);
            }
            EXPECT_EQ(budget->held(holder), 0u);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_LE(budget->highWater(), budget->laneSize(BudgetLane::Large) + kThreads * budget->laneSize(BudgetLane::Small));
}

TEST(ReceiveBudget, GrowthStaysInItsLaneOrMovesWholeToTheSharedOneAndNeverWaits)
{
    // Own rooms of 40, shared room 100, frames of up to 4 go by the own
    // room. Each case: the message's size, what the grower and another
    // holder keep besides, the growth; then the lane that holds the
    // message and what own rooms and the shared room hold.
    struct Case
    {
        const char* what;
        size_t charged;
        size_t ownBeside;
        size_t otherLarge;
        size_t extra;
        BudgetLane want;
        size_t small;
        size_t large;
    } cases[] = {
        {"small message stays small", 2, 0, 0, 2, BudgetLane::Small, 4, 0},
        {"small message grows past a small frame", 2, 0, 0, 5, BudgetLane::Large, 0, 7},
        {"own room full: moves to the shared room", 2, 37, 0, 2, BudgetLane::Large, 37, 4},
        {"large message grows within its lane", 60, 0, 0, 30, BudgetLane::Large, 0, 90},
        {"shared room without room for it", 40, 0, 50, 11, BudgetLane::None, 0, 90},
        {"growth beyond the whole lane, even an empty one", 2, 0, 0, 150, BudgetLane::None, 2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder grower, other;
        const BudgetLane lane = budget->laneFor(c.charged);
        hold(*budget, grower, lane, c.charged);
        for (size_t beside = 0; beside < c.ownBeside; beside += 4)
            hold(*budget, grower, BudgetLane::Small, std::min<size_t>(4, c.ownBeside - beside));
        if (c.otherLarge)
            hold(*budget, other, BudgetLane::Large, c.otherLarge);
        Room room = Room::Strangers;
        EXPECT_EQ(budget->tryGrow(grower, lane, room, c.charged, c.extra), c.want);
        EXPECT_EQ(budget->used(BudgetLane::Small), c.small);
        EXPECT_EQ(budget->used(BudgetLane::Large), c.large);
    }

    // A message counted nowhere yet is counted whole, by its new size.
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder holder;
    Room room = Room::Strangers;
    EXPECT_EQ(budget->tryGrow(holder, BudgetLane::None, room, 1, 2), BudgetLane::Small);
    EXPECT_EQ(budget->tryGrow(holder, BudgetLane::None, room, 1, 9), BudgetLane::Large);
    EXPECT_EQ(budget->used(BudgetLane::Small), 3u);
    EXPECT_EQ(budget->used(BudgetLane::Large), 10u);
    budget->leave(holder);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, ServersTheUserChoseHaveARoomStrangersCannotTake)
{
    // Each shared room 100. Each case: what strangers hold in theirs (one
    // of them also waiting for a whole room), what a server the user chose
    // holds in its room, who asks and for how much; whether it is let in at
    // once, and if not, that only its own room's giving back lets it in.
    struct Case
    {
        const char* what;
        size_t strangersHold;
        size_t chosenHold;
        bool askerChosen;
        size_t bytes;
        bool granted;
    } cases[] = {
        {"the user's server, a whole room, strangers' room full and asked for", 100, 0, true, 100, true},
        {"the user's server, beside another of the user's", 100, 60, true, 40, true},
        {"the user's server, its room held by another of the user's", 0, 60, true, 50, false},
        {"a stranger, its room full, the user's room empty", 100, 0, false, 10, false},
        {"a stranger, the user's room full", 0, 100, false, 100, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder stranger, waiting, users, asker;
        budget->setChosen(users, 1, true);
        budget->setChosen(asker, 1, c.askerChosen);
        if (c.strangersHold)
            hold(*budget, stranger, BudgetLane::Large, c.strangersHold);
        if (c.chosenHold)
            hold(*budget, users, BudgetLane::Large, c.chosenHold);
        std::unique_ptr<Probe> strangerWaits;
        if (c.strangersHold == 100)
        {
            strangerWaits = std::make_unique<Probe>(*budget, waiting, BudgetLane::Large, 100);
            EXPECT_FALSE(strangerWaits->granted);
        }
        Probe asks(*budget, asker, BudgetLane::Large, c.bytes);
        EXPECT_EQ(asks.granted, c.granted);
        if (c.granted)
        {
            EXPECT_EQ(budget->used(c.askerChosen ? ReceiveBudget::Room::Chosen : ReceiveBudget::Room::Strangers),
                      (c.askerChosen ? c.chosenHold : c.strangersHold) + c.bytes);
            continue;
        }
        // The other room emptying does nothing for it; its own does.
        Holder& other = c.askerChosen ? stranger : users;
        Holder& own = c.askerChosen ? users : stranger;
        budget->give(other, BudgetLane::Large, c.askerChosen ? Room::Strangers : Room::Chosen,
                     c.askerChosen ? c.strangersHold : c.chosenHold);
        EXPECT_FALSE(waitFor([&] { return asks.request->done(); }, 50ms));
        strangerWaits.reset(); // (first in turn among strangers)
        budget->give(own, BudgetLane::Large, c.askerChosen ? Room::Chosen : Room::Strangers,
                     c.askerChosen ? c.chosenHold : c.strangersHold);
        EXPECT_TRUE(asks.request->result.get());
        asks.granted = true;
    }
}

TEST(ReceiveBudget, RequestOfAServerThatBecomesChosenMovesToTheUsersRoom)
{
    auto budget = ReceiveBudget::create(40, 100, 4);
    Holder strangers, server;
    hold(*budget, strangers, BudgetLane::Large, 90);
    hold(*budget, server, BudgetLane::Large, 10);
    Probe asks(*budget, server, BudgetLane::Large, 80);
    ASSERT_FALSE(asks.granted);

    // The client asks to use a device of it: the request waiting in the
    // strangers' room moves and is let in at once.
    budget->setChosen(server, 2, true);
    ASSERT_TRUE(asks.request->result.get());
    asks.granted = true;
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Chosen), 80u);
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Strangers), 100u);
    // What it held as a stranger is freed: it leaves the strangers' room,
    // not the user's, though the server now counts as chosen.
    budget->give(server, BudgetLane::Large, Room::Strangers, 10);
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Chosen), 80u);
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Strangers), 90u);

    // Another reason on top, then the first goes: still chosen. What it
    // holds goes back whatever it counts as by then.
    budget->setChosen(server, 1, true);
    budget->setChosen(server, 2, false);
    EXPECT_TRUE(budget->isChosen(server));
    budget->setChosen(server, 1, false);
    EXPECT_FALSE(budget->isChosen(server));
    budget->leave(server);
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Chosen), 0u);
    EXPECT_EQ(budget->used(ReceiveBudget::Room::Strangers), 90u);
}

TEST(ReceiveBudget, ComingBackOnANewConnectionGainsNothing)
{
    // Eight servers ask for 19 of a room of 100 again as soon as a frame of
    // theirs is whole, staying on their connections or coming back on a
    // new one each time. One more has had a turn of 20 before they came,
    // and asks for 20 again: before it, each of them has at most as much
    // room as it had (a frame of theirs), and one frame more; coming back
    // on new connections lets them in no more often than staying does.
    int turnsWhenStaying = 0;
    for (const bool comeBack : {false, true})
    {
        SCOPED_TRACE(comeBack ? "coming back on new connections" : "staying on their connections");
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder user;
        budget->join(user);
        ASSERT_TRUE(budget->request(user, BudgetLane::Large, 20, never, nullptr, 20, 20));
        budget->endPlace(user, 20);

        // Each server's connection now, the frames placed (by server) and
        // those asking.
        std::vector<std::unique_ptr<Holder>> connections;
        std::deque<int> placed;
        std::vector<std::pair<int, std::unique_ptr<Request>>> asking;
        std::vector<int> turnsOf(8, 0);
        bool userAsked = false;
        auto ask = [&](int server) {
            asking.emplace_back(
                server, std::make_unique<Request>(*budget, *connections[server], BudgetLane::Large, 19, 19, 19));
        };
        auto connect = [&](int server) {
            if (connections[server])
                budget->leave(*connections[server]);
            connections[server] = std::make_unique<Holder>();
            budget->join(*connections[server]);
        };
        auto collect = [&] {
            for (auto& entry : asking)
                if (entry.second && entry.second->done())
                {
                    ASSERT_TRUE(entry.second->result.get());
                    placed.push_back(entry.first);
                    turnsOf[entry.first] += userAsked ? 1 : 0;
                    entry.second.reset();
                }
        };
        connections.resize(8);
        for (int i = 0; i < 8; ++i)
        {
            connect(i);
            ask(i);
            ASSERT_TRUE(
                waitFor([&] { return asking.back().second->done() || budget->waiting(BudgetLane::Large) > 0; }));
            collect();
        }
        ASSERT_EQ(placed.size(), 5u); // five fit, three wait
        userAsked = true;
        Request userAsks(*budget, user, BudgetLane::Large, 20, 20, 20);
        ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 4; }));
        int turns = 0;
        while (!userAsks.done() && turns < 40)
        {
            const int done = placed.front();
            placed.pop_front();
            const size_t placedBefore = placed.size();
            budget->endPlace(*connections[done], 19);
            ++turns;
            ASSERT_TRUE(waitFor([&] {
                collect();
                return placed.size() > placedBefore || userAsks.done();
            }));
            if (comeBack)
                connect(done);
            ask(done);
        }
        if (!userAsks.done())
        {
            userAsks.cancelled = true;
            budget->wake();
        }
        EXPECT_TRUE(userAsks.result.get()) << "not let in after " << turns << " turns";
        for (int server = 0; server < 8; ++server)
            EXPECT_LE(turnsOf[server], 2) << "server " << server;
        if (comeBack)
            EXPECT_LE(turns, turnsWhenStaying);
        else
            turnsWhenStaying = turns;
        for (auto& entry : asking)
            if (entry.second)
            {
                entry.second->cancelled = true;
                budget->wake();
                entry.second->result.wait();
            }
    }
}

TEST(ReceiveBudget, ConnectionsEnteringARoomGoBehindTheRequestsWaitingThere)
{
    // Each shared room 100. A server has had 20 of its room and waits for
    // 30 more while another holds the whole room; then 20 connections
    // enter that room and ask for 30 each. The first 30 that frees is the
    // waiting server's, however they entered. Each case: the room, and how
    // each connection enters it.
    struct Case
    {
        const char* what;
        bool chosenRoom;
        std::function<void(ReceiveBudget&, Holder&)> enter;
    } cases[] = {
        {"new connections of servers the user listed", true,
         [](ReceiveBudget& budget, Holder& holder) {
             budget.join(holder);
             budget.setChosen(holder, 1, true);
         }},
        {"strangers that had room and then are asked for a device", true,
         [](ReceiveBudget& budget, Holder& holder) {
             budget.join(holder);
             ASSERT_TRUE(budget.request(holder, BudgetLane::Large, 50, never, nullptr, 50, 50));
             budget.endPlace(holder, 50);
             budget.setChosen(holder, 2, true);
         }},
        {"servers the user chose that become strangers", false,
         [](ReceiveBudget& budget, Holder& holder) {
             budget.setChosen(holder, 1, true);
             budget.join(holder);
             budget.setChosen(holder, 1, false);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(40, 100, 4);
        Holder waiting, filler;
        for (Holder* holder : {&waiting, &filler})
        {
            budget->setChosen(*holder, 1, c.chosenRoom);
            budget->join(*holder);
        }
        ASSERT_TRUE(budget->request(waiting, BudgetLane::Large, 20, never, nullptr, 20, 20));
        budget->endPlace(waiting, 20);
        ASSERT_TRUE(budget->request(filler, BudgetLane::Large, 100, never, nullptr, 100, 100));
        Request waits(*budget, waiting, BudgetLane::Large, 30, 30, 30);
        ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 1; }));

        std::vector<std::unique_ptr<Holder>> entering;
        std::vector<std::unique_ptr<Request>> asking;
        for (int i = 0; i < 20; ++i)
        {
            entering.push_back(std::make_unique<Holder>());
            c.enter(*budget, *entering.back());
            asking.push_back(std::make_unique<Request>(*budget, *entering.back(), BudgetLane::Large, 30, 30, 30));
        }
        ASSERT_TRUE(waitFor([&] { return budget->waiting(BudgetLane::Large) == 21; }));
        ASSERT_EQ(budget->used(c.chosenRoom ? Room::Chosen : Room::Strangers), 100u);

        budget->endPlace(filler, 30);
        size_t entered = 0;
        for (const auto& holder : entering)
            entered += budget->held(*holder) > 0 ? 1 : 0;
        EXPECT_EQ(entered, 0u);
        EXPECT_EQ(budget->held(waiting), 30u);
        for (auto& request : asking)
            request->cancelled = true;
        waits.cancelled = true;
        budget->wake();
        for (auto& request : asking)
            request->result.wait();
        waits.result.wait();
    }
}

TEST(ReceiveBudget, ChosenForAUseRequestEndsWhenItsTimeRunsOut)
{
    // A stranger the client sent a use request until 3 s from now counts
    // as chosen; its request waiting in the user's room moves to the
    // strangers' room once that time has passed, and is let in there.
    auto budget = pacedBudget(100 * kMiB);
    setPaceClock(0);
    Holder users, asked;
    budget->setChosen(users, 1, true);
    ASSERT_TRUE(budget->request(users, BudgetLane::Large, 100 * kMiB, never, nullptr, 100 * kMiB, 100 * kMiB));
    budget->setChosen(asked, 4, true, paceAt(3000));
    EXPECT_TRUE(budget->isChosen(asked));
    Request asks(*budget, asked, BudgetLane::Large, 10 * kMiB, 10 * kMiB, 10 * kMiB);
    ASSERT_TRUE(waitFor([&] { return budget->waiting(Room::Chosen) == 1; }));

    setPaceClock(2999);
    EXPECT_TRUE(budget->isChosen(asked));
    setPaceClock(3000);
    EXPECT_FALSE(budget->isChosen(asked));
    ASSERT_TRUE(asks.result.get());
    EXPECT_EQ(budget->used(Room::Strangers), 10 * kMiB);
    EXPECT_EQ(budget->used(Room::Chosen), 100 * kMiB);
    budget->endPlace(asked, 0);
    budget->endPlace(users, 0);
    budget->leave(asked);
    budget->leave(users);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, FrameThatAsksAgainInTheOtherRoomTakesItsFilledBytesAlong)
{
    // A stranger's frame of 2 MiB sends a byte and then nothing: its place
    // goes back when another stranger needs the room, its byte stays held.
    auto budget = pacedBudget(3 * kMiB);
    Holder frame;
    setPaceClock(0);
    ASSERT_TRUE(budget->request(frame, BudgetLane::Large, 2 * kMiB, never, nullptr, 1, 2 * kMiB));
    budget->waitingForServer(frame, true);
    setPaceClock(600);
    ASSERT_TRUE(anotherNeedsTheRoom(*budget));
    EXPECT_EQ(budget->used(Room::Strangers), 1u);

    // The client asks to use a device of it: the frame's next bytes ask in
    // the user's room, and its byte moves along.
    budget->setChosen(frame, 2, true);
    budget->waitingForServer(frame, false);
    ASSERT_TRUE(budget->request(frame, BudgetLane::Large, 2 * kMiB - 1, never, nullptr, 1, 2 * kMiB));
    EXPECT_EQ(budget->used(Room::Strangers), 0u);
    EXPECT_EQ(budget->used(Room::Chosen), 2 * kMiB);
    // Whole: the message it leaves is held where the frame was.
    ASSERT_TRUE(budget->fill(frame, 2 * kMiB - 2));
    EXPECT_EQ(budget->endPlace(frame, kMiB), Room::Chosen);
    EXPECT_EQ(budget->used(Room::Chosen), kMiB);
    budget->give(frame, BudgetLane::Large, Room::Chosen, kMiB);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, EachRoomCountsWhatItsMessagesHoldAtEveryStep)
{
    // Random steps over six connections of one budget: servers become
    // chosen or strangers, frames (plain, or LZ4 blocks with their
    // messages, some changing rooms between the two) become messages,
    // messages grow and are freed. At every step each room holds what the
    // messages taken from it hold: a message stays counted where its frame
    // had its place (it grows there), and one that moves from the
    // connection's own room to the shared rooms goes to its server's room
    // of that moment.
    constexpr size_t kOwn = 4096, kRoom = 65536, kSmall = 1024;
    auto budget = ReceiveBudget::create(kOwn, kRoom, kSmall);
    struct Server
    {
        std::shared_ptr<ReceiveCredit> credit;
        bool chosen = false;
    };
    std::vector<Server> servers(6);
    for (Server& server : servers)
        server.credit = ReceiveCredit::create(ReceiveCredit::kDefaultBound, budget);
    struct Held
    {
        size_t server;
        MsgPtr msg;
        Room room; // for the shared lane
    };
    std::vector<Held> held;
    auto expected = [&](BudgetLane lane, Room room) {
        size_t sum = 0;
        for (const Held& h : held)
            if (h.msg.get_deleter().lane == lane && (lane == BudgetLane::Small || h.room == room))
                sum += h.msg.get_deleter().charged;
        return sum;
    };
    auto ownOf = [&](size_t server) {
        size_t sum = 0;
        for (const Held& h : held)
            if (h.server == server && h.msg.get_deleter().lane == BudgetLane::Small)
                sum += h.msg.get_deleter().charged;
        return sum;
    };
    auto roomOf = [&](size_t server) { return servers[server].chosen ? Room::Chosen : Room::Strangers; };
    auto flip = [&](size_t server) {
        servers[server].chosen = !servers[server].chosen;
        servers[server].credit->setChosen(ReceiveCredit::kChosenByUser, servers[server].chosen);
    };

    std::mt19937 random(54);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    for (int step = 0; step < 20000; ++step)
    {
        const size_t server = below(servers.size());
        const size_t what = below(100);
        if (what < 15)
        {
            flip(server);
        }
        else if (what < 50)
        {
            const size_t message = kMsgHeaderSize + 1 + below(4000);
            const size_t block = below(2) ? 1 + below(3000) : 0;
            const size_t need = block + message;
            const bool small = need <= kSmall;
            const Room room = roomOf(server);
            if (small ? ownOf(server) + need > kOwn : expected(BudgetLane::Large, room) + need > kRoom)
                continue; // it would wait
            ReceiveCredit& credit = *servers[server].credit;
            ReceiveCredit::Frame frame;
            credit.beginFrame(block, message, &frame);
            if (block)
            {
                ASSERT_TRUE(credit.fill(frame, block));
                if (below(3) == 0)
                    flip(server); // the block is unpacked after its server changed rooms
            }
            ASSERT_TRUE(credit.fill(frame, message));
            MsgPtr msg = allocMsg(MsgType::BulkIntTransferAck, static_cast<uint32_t>(message - kMsgHeaderSize));
            ASSERT_TRUE(msg);
            credit.charge(msg, frame);
            held.push_back({server, std::move(msg), room});
        }
        else if (what < 65 && !held.empty())
        {
            Held& h = held[below(held.size())];
            const BudgetLane before = h.msg.get_deleter().lane;
            if (resizeMsg(h.msg, h.msg->payloadLength + 1 + static_cast<uint32_t>(below(3000))) &&
                before != BudgetLane::Large && h.msg.get_deleter().lane == BudgetLane::Large)
                h.room = roomOf(h.server);
        }
        else if (!held.empty())
        {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(below(held.size())));
        }
        ASSERT_EQ(budget->used(Room::Strangers), expected(BudgetLane::Large, Room::Strangers)) << "step " << step;
        ASSERT_EQ(budget->used(Room::Chosen), expected(BudgetLane::Large, Room::Chosen)) << "step " << step;
        ASSERT_EQ(budget->used(BudgetLane::Small), expected(BudgetLane::Small, Room::Strangers)) << "step " << step;
    }
    held.clear();
    EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveBudget, DrainedBurstIsToldOnceAndSteadyTrafficNever)
{
    // Each case: what is taken and given back, in steps (positive: taken
    // in the shared room and filled; negative: given back); how often the
    // budget tells that a burst has drained.
    struct Case
    {
        const char* what;
        std::vector<long> steps;
        int told;
    } cases[] = {
        {"a burst of 32 MiB, all given back", {32, -32}, 1},
        {"a burst of 12 MiB: too little to tell", {12, -12}, 0},
        {"64 MiB down to 20: more than a quarter still held", {64, -44}, 0},
        {"64 MiB down to 20, then to nothing", {64, -44, -20}, 1},
        {"two bursts", {32, -32, 40, -40}, 2},
        {"steady: 8 MiB taken and given back again and again", {8, -8, 8, -8, 8, -8, 8, -8}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto budget = ReceiveBudget::create(2 * kMiB, 200 * kMiB, 64 * 1024);
        int told = 0;
        budget->setDrainedHandler([&] { ++told; });
        Holder holder;
        for (long step : c.steps)
        {
            const size_t bytes = static_cast<size_t>(std::labs(step)) * kMiB;
            if (step > 0)
                hold(*budget, holder, BudgetLane::Large, bytes);
            else
                budget->give(holder, BudgetLane::Large, Room::Strangers, bytes);
        }
        EXPECT_EQ(told, c.told);
    }
}
