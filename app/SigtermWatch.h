#pragma once

// SIGTERM reaches the program through a self-pipe: the signal handler only
// sets an atomic flag and writes one byte into the pipe (both safe inside a
// signal handler); the main thread's event loop watches the pipe's read end
// and, when it becomes readable, runs the reaction on the main thread.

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

    // True when SIGTERM arrived since the last call; empties the pipe.
    // Main thread.
    static bool consume();

    // The pipe's read end, -1 before install().
    static int readFd();

    explicit SigtermWatch(std::function<void()> onSigterm);
    ~SigtermWatch();
    SigtermWatch(const SigtermWatch&) = delete;
    SigtermWatch& operator=(const SigtermWatch&) = delete;

    // Watches the pipe from this event loop (main thread). A SIGTERM that
    // arrived before is seen as soon as the loop runs.
    bool attach(wxEventLoopBase* loop);
    void detach();
    bool isAttached() const { return source_ != nullptr; }

private:
    class Handler;

    std::function<void()> onSigterm_;
    std::unique_ptr<Handler> handler_;
    wxEventLoopSource* source_ = nullptr;
};
