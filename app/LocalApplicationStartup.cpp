// Start-up: the instance check, daemon mode and the start-up sequence.
// Every way in which start-up ends for an error says why on standard
// error (printStartupLine), whatever the log is set to.
#include "app/LocalApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <sys/utsname.h>

#include "app/AppGlobals.h"
#include "app/Daemon.h"
#include "app/ExitCodes.h"
#include "app/FileCustomLog.h"
#include "app/LastErrorLog.h"
#include "app/LogThreads.h"
#include "app/LookupServices.h"
#include "app/MemoryCustomLog.h"
#include "app/PosixEventLog.h"
#include "app/SigtermWatch.h"
#include "connection/ConnectionManager.h"
#include "ipc/ConsoleController.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "ipc/PosixIPCServer.h"
#include "payloads/Bus.h"
#include "payloads/ProgramName.h"
#include "payloads/SystemError.h"
#include "payloads/Translation.h"
#include "usbip/ClientDriver.h"
#include "usbip/KernelSide.h"
#include "usbip/ModuleLoader.h"

namespace {

// How long start-up waits for a running instance to answer.
constexpr std::chrono::seconds kInstanceCheckTimeout{5};

// The operating system as "Linux 6.1.0-58-amd64 x86_64", from uname(2).
wxString describeOs()
{
    struct utsname name;
    if (uname(&name) != 0)
        return "Linux";
    return wxString::Format("%s %s %s", name.sysname, name.release, name.machine);
}

// The last component of the name the program was started under.
wxString programFileName(const wxAppConsole* app)
{
    wxString name = app->argc > 0 ? wxString(app->argv[0]) : wxString("zvclient");
    return name.AfterLast('/');
}

// Why start-up cannot use vhci_hcd without root, and what to do.
wxString noVhciAccessText(bool driverPresent)
{
    if (!driverPresent)
        return "cannot start: the vhci_hcd kernel module is not loaded, and only root can load it: load it with "
               "\"sudo modprobe vhci-hcd\", or run this program as root (e.g. with sudo)";
    return "cannot start: this user may not use the vhci_hcd control files (attach, detach and status under "
           "/sys/devices/platform/vhci_hcd*): run this program as root, e.g. with sudo";
}

// Numbers that are read only when first needed (a connection's keep-alive
// and compression, the lookups' period, time-out and ports), each with the
// default its reader uses: read once at start, so that a value that is not a
// number is named then (the store warns once per key), not when the first
// server connects.
struct NumberSetting
{
    const char* key;
    long defaultValue;
};
constexpr NumberSetting kNumberSettings[] = {
    {"/Transport/PingInterval", 3},           // Connection
    {"/Transport/PingTimeout", 10},           // Connection
    {"/Transport/CompressionLimit", 384},     // Transport
    {"/General/AutoRefreshLookupPeriod", 30}, // ConnectionManager
    {"/General/BonjourLookupTimeout", 4},     // LiteLookupService
    {"/General/ReverseLookupPort", 7573},     // ReverseLookupService
    {"/General/SSLReverseLookupPort", 7572},  // SSLReverseLookupService
};

// "1 line that was not read", "3 lines that were not read".
wxString countOf(size_t n, const char* one, const char* many)
{
    return wxString::Format("%zu %s", n, n == 1 ? one : many);
}

} // namespace

wxString LocalApplication::programPath() const
{
    return appObject->argc > 0 ? wxString(appObject->argv[0]) : wxString("zvclient");
}

bool LocalApplication::failStartup()
{
    if (exitCode == 0)
        exitCode = exitcode::kFailed;
    if (Daemon::parentWaiting())
    {
        const wxString problem = Daemon::removePidFile();
        if (!problem.empty())
            Daemon::sendNotice(problem);
        Daemon::reportStartup(exitCode);
    }
    return false;
}

