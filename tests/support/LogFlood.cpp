/*
 * Tests a log rate limit in two phases: a flood that should yield few lines, then single sends
 * until each row logs again and so reports what was suppressed. Counts come from the whole log, so
 * it must hold no matching lines beforehand, and no row's text may match another row's lines.
 */
#include "tests/support/LogFlood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace zvtest {

void floodAndAccount(const std::vector<FloodRow>& rows, const std::function<bool()>& handled, LogCapture& log,
                     size_t flood)
{
    using Clock = std::chrono::steady_clock;
    std::vector<size_t> sent(rows.size(), 0);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < flood; ++i)
        for (size_t r = 0; r < rows.size(); ++r)
        {
            rows[r].send();
            ++sent[r];
        }
    // Waits for the flood to be handled, as lines still on their way would be missed below.
    ASSERT_TRUE(handled());
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::vector<size_t> lines(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
    {
        SCOPED_TRACE(rows[r].what);
        lines[r] = log.count(rows[r].line);
        EXPECT_GE(lines[r], 1u);
        // One line at once plus one per full second: 2.7 s truncates to 2 and allows 3 lines.
        EXPECT_LE(lines[r], 1u + static_cast<size_t>(wholeSeconds)) << "in " << wholeSeconds << " s";
    }

    // A line is due again a second after the last one of its kind.
    std::vector<bool> told(rows.size(), false);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (std::find(told.begin(), told.end(), false) != told.end() && Clock::now() < deadline)
    {
        // A row that has logged again gets no more input, since a further one could be suppressed
        // with no later note to count it.
        for (size_t r = 0; r < rows.size(); ++r)
            if (!told[r])
            {
                rows[r].send();
                ++sent[r];
            }
        ASSERT_TRUE(handled());
        for (size_t r = 0; r < rows.size(); ++r)
        {
            const size_t now = log.count(rows[r].line);
            told[r] = told[r] || now > lines[r];
            lines[r] = now;
        }
    }
    for (size_t r = 0; r < rows.size(); ++r)
    {
        SCOPED_TRACE(rows[r].what);
        EXPECT_TRUE(told[r]);
        // For example, 5000 flooded and 40 single sends make 5040: 2 lines, the second noting 5038
        // left out.
        EXPECT_EQ(lines[r] + log.leftOut(rows[r].line), sent[r]);
    }
}

} // namespace zvtest
