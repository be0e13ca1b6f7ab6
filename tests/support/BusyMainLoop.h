#pragma once

#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <functional>

class wxEventLoopBase;

namespace zvtest {

// Runs the main event loop while a feeder thread keeps a steady stream of
// bus events (NoOperation) in its queue, so that the loop does not go idle;
// or without one.
class BusyMainLoop
{
public:
    // Once the stream flows, runs `work` on a worker thread; after it
    // returned, asks `done` on the main thread, inside a handler of the
    // stream, event after event, until it holds. False when it did not hold
    // within the time-out.
    bool run(const std::function<void()>& work, const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Runs the main event loop without a stream: `work` on a worker thread,
    // and `done` asked on another thread every few milliseconds; true when
    // it held within the time-out. Nothing is posted until `done` held or
    // the time ran out (then one event ends the loop).
    static bool runIdle(const std::function<void()>& work, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void handle(wxThreadEvent& event);

    std::atomic<long> posted_{0};
    std::atomic<long> handled_{0};
    std::atomic<bool> workDone_{false};
    std::atomic<bool> stop_{false};
    bool succeeded_ = false;
    std::chrono::steady_clock::time_point deadline_;
    const std::function<bool()>* done_ = nullptr;
    wxEventLoopBase* loop_ = nullptr;
};

} // namespace zvtest
