/*
 * Runs an event loop on the calling thread while helper threads supply work and events. In run()
 * the feeder posts, and handle() counts on the loop's thread; once the worker has finished,
 * handle() also asks `done` there, and it ends the loop on success or at the deadline. Counters
 * and flags are not reset, so an object serves one run(); runIdle() keeps its state in locals.
 */
#include "tests/support/BusyMainLoop.h"

#include <wx/evtloop.h>

#include <thread>

#include "payloads/Bus.h"

namespace zvtest {

namespace {

// Enough queued events that the loop stays busy while the feeder waits for
// a core.
constexpr long kQueued = 2000;

} // namespace

bool BusyMainLoop::run(const std::function<void()>& work, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout)
{
    deadline_ = std::chrono::steady_clock::now() + timeout;
    done_ = &done;
    // Created as the program creates its main loop: other threads' posts
    // wait at the gate meanwhile.
    bus::closeLoopGate();
    wxEventLoop loop;
    bus::openLoopGate();
    bus::bind(EventId::NoOperation, &BusyMainLoop::handle, this);
    std::thread feeder([this] {
        while (!stop_)
        {
            // Bounds the backlog: with 5000 posted and 3500 handled, 1500 are waiting and another
            // goes out; at 2000 the feeder yields.
            if (posted_ - handled_ < kQueued)
            {
                ++posted_;
                bus::post(EventId::NoOperation);
            }
            else
            {
                std::this_thread::yield();
            }
        }
    });
    std::thread worker([this, &work] {
        // The first 2000 handled events show that the stream flows; a stop before that skips the
        // work.
        while (!stop_ && handled_ < kQueued)
            std::this_thread::yield();
        if (stop_)
            return;
        work();
        workDone_ = true;
    });

    loop_ = &loop;
    loop.Run();
    loop_ = nullptr;
    // Must come before the joins, as the feeder loops until it sees this flag.
    stop_ = true;
    feeder.join();
    worker.join();
    bus::unbind(EventId::NoOperation, &BusyMainLoop::handle, this);
    // What the feeder queued after the loop ended.
    wxTheApp->ProcessPendingEvents();
    return succeeded_;
}

bool BusyMainLoop::runIdle(const std::function<void()>& work, const std::function<bool()>& done,
                           std::chrono::milliseconds timeout)
{
    bus::closeLoopGate();
    wxEventLoop loop;
    bus::openLoopGate();
    auto exitLoop = [&loop](wxThreadEvent&) { loop.Exit(); };
    wxTheApp->Bind(wxEVT_THREAD, exitLoop, toInt(EventId::NoOperation));
    bool held = false;
    std::thread worker(work);
    std::thread checker([&] {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Asks before it looks at the clock, so `done` is called at least once; it may run while
        // `work` still does.
        while (!(held = done()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bus::post(EventId::NoOperation);
    });
    loop.Run();
    worker.join();
    checker.join();
    wxTheApp->Unbind(wxEVT_THREAD, exitLoop, toInt(EventId::NoOperation));
    return held;
}

void BusyMainLoop::handle(wxThreadEvent&)
{
    ++handled_;
    if (!loop_ || stop_)
        return;
    if (workDone_ && (*done_)())
        succeeded_ = true;
    else if (std::chrono::steady_clock::now() < deadline_)
        return;
    stop_ = true;
    loop_->Exit();
}

} // namespace zvtest
