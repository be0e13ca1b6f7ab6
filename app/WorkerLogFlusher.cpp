/*
 * Registers itself as a process-wide wx event filter, at most once at a time, and flushes queued
 * log records from the filter call.
 */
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
    installed_ = true;
}

void WorkerLogFlusher::uninstall()
{
    if (!installed_)
        return;
    wxEvtHandler::RemoveFilter(this);
    installed_ = false;
}

int WorkerLogFlusher::FilterEvent(wxEvent&)
{
    // Only the main thread may hand on the waiting records.
    if (wxThread::IsMain())
        wxLog::FlushActive();
    // Lets the event go on to its normal handling.
    return Event_Skip;
}
