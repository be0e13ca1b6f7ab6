#include <gtest/gtest.h>

#include "connection/ConnectFailureLog.h"

namespace {

using Clock = ConnectFailureLog::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

// One listed server failing again and again: told at once, then once every
// ten minutes with the count of those left out; another reason, another
// server and a server that was reached in between are told at once.
TEST(ConnectFailureLog, TellsTheSameFailureOnceEveryTenMinutes)
{
    ConnectFailureLog log;
    const Clock::time_point t0 = Clock::now();
    const std::string refused = "Could not connect to hub:7599: error 111 (Connection refused)";
    const std::string silent = "Could not connect to hub:7599: no answer within 7 s";
    struct Step
    {
        int atSeconds;
        const char* server;
        const std::string* reason;
        const char* told; // nullptr: left out
    };
    const Step steps[] = {
        {0, "hub:7599", &refused, ""},        {30, "hub:7599", &refused, nullptr},
        {60, "other:7575", &refused, ""},     {90, "hub:7599", &refused, nullptr},
        {599, "hub:7599", &refused, nullptr}, {600, "hub:7599", &refused, " (3 more times since it was last logged)"},
        {630, "hub:7599", &refused, nullptr}, {660, "hub:7599", &silent, ""},
        {690, "hub:7599", &silent, nullptr},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.atSeconds);
        const auto note = log.due(step.server, *step.reason, t0 + seconds(step.atSeconds));
        ASSERT_EQ(note.has_value(), step.told != nullptr);
        if (step.told)
        {
            EXPECT_EQ(*note, step.told);
        }
    }
    log.reached("hub:7599");
    EXPECT_EQ(log.due("hub:7599", silent, t0 + seconds(700)), std::string());
}

// However many servers fail, the log remembers a bounded number; the one
// told longest ago is forgotten first (and told at once when it fails again).
TEST(ConnectFailureLog, RemembersABoundedNumberOfServers)
{
    ConnectFailureLog log;
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i <= ConnectFailureLog::kMaxServers; ++i)
        ASSERT_TRUE(log.due("hub" + std::to_string(i), "refused", t0 + seconds(i)).has_value());
    EXPECT_TRUE(log.due("hub0", "refused", t0 + minutes(1)).has_value());
    EXPECT_FALSE(log.due("hub" + std::to_string(ConnectFailureLog::kMaxServers), "refused", t0 + minutes(1)));
}

} // namespace