bool LocalApplication::OnInitImpl()
{
    // 1. The library's OnInit parses the command line (a wrong command line
    //    sets the exit code through the error hook; help keeps 0).
    if (!appObject->wxAppConsoleBase::OnInit())
        return false;
    if (versionRequested)
    {
        const wxString line = programPath().AfterLast('/') + " " + getAppVersionText();
        std::printf("%s\n", line.utf8_string().c_str());
        std::fflush(stdout);
        return false;
    }
    if (!checkFileOptions())
        return false;

    // 2. The control invocation.
    if (controlRequested)
        return runControlInvocation();

    // 3. Is another instance running?
    {
        wxString reply, error;
        if (sendIPCRequest("IS SERVICE", &reply, &error, kInstanceCheckTimeout))
        {
            printStartupLine(instanceRunningText());
            if (daemonMode)
            {
                wxLogError("An instance of %s service is already running!", getAppDisplayName());
                return false;
            }
            if (reply == "TRUE")
            {
                responseOutputter(wxString::Format(
                    "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
                    getAppDisplayName(), programPath()));
                return false;
            }
            sendIPCRequest("SHOW", &reply, &error, kInstanceCheckTimeout);
            return false;
        }
    }

    // A console instance ends on Ctrl-C and when its terminal goes away
    // the way it ends on SIGTERM: devices released, channels removed.
    if (!daemonMode && !SigtermWatch::installConsoleSignals())
        wxLogWarning("Cannot route SIGINT and SIGHUP to an orderly exit");

    // 4. Daemon mode.
    if (daemonMode)
    {
        if (!kernel->vhciAccessible())
        {
            responseOutputter("Please run with sudo");
            printStartupLine(noVhciAccessText(kernel->vhciDriverPresent()));
            exitCode = exitcode::kNoPermission;
            return failStartup();
        }
        wxString error;
        if (!Daemon::start(&error))
        {
            responseOutputter(error);
            return failStartup();
        }
        wxString notice;
        Daemon::writePidFile(programFileName(appObject), &notice);
        if (!notice.empty())
            Daemon::sendNotice(notice);
        Daemon::detachStandardStreams();
    }

    if (!startComponents())
        return failStartup();
    if (Daemon::parentWaiting())
        Daemon::reportStartup(0);
    return true;
}

