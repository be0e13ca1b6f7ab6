#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zvtest {

// One kind of bad input that makes the client log a line.
struct FloodRow
{
    std::string what;
    std::function<void()> send; // sends one of it
    std::string line;           // a text that every line about it holds
};

// Sends each row's input `flood` times (the rows interleaved), then one more
// of each row at a time until that one gives a line again, so that every
// input sent is a line of its own or counted in the note of one. Checks that
// the log grew by at most one line a second of each row, and that the lines
// and the counts in their notes add up to what was sent. `handled` returns
// once everything sent so far has been handled (false on its time-out).
void floodAndAccount(const std::vector<FloodRow>& rows, const std::function<bool()>& handled, LogCapture& log,
                     size_t flood = 5000);

} // namespace zvtest
