#include "payloads/ThreadLog.h"

#include <wx/thread.h>

#include <mutex>

namespace {

// The target of every routed thread. It outlives them all (it is never
// destroyed: detached threads may still log while the process ends) and
// hands each record to the attached sink under its lock, so a sink is never
// destroyed under a record.
class Relay : public wxLog
{
public:
    void attach(wxLog* sink)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = sink;
    }

    void detach(wxLog* sink)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_ == sink)
            sink_ = nullptr;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_)
        {
            sink_->LogRecord(level, msg, info);
            return;
        }
        queueForMainThread(level, msg, info);
    }

private:
    // The library's own road for records of other threads. The text already
    // carries what the extra data of the record added to it (a system
    // error's text), so only the plain details go with it.
    static void queueForMainThread(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
    {
        wxLogRecordInfo plain(info.filename, info.line, info.func, info.component);
        plain.timestampMS = info.timestampMS;
#if WXWIN_COMPATIBILITY_3_0
        plain.timestamp = info.timestamp;
#endif
        plain.threadId = info.threadId;
        wxLog* routed = wxLog::SetThreadActiveTarget(nullptr);
        wxLog::OnLog(level, msg, plain);
        wxLog::SetThreadActiveTarget(routed);
    }

    std::mutex mutex_;
    wxLog* sink_ = nullptr;
};

Relay& relay()
{
    static Relay* const instance = new Relay;
    return *instance;
}

} // namespace

ThreadLog::ThreadLog()
{
    // The main thread's records reach the active target directly.
    if (!wxThread::IsMain())
        previous_ = wxLog::SetThreadActiveTarget(&relay());
}

ThreadLog::~ThreadLog()
{
    if (!wxThread::IsMain())
        wxLog::SetThreadActiveTarget(previous_);
}

void ThreadLog::attachSink(wxLog* sink)
{
    relay().attach(sink);
}

void ThreadLog::detachSink(wxLog* sink)
{
    relay().detach(sink);
}

time_t ThreadLog::loggedAt(const wxLogRecordInfo& info)
{
    if (info.timestampMS > 0)
        return static_cast<time_t>(info.timestampMS / 1000);
    return time(nullptr);
}
