/*
 * Connects the library's application callbacks to the bus and to LocalApplication, which does the
 * work behind the start-up and command-line overrides. OnRun closes the bus's loop gate before the
 * main loop is created, and OnLaunched opens it again. The signal watch is attached when the main
 * loop is entered and detached when it is left. A watched signal ends in an exit request posted on
 * the bus, so shutdown takes the same path as other bus events.
 */
#include "app/ConsoleApplication.h"

#include <signal.h>
#include <syslog.h>

#include "app/AppGlobals.h"
#include "app/ExitCodes.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/Bus.h"

ConsoleApplication::ConsoleApplication()
    : LocalApplication(this), sigtermWatch_(&ConsoleApplication::onSigterm)
{
    ::signal(SIGPIPE, SIG_IGN);
    // A failed install is logged and start-up goes on.
    if (!SigtermWatch::install())
        wxLogError("Cannot install the SIGTERM handler");
}

ConsoleApplication::~ConsoleApplication() = default;

bool ConsoleApplication::OnInit() { return OnInitImpl(); }

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser) { LocalApplication::OnInitCmdLine(parser); }

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser) { return LocalApplication::OnCmdLineParsed(parser); }

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    exitCode = exitcode::kUsage;
    return wxAppConsole::OnCmdLineError(parser);
}

int ConsoleApplication::OnRun()
{
    bus::closeLoopGate();
    loopGateClosed_ = true;
    const int code = wxAppConsole::OnRun();
    // Does nothing when OnLaunched has already opened the gate, because loopGateClosed_ is then
    // false.
    openLoopGate(); // in case the library ran no loop
    return code;
}

void ConsoleApplication::OnLaunched()
{
    wxAppConsole::OnLaunched();
    openLoopGate();
}

void ConsoleApplication::openLoopGate()
{
    if (!loopGateClosed_)
        return;
    loopGateClosed_ = false;
    bus::openLoopGate();
}

void ConsoleApplication::OnEventLoopEnter(wxEventLoopBase* loop)
{
    // Nested loops are not main loops and leave the watch alone.
    if (loop && loop->IsMain() && !sigtermWatch_.isAttached())
        sigtermWatch_.attach(loop);
}

void ConsoleApplication::OnEventLoopExit(wxEventLoopBase* loop)
{
    if (loop && loop->IsMain())
        sigtermWatch_.detach();
}

void ConsoleApplication::onSigterm(int signal)
{
    // Any value other than SIGINT and SIGHUP is logged as SIGTERM.
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    syslog(LOG_INFO, "Caught %s, shutting down client", name);
    AppExitRequestPayload request;
    request.confirmIfInUse = false;
    bus::postPayload(EventId::AppExitRequest, request);
}
