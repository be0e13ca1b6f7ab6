#pragma once

#include <wx/eventfilter.h>

// Hands the log records of other threads to the log sink while the program
// runs. The library queues such a record for the main thread and wakes the
// main loop, which flushes the queue when it next goes idle; but a record
// queued just after a bus event, whose wake-up the loop takes for that
// event's, or while a steady stream of events is handled, waits for a later
// idle time, possibly until the program ends. As an event filter this
// flushes the queue on the main thread before each event is handled, so
// every record is handed on at the latest with the event handled after it
// was queued, or at the idle time that follows; nothing runs while nothing
// is logged and no event comes. Each record keeps the time it was logged.
class WorkerLogFlusher : public wxEventFilter
{
public:
    WorkerLogFlusher() = default;
    ~WorkerLogFlusher() override;
    WorkerLogFlusher(const WorkerLogFlusher&) = delete;
    WorkerLogFlusher& operator=(const WorkerLogFlusher&) = delete;

    // Main thread.
    void install();
    void uninstall();

    int FilterEvent(wxEvent& event) override;

private:
    bool installed_ = false;
};
