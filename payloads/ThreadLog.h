#pragma once

#include <wx/log.h>

#include <ctime>

// Routes the log records of a worker thread straight to the program's log
// sink. Left to the library, a record logged on any thread but the main one
// waits in a queue until the main loop next goes idle, which a steady stream
// of bus events can put off until the program ends. Every thread routine
// starts by making one of these; from then on each record the thread logs is
// written before the logging call returns, in the thread's own order. While
// no sink is attached (and after it is gone) the records take the library's
// queue as before.
class ThreadLog
{
public:
    ThreadLog();
    ~ThreadLog();
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    // The sink installed as the active log target; it must take records
    // from several threads at once. A sink detaches itself first thing in
    // its destructor: detach waits for a record being written to it.
    static void attachSink(wxLog* sink);
    static void detachSink(wxLog* sink);

    // When a record was logged (the library stamps it in the logging call),
    // for sinks that write a time: a record that waited in the queue keeps
    // its own time.
    static time_t loggedAt(const wxLogRecordInfo& info);

private:
    wxLog* previous_ = nullptr;
};
