#pragma once

#include <wx/eventfilter.h>

#include <chrono>

// Hands the log records of other threads to the log sink while the main
// loop is busy. The library keeps such a record until the main thread
// flushes it, which the loop does when it goes idle; a steady stream of bus
// events keeps it from going idle, for as long as the stream lasts.
// Installed as an event filter, this flushes them as the events are handled,
// at most once per interval. Each record keeps the time it was logged.
class WorkerLogFlusher : public wxEventFilter
{
public:
    static constexpr std::chrono::milliseconds kInterval{100};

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
    std::chrono::steady_clock::time_point lastFlush_{};
};
