#pragma once

#include <wx/log.h>

// Log sink that hands every record to the system log, opened under the
// program's display name, with the record's own priority (on the Android
// variant the record is printed to standard output with the local time).
class PosixEventLog : public wxLog
{
public:
    PosixEventLog();
    ~PosixEventLog() override;

    // The syslog priority for a record level.
    static int priorityOf(wxLogLevel level);

    // Whether something listens on the system log's socket (/dev/log):
    // without it every record is lost.
    static bool systemLogAnswers();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
