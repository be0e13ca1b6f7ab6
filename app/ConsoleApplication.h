#pragma once

// The one application object: the library's console application, the
// object every bus event is bound and queued on, and the LocalApplication.

#include <wx/app.h>

#include <signal.h>

#include <memory>

#include "app/LocalApplication.h"
#include "app/SigtermWatch.h"

class ConsoleApplication : public wxAppConsole, public LocalApplication
{
public:
    // Ignores SIGPIPE for the process and routes SIGTERM to the watch (a
    // console instance routes SIGINT and SIGHUP there too, once start-up
    // knows it is one).
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // A wrong command line ends start-up with exit code 1.
    bool OnCmdLineError(wxCmdLineParser& parser) override;

    // Runs the main loop with the bus's loop gate closed from before the
    // library creates the loop until OnLaunched, when the loop exists.
    int OnRun() override;
    void OnLaunched() override;

    // The main loop watches the signal pipe while it runs.
    void OnEventLoopEnter(wxEventLoopBase* loop) override;
    void OnEventLoopExit(wxEventLoopBase* loop) override;

    // The main thread's answer to SIGTERM (and, in a console instance, to
    // SIGINT and SIGHUP): a line in the system log naming the signal and the
    // exit request (id 29).
    static void onSigterm(int signal = SIGTERM);

private:
    // Opens the bus's loop gate if OnRun closed it and it is still closed.
    void openLoopGate();

    SigtermWatch sigtermWatch_;
    bool loopGateClosed_ = false;
};
