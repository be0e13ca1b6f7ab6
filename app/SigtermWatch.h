#pragma once

// The signals that end the program reach it through a self-pipe: the signal
// handler only records the signal in an atomic and writes one byte into the
// pipe (both safe inside a signal handler); the main thread's event loop
// watches the pipe's read end and, when it becomes readable, runs the
// reaction on the main thread. SIGTERM always takes this road; a console
// instance sends SIGINT (Ctrl-C) and SIGHUP (its terminal went away) the
// same way.

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <functional>
#include <memory>

class SigtermWatch
{
public:
    // Creates the pipe (once per process) and installs the SIGTERM handler.
    // False when the pipe or the handler cannot be set up.
    static bool install();

    // For a console instance: SIGINT and SIGHUP take SIGTERM's road. A signal
    // that the starting process set to be ignored (nohup, a background job
    // of a script) stays ignored. Call after install(). False when a handler
    // cannot be installed.
    static bool installConsoleSignals();

    // The signal that arrived since the last call (the latest one when
    // several did), or 0; empties the pipe. Main thread.
    static int consume();

    // The pipe's read end, -1 before install().
    static int readFd();

    // `onSignal` gets the number of the signal that arrived.
    explicit SigtermWatch(std::function<void(int)> onSignal);
    ~SigtermWatch();
    SigtermWatch(const SigtermWatch&) = delete;
    SigtermWatch& operator=(const SigtermWatch&) = delete;

    // Watches the pipe from this event loop (main thread). A signal that
    // arrived before is seen as soon as the loop runs.
    bool attach(wxEventLoopBase* loop);
    void detach();
    bool isAttached() const { return source_ != nullptr; }

private:
    class Handler;

    std::function<void(int)> onSignal_;
    std::unique_ptr<Handler> handler_;
    wxEventLoopSource* source_ = nullptr;
};
