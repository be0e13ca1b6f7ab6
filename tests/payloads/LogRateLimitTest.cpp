// One line a second of each kind, and the first one after a gap says how
// many were left out.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "payloads/LogRateLimit.h"

namespace {

using Clock = LogRateLimit::Clock;
using std::chrono::milliseconds;

} // namespace

TEST(LogRateLimit, OneLineASecondPerKindAndTheNextSaysHowManyWereLeftOut)
{
    struct Step
    {
        int atMs;
        uint64_t kind;
        std::optional<std::string> note; // nothing: left out
    };
    const Step steps[] = {
        {0, 1, ""},
        {0, 1, std::nullopt},
        {500, 1, std::nullopt},
        {999, 1, std::nullopt},
        {10, 2, ""}, // another kind has its own second
        {1000, 1, " (3 more like it left out)"},
        {1001, 1, std::nullopt},
        {1500, 2, ""}, // nothing of kind 2 was left out
        {2000, 1, " (1 more like it left out)"},
        {9000, 1, ""}, // a quiet spell owes nothing
        {9000, 2, ""},
    };
    LogRateLimit limit;
    const Clock::time_point start = Clock::now();
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::to_string(step.atMs) + " ms, kind " + std::to_string(step.kind));
        EXPECT_EQ(limit.due(step.kind, start + milliseconds(step.atMs)), step.note);
    }
}

TEST(LogRateLimit, ForgottenKindsStartAfreshAndTheOthersKeepTheirCounts)
{
    LogRateLimit limit;
    const Clock::time_point start = Clock::now();
    for (uint64_t kind : {0x100, 0x1ff, 0x200, 0xff})
    {
        ASSERT_EQ(limit.due(kind, start), "");
        ASSERT_EQ(limit.due(kind, start), std::nullopt);
    }
    limit.forget(0x100, 0x1ff);
    limit.forget(5, 4); // an empty range
    const Clock::time_point soon = start + milliseconds(10);
    EXPECT_EQ(limit.due(0x100, soon), "");
    EXPECT_EQ(limit.due(0x1ff, soon), "");
    EXPECT_EQ(limit.due(0x200, soon), std::nullopt);
    EXPECT_EQ(limit.due(0xff, start + std::chrono::seconds(1)), " (1 more like it left out)");
}
