// The connections' way to the main thread: each connection's events in
// order, the connections in turn, the user's servers before strangers, a
// command behind one slice of server work at most; a connection's last
// event closes its lane; and what waits is bounded across connections, the
// user's servers in a room strangers cannot fill.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "connection/EventCredit.h"
#include "connection/EventLane.h"
#include "connection/EventScheduler.h"
#include "tests/support/BusHarness.h"
#include "tests/support/ChildProcess.h"

using namespace zvtest;

namespace {

// The user's command in these tests: an id no component here handles.
constexpr EventId kCommand = EventId::ShowUserInterface;

std::shared_ptr<EventLane> lane(EventScheduler& scheduler, bool chosen)
{
    return scheduler.openLane([chosen] { return chosen; });
}

// "<lane>:<n>" texts, in the order the bus handed them on.
std::vector<std::pair<std::string, int>> handed(const BusRecorder& recorder)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& record : recorder.recordsOf(EventId::Text79))
    {
        const std::string text = record.text.ToStdString();
        const size_t colon = text.find(':');
        out.emplace_back(text.substr(0, colon), std::stoi(text.substr(colon + 1)));
    }
    return out;
}

// Where the command came among everything handed on.
size_t commandPlace(const BusRecorder& recorder)
{
    const auto records = recorder.records();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].id == toInt(kCommand))
            return i;
    return records.size();
}

TEST(EventScheduler, ConnectionsTakeTurnsAndACommandWaitsBehindOneSliceAtMost)
{
    EventScheduler scheduler;
    BusRecorder recorder({EventId::Text79, kCommand});
    const std::map<std::string, std::shared_ptr<EventLane>> strangers = {
        {"a", lane(scheduler, false)}, {"b", lane(scheduler, false)}, {"c", lane(scheduler, false)}};
    constexpr int kEach = 200;
    for (int n = 0; n < kEach; ++n)
        for (const auto& [name, way] : strangers)
            ASSERT_TRUE(way->postString(EventId::Text79, name + ":" + std::to_string(n)));
    // Queued after 600 events of the servers.
    ASSERT_TRUE(bus::post(kCommand));
    ASSERT_TRUE(pumpUntil([&] { return recorder.records().size() == 3 * kEach + 1; }));

    EXPECT_LE(commandPlace(recorder), EventScheduler::kSliceEvents);
    const auto events = handed(recorder);
    // One from each in turn, each connection's in its order.
    for (size_t i = 0; i + 2 < events.size(); i += 3)
    {
        EXPECT_EQ(events[i].first, "a");
        EXPECT_EQ(events[i + 1].first, "b");
        EXPECT_EQ(events[i + 2].first, "c");
        for (size_t j = i; j < i + 3; ++j)
            EXPECT_EQ(events[j].second, static_cast<int>(i / 3));
    }
    const EventScheduler::Figures figures = scheduler.figures();
    EXPECT_EQ(figures.handed, 3u * kEach);
    EXPECT_LE(figures.longestSlice, EventScheduler::kSliceEvents);
    EXPECT_EQ(figures.waiting, 0u);
}

TEST(EventScheduler, TheUsersServersGoBeforeStrangers)
{
    EventScheduler scheduler;
    BusRecorder recorder({EventId::Text79, kCommand});
    auto stranger = lane(scheduler, false);
    auto users = lane(scheduler, true);
    for (int n = 0; n < 100; ++n)
        stranger->postString(EventId::Text79, "stranger:" + std::to_string(n));
    // After a stranger's hundred: the user's server's, then a command.
    for (int n = 0; n < 5; ++n)
        users->postString(EventId::Text79, "users:" + std::to_string(n));
    bus::post(kCommand);
    ASSERT_TRUE(pumpUntil([&] { return recorder.records().size() == 106; }));
    const auto events = handed(recorder);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(events[static_cast<size_t>(n)], std::make_pair(std::string("users"), n));
    EXPECT_LE(commandPlace(recorder), EventScheduler::kSliceEvents);
}

