/*
 * Rate-limits a warning: lines inside the interval only raise a counter, and the next line written
 * carries that count and resets it.
 */
#include "connection/ThrottledLog.h"

#include <wx/log.h>

ThrottledLog::ThrottledLog(Clock::duration interval) : interval_(interval) {}

bool ThrottledLog::warn(const wxString& line, Clock::time_point now)
{
    // An empty lastLogged_ lets the first line through; one exactly a full interval later passes
    // too.
    if (lastLogged_ && now - *lastLogged_ < interval_)
    {
        ++leftOut_;
        return false;
    }
    wxLogWarning("%s", withCount(line, leftOut_));
    lastLogged_ = now;
    leftOut_ = 0;
    return true;
}

wxString ThrottledLog::withCount(const wxString& line, uint64_t leftOut)
{
    if (leftOut == 0)
        return line;
    return wxString::Format("%s (and %llu more since the last such line)", line,
                            static_cast<unsigned long long>(leftOut));
}
