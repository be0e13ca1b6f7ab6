#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <optional>

// Warning lines of one kind, at most one a second: whoever can make the
// client refuse something must not be able to flood the log with it. A
// line that comes within a second of the last one written is counted
// instead, and the next line written says how many were left out.
//
// Not locked: each instance is used on one thread.
class ThrottledLog
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ThrottledLog(Clock::duration interval = std::chrono::seconds(1));

    // Logs the line as a warning, or counts it; true when it was logged.
    bool warn(const wxString& line, Clock::time_point now = Clock::now());

    // The line as written after `leftOut` lines of its kind were not.
    static wxString withCount(const wxString& line, uint64_t leftOut);

private:
    const Clock::duration interval_;
    std::optional<Clock::time_point> lastLogged_;
    uint64_t leftOut_ = 0;
};
