#pragma once

#include <wx/log.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// Hands the log records of threads other than the main one to the logging
// library from one long-lived thread of its own.
//
// The library keeps a block of state for every thread that logs through it
// (about 1 KiB: its thread log target and flag, a table of translations) and
// frees it only for the threads it started itself. The program's threads
// are its own, and a connection's threads end with the connection: each one
// that logged would leave its block behind for good. The program's log
// macros (ProgramLogger.h) therefore test the level without the library's
// thread state and pass the finished record here; this thread gives it to
// the library, which queues it for the main thread as before and wakes the
// main loop. Only the relay's thread has the library's thread state (it ends
// before a fork and a new one starts after it; see ThreadLogRelay.cpp).
//
// A record is in the library's queue when log() returns, as it was when the
// logging thread queued it itself, so a flush of the log on the main thread
// right after sees it. It keeps the time and thread of its logging call.
class ThreadLogRelay
{
public:
    // Whether a record of this level and component would be logged: on the
    // main thread as the library says, elsewhere by the component's level
    // (the program does not switch logging off per thread).
    static bool levelEnabled(wxLogLevel level, const wxString& component);

    // Logs a finished record: on the main thread straight through the
    // library; elsewhere through the relay thread, waiting until it is
    // queued.
    static void log(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info);

private:
    struct Record
    {
        wxLogLevel level;
        wxString message;
        wxLogRecordInfo info;
    };

    ThreadLogRelay() = default;
    static ThreadLogRelay& instance();
    void hand(Record record);
    void relayThreadRoutine();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Record> waiting_;
    uint64_t queued_ = 0;
    uint64_t handedOver_ = 0;
};