// The Closed report is a connection's last: a report of an older state or a
// close request posted after it would reach a later connection of that id.
TEST(EventScheduler, NothingPassesAConnectionsLastEvent)
{
    EventScheduler scheduler;
    BusRecorder recorder({EventId::Text79});
    auto way = lane(scheduler, false);
    EXPECT_TRUE(way->postString(EventId::Text79, "x:0"));
    auto* last = new wxThreadEvent(wxEVT_THREAD, toInt(EventId::Text79));
    last->SetString("x:1");
    EXPECT_TRUE(way->queueLast(last));
    EXPECT_FALSE(way->postString(EventId::Text79, "x:2"));
    EXPECT_FALSE(way->postInt(EventId::CloseConnection, 7));
    pumpIdle();
    EXPECT_EQ(handed(recorder), (std::vector<std::pair<std::string, int>>{{"x", 0}, {"x", 1}}));
}

// Strangers' posters wait at their room's bound, in turn; the user's
// server's poster beside them does not wait at all.
TEST(EventScheduler, StrangersCannotFillTheRoomOfTheUsersServers)
{
    EventScheduler::Limits limits;
    limits.strangerEvents = 4;
    limits.chosenEvents = 16;
    EventScheduler scheduler(limits);
    BusRecorder recorder({EventId::Text79});
    std::vector<std::shared_ptr<EventCredit>> credits;
    std::vector<std::thread> posters;
    constexpr int kEach = 10;
    auto start = [&](const std::string& name, bool chosen) {
        credits.push_back(
            EventCredit::create(EventCredit::kDefaultBound, EventCredit::kDefaultByteBound, lane(scheduler, chosen)));
        posters.emplace_back([credit = credits.back(), name] {
            for (int n = 0; n < kEach; ++n)
                credit->postString(EventId::Text79, name + ":" + std::to_string(n));
        });
    };
    start("a", false);
    start("b", false);
    // Nothing handed on yet: the strangers' room is full, both wait.
    ASSERT_TRUE(waitUntil([&] { return scheduler.room(false).waiting() == 2; }));
    EXPECT_EQ(scheduler.room(false).outstanding(), 4u);
    start("users", true);
    ASSERT_TRUE(waitUntil([&] { return scheduler.room(true).outstanding() == kEach; }));
    EXPECT_EQ(scheduler.room(true).waits(), 0u);

    ASSERT_TRUE(pumpUntil([&] { return recorder.records().size() == 3 * kEach; }));
    for (std::thread& poster : posters)
        poster.join();
    pumpIdle();
    std::map<std::string, int> next;
    for (const auto& [name, n] : handed(recorder))
        EXPECT_EQ(n, next[name]++) << name;
    EXPECT_EQ(next, (std::map<std::string, int>{{"a", kEach}, {"b", kEach}, {"users", kEach}}));
    EXPECT_EQ(scheduler.room(false).outstanding(), 0u);
    EXPECT_EQ(scheduler.room(true).outstanding(), 0u);
}

// A close lets a poster that waits for its room go: the main thread may be
// the one that stops it.
TEST(EventScheduler, ACancelLetsAPosterWaitingForRoomGo)
{
    EventScheduler::Limits limits;
    limits.strangerEvents = 1;
    EventScheduler scheduler(limits);
    BusRecorder recorder({EventId::Text79});
    auto credit =
        EventCredit::create(EventCredit::kDefaultBound, EventCredit::kDefaultByteBound, lane(scheduler, false));
    std::thread poster([&] {
        for (int n = 0; n < 3; ++n)
            credit->postString(EventId::Text79, "x:" + std::to_string(n));
    });
    ASSERT_TRUE(waitUntil([&] { return scheduler.room(false).waiting() == 1; }));
    credit->cancel();
    poster.join();
    ASSERT_TRUE(recorder.waitFor(EventId::Text79, 3));
    pumpIdle();
    EXPECT_EQ(scheduler.room(false).outstanding(), 0u);
}

} // namespace
