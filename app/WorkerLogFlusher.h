#pragma once

#include <wx/eventfilter.h>
#include <wx/timer.h>

#include <chrono>

// Hands the log records of other threads to the log sink while the program
// runs. The library keeps such a record until the main thread flushes it,
// which its loop is meant to do when it goes idle; but a record logged just
// after a bus event was queued, or while a steady stream of them is handled,
// waits for the next idle time that flushes, possibly until the program
// ends. This flushes them on a timer while the loop waits, and, as an event
// filter, as events are handled (a timer does not fire while events keep
// coming), each at most once per interval. Each record keeps the time it was
// logged.
class WorkerLogFlusher : public wxEventFilter
{
public:
    static constexpr std::chrono::milliseconds kInterval{200};

    WorkerLogFlusher() = default;
    ~WorkerLogFlusher() override;
    WorkerLogFlusher(const WorkerLogFlusher&) = delete;
    WorkerLogFlusher& operator=(const WorkerLogFlusher&) = delete;

    // Main thread.
    void install();
    void uninstall();

    int FilterEvent(wxEvent& event) override;

private:
    class Tick : public wxTimer
    {
    public:
        void Notify() override;
    };

    bool installed_ = false;
    std::chrono::steady_clock::time_point lastFlush_{};
    Tick tick_;
};
