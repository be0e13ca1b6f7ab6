#include "app/PosixEventLog.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

#include "app/LogLine.h"
#include "ipc/IPCPaths.h"

namespace {
// openlog keeps the pointer: the identity must outlive the sink.
const char kIdentity[] = "Zorvane Client";
} // namespace

PosixEventLog::PosixEventLog()
{
    openlog(kIdentity, LOG_CONS, 0);
}

PosixEventLog::~PosixEventLog()
{
    closelog();
}

int PosixEventLog::priorityOf(wxLogLevel level)
{
    switch (level)
    {
    case wxLOG_FatalError:
        return LOG_CRIT;
    case wxLOG_Error:
        return LOG_ERR;
    case wxLOG_Warning:
        return LOG_WARNING;
    case wxLOG_Message:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

void PosixEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxScopedCharBuffer text = msg.utf8_str();
    const char* bytes = text.data() ? text.data() : "";
    if (isAndroid)
    {
        char when[128] = "";
        const time_t logged = recordTime(info);
        struct tm local;
        localtime_r(&logged, &local);
        strftime(when, sizeof(when), "%c", &local);
        fprintf(stdout, "%s: %s\n", when, bytes);
        fflush(stdout);
        return;
    }
    syslog(priorityOf(level), "%s", bytes);
}
