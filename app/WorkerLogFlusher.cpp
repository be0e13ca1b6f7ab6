#include "app/WorkerLogFlusher.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

WorkerLogFlusher::~WorkerLogFlusher()
{
    uninstall();
}

void WorkerLogFlusher::install()
{
    if (installed_)
        return;
    wxEvtHandler::AddFilter(this);
    tick_.Start(static_cast<int>(kInterval.count()));
    installed_ = true;
}

void WorkerLogFlusher::uninstall()
{
    if (!installed_)
        return;
    tick_.Stop();
    wxEvtHandler::RemoveFilter(this);
    installed_ = false;
}

int WorkerLogFlusher::FilterEvent(wxEvent&)
{
    // Only the main thread may hand on the waiting records.
    if (!wxThread::IsMain())
        return Event_Skip;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastFlush_ >= kInterval)
    {
        lastFlush_ = now;
        wxLog::FlushActive();
    }
    return Event_Skip;
}

void WorkerLogFlusher::Tick::Notify()
{
    wxLog::FlushActive();
}