bool LocalApplication::startComponents()
{
    // 5. The application's bus handlers.
    bindEvents();

    // 6. The one log sink.
    if (logPath.empty())
    {
        if (daemonMode)
            logSink = new PosixEventLog;
        else
        {
            auto* memory = new MemoryCustomLog;
            bus::bind(EventId::ClearLog, &MemoryCustomLog::handleClearLog, memory);
            logSink = memory;
        }
    }
    else if (logPath == "OSEventLog")
    {
        logSink = new PosixEventLog;
    }
    else
    {
        auto* file = new FileCustomLog(logPath);
        bus::bind(EventId::ClearLog, &FileCustomLog::handleClearLog, file);
        logSink = file;
    }
    delete wxLog::SetActiveTarget(logSink);
    prepareLogForThreads();
    workerLogFlusher.install();
    if (!checkLogSink())
        return false;

    // 7, 8. The start lines.
    wxLogMessage("%s %s starting (Compiled: %s %s)", getAppDisplayName(), getAppVersionText(), getBuildDate(),
                 getBuildTime());
    if (isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", describeOs());

    // 9. The configuration; from here on settings may be read and written.
    if (wxString why; !initializeAndLoadConfig(&why))
    {
        exitCode = exitcode::kNotConfigured;
        if (config.readError() != 0)
            printStartupLine("cannot start: " + why + ": make it readable, or name another file with -c");
        else
            printStartupLine("cannot start: " + why +
                             ": run as root, the settings files must be regular files that only root can change, in "
                             "directories that only root can change (fix this, or name another file with -c)");
        return false;
    }

    for (const NumberSetting& setting : kNumberSettings)
        readLong(setting.key, setting.defaultValue);

    // 10 - 13. Language and switches.
    setCurrentLanguage(!language.empty() ? language : readString("/General/Language", "EN-US"));
    if (!autoFind)
        writeBool("/General/AutoFind", false);
    rdpMode = readBool("/General/RDPMode", false);
    if (rdpMode)
        wxLogMessage("RDP Mode");
    if (!adminMode)
        adminMode = readBool("/General/AdminMode", true);
    if (adminMode)
        wxLogMessage("Administrator mode");

    // 14, 15. The kernel driver.
    const ResponseOutput output = [this](const wxString& text) { responseOutputter(text); };
    // The failure names its cause once: modprobe's complaint is captured,
    // not printed on its own.
    wxString cause;
    const auto preloadFailed = [&] {
        responseOutputter("");
        wxLogError("Error preloading client driver, %s", cause);
    };
    if (!kernel->vhciAccessible())
    {
        responseOutputter("Please run with sudo");
        if (!ensureVhciDriverLoaded(*kernel, output, &cause))
            preloadFailed();
        printStartupLine(noVhciAccessText(kernel->vhciDriverPresent()));
        exitCode = exitcode::kNoPermission;
        return false;
    }
    if (!ensureVhciDriverLoaded(*kernel, output, &cause))
    {
        preloadFailed();
        exitCode = exitcode::kNotInstalled;
        // modprobe has just failed: advising it again would not help.
        printStartupLine("cannot start: the vhci_hcd kernel module is not loaded and could not be loaded (" + cause +
                         "): install the module for this kernel, or in a container load it on the host "
                         "(docs/troubleshooting.md); without it, ./dev try in the source tree runs the client over a "
                         "fake vhci_hcd");
        return false;
    }

    // 16. Address qualification.
    qualifyByName = readBool("/General/QualifyByName", false);
    qualifyByInterface = readBool("/General/QualifyByInterface", false);

    // 17, 18. Control channels and the console controller.
    wxString ipcFailure;
    bool ipcStarted;
    {
        const LastErrorLog errors;
        ipcStarted = startIPCServer();
        ipcFailure = errors.text();
    }
    if (ipcFailure.empty())
        ipcFailure = "see the log";
    if (daemonMode && !ipcStarted)
    {
        responseOutputter(wxString::Format("%s cannot be started", getAppDisplayName()));
        printStartupLine("cannot start: the control channels cannot be set up (" + ipcFailure + ")");
        return false;
    }
    if (!ipcStarted)
        printStartupLine("warning: the control channels cannot be set up (" + ipcFailure + "): \"" +
                         programPath().AfterLast('/') + " -t\" cannot reach this instance");
    controller = std::make_unique<ConsoleController>(logPath, this, adminMode, *kernel);
    if (daemonMode)
        wxLogMessage("%s is running as a service", getAppDisplayName());

    // 19, 20. The connections and their lookups.
    // The driver is looked up at each use: it is made when first needed.
    const DriverLookup driverLookup = [this]() -> DriverSink* { return clientDriver.load(); };
    const auto makeFinders = [this](ConnectionManager& manager) {
        return makeLookupServices(this, manager, [this] { return getAutoFindDefault(); });
    };
    connectionManager = std::make_unique<ConnectionManager>(this, driverLookup, makeFinders, isAndroid != 0);
    controller->start();
    warnAboutUnusedSettings();
    return true;
}

void LocalApplication::warnAboutUnusedSettings()
{
    const ConfigStore::Unused unused = config.unused();
    if (unused.lines > 0 || unused.values > 0)
    {
        wxString what;
        if (unused.lines > 0)
            what = countOf(unused.lines, "line that was not read", "lines that were not read");
        if (unused.lines > 0 && unused.values > 0)
            what += " and ";
        if (unused.values > 0)
            what += countOf(unused.values, "setting whose value is not used", "settings whose values are not used");
        printStartupLine(
            wxString::Format("warning: the settings file %s has %s: %s", config.path(), what, whereTheLogIs()));
    }
    if (unused.globalLines > 0)
        printStartupLine(wxString::Format(
            "warning: the system-wide settings file %s has %s: %s", unused.globalPath,
            countOf(unused.globalLines, "line that was not read", "lines that were not read"), whereTheLogIs()));
}

wxString LocalApplication::whereTheLogIs() const
{
    if (auto* file = dynamic_cast<FileCustomLog*>(logSink))
        return file->isOpen() ? "the log file " + logPath + " names them"
                              : "the log lines above on standard error name them";
    if (dynamic_cast<PosixEventLog*>(logSink))
    {
        if (isAndroid || PosixEventLog::systemLogAnswers())
            return wxString::Format("the system log names them (journalctl -t \"%s\")", getAppDisplayName());
        return "the log names them, but it is lost: start with -l FILE to read it";
    }
    return "the log names them, but it is kept in memory only: start with -l FILE to read it";
}

bool LocalApplication::checkLogSink()
{
    if (auto* file = dynamic_cast<FileCustomLog*>(logSink); file && !file->isOpen())
    {
        const int error = file->openError();
        // A daemon's standard error goes nowhere: its log would be lost.
        if (daemonMode)
        {
            printStartupLine(wxString::Format("cannot start: cannot open the log file %s: error %d (%s): give -l a "
                                              "file the daemon can write, or leave -l out for the system log",
                                              logPath, error, syserr::text(error)));
            exitCode = exitcode::kNotConfigured;
            return false;
        }
        printStartupLine(wxString::Format("warning: cannot open the log file %s: error %d (%s): the log goes to "
                                          "standard error instead",
                                          logPath, error, syserr::text(error)));
    }
    else if (dynamic_cast<PosixEventLog*>(logSink) && !isAndroid && !PosixEventLog::systemLogAnswers())
    {
        printStartupLine("warning: nothing answers on the system log's socket /dev/log, so the log is lost: give a "
                         "log file with -l FILE");
    }
    return true;
}

wxString LocalApplication::instanceRunningText() const
{
    wxString unused;
    if (configGiven && logGiven)
        unused = " (the -c and -l given here are not used)";
    else if (configGiven)
        unused = " (the -c given here is not used)";
    else if (logGiven)
        unused = " (the -l given here is not used)";
    return wxString::Format("an instance is already running, so this start ends%s; control the running one with "
                            "%s -t \"HELP\"",
                            unused, programPath());
}

bool LocalApplication::startIPCServer()
{
    ipcServer = std::make_unique<PosixIPCServer>(this, this, daemonMode);
    if (!ipcServer->start())
    {
        ipcServer->stop();
        ipcServer.reset();
        return false;
    }
    wxLogMessage("IPC available at %s", ipcRequestPipePath);
    return true;
}
