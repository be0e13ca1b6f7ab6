#pragma once

#include <ctime>
#include <wx/log.h>
#include <wx/string.h>

// The text of one log-file line: local date and time, a blank, the level
// tag ("FATAL :", "ERROR :", "WARN  :", "INFO  :") and the record's text
// right after the tag, without the line feed.
wxString formatLogLine(wxLogLevel level, const wxString& text, time_t when);

// The level tag of the log-file line.
const char* logLevelTag(wxLogLevel level);

// When a record was logged: the library stamps it in the logging call, and
// a record of another thread keeps that time while it waits for the main
// thread.
time_t recordTime(const wxLogRecordInfo& info);
