/*
 * Builds log-file lines from a level, a text and a time, and picks that time from a log record,
 * falling back to the current clock.
 */
#include "app/LogLine.h"

const char* logLevelTag(wxLogLevel level)
{
    switch (level)
    {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

wxString formatLogLine(wxLogLevel level, const wxString& text, time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return wxString(stamp) + " " + logLevelTag(level) + text;
}

time_t recordTime(const wxLogRecordInfo& info)
{
    // The stamp is in milliseconds, so 1500 gives second 1; zero counts as unstamped.
    if (info.timestampMS > 0)
        return static_cast<time_t>(info.timestampMS / 1000);
    return time(nullptr);
}
