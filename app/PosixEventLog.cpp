/*
 * Sends log records to syslog, or to standard output on Android. The constructor opens the log and
 * the destructor closes it; that connection belongs to the whole process, not to one object. The
 * socket probe is static and can run before a sink exists.
 */
#include "app/PosixEventLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstdio>
#include <ctime>

#include "app/LogLine.h"
#include "ipc/IPCPaths.h"
#include "payloads/UniqueFd.h"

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
    // Status, info, debug and trace levels all end up here.
    default:
        return LOG_INFO;
    }
}

bool PosixEventLog::systemLogAnswers()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", _PATH_LOG);
    // The C library tries a datagram socket first, then a stream one.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM})
    {
        // A socket's type is fixed at creation, so each try needs a new one; it closes at the end
        // of the pass.
        const UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
    }
    return false;
}

void PosixEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxScopedCharBuffer text = msg.utf8_str();
    // A null buffer would be undefined behaviour for "%s".
    const char* bytes = text.data() ? text.data() : "";
    if (isAndroid)
    {
        char when[128] = "";
        const time_t logged = recordTime(info);
        struct tm local;
        localtime_r(&logged, &local);
        strftime(when, sizeof(when), "%c", &local);
        fprintf(stdout, "%s: %s\n", when, bytes);
        // Output to a pipe or file is buffered, so without the flush a line could appear late.
        fflush(stdout);
        return;
    }
    // The fixed format keeps percent signs in a message from being read as conversions.
    syslog(priorityOf(level), "%s", bytes);
}
