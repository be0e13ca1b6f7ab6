#include "app/LastErrorLog.h"

#include <wx/thread.h>

LastErrorLog::LastErrorLog() : previous_(wxLog::SetActiveTarget(this)) {}

LastErrorLog::~LastErrorLog() { wxLog::SetActiveTarget(previous_); }

void LastErrorLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    // A worker's records reach the target later, on the main thread.
    if (level <= wxLOG_Error && info.threadId == wxThread::GetMainId())
        text_ = msg;
    if (previous_)
        previous_->LogRecord(level, msg, info);
}
