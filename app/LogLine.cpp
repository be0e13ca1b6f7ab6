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

wxString formatLogLine(wxLogLevel level, const wxString& text, const wxDateTime& when)
{
    return when.Format("%Y-%m-%d %H:%M:%S") + " " + logLevelTag(level) + text;
}
