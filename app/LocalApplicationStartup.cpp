// Start-up: the command line, the output for whoever started the program,
// the control invocation, and the start-up sequence.
#include "app/LocalApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <sys/utsname.h>

#include "app/AppGlobals.h"
#include "app/CommandOutput.h"
#include "app/Daemon.h"
#include "app/FileCustomLog.h"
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
#include "payloads/Translation.h"
#include "payloads/UniqueFd.h"
#include "usbip/ClientDriver.h"
#include "usbip/KernelSide.h"
#include "usbip/ModuleLoader.h"

void LocalApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    parser.SetLogo(wxString::Format("%s %s, %s", getAppDisplayName(), getAppVersionText(),
                                    "Use USB devices over a network"));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client (\"-\": read it from standard input)");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddOption("r", "redirect",
                     wxString("When used with ") + "argument t" + ", redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    parser.AddSwitch("m", wxEmptyString, "trace messages: log the type of every message the driver passes");
    parser.AddSwitch("n", "daemon", "run as a daemon");
    parser.SetSwitchChars("-");
}

bool LocalApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    language = parser.Found("q", &value) ? value.Upper() : wxString();
    if (parser.Found("c", &value))
        configPath = value;
    else
        configPath = isAndroid ? "/data/data/zvclient.ini" : "";
    // An empty command is still a control invocation: it must never start
    // a client of its own.
    controlRequested = parser.Found("t", &value);
    controlCommand = controlRequested ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e"))
        autoFind = false;
    daemonMode = parser.Found("n");
    logPath = parser.Found("l", &value) ? value : wxString("OSEventLog");
    traceMessages = parser.Found("m");
    return true;
}

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectPath.empty())
    {
        const wxScopedCharBuffer name = redirectPath.utf8_str();
        const UniqueFd fd(::open(name.data() ? name.data() : "", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd)
        {
            const wxString full = text + "\n"; // owns the converted bytes below
            const wxScopedCharBuffer bytes = full.utf8_str();
            size_t done = 0;
            while (done < bytes.length())
            {
                ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.length() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            return;
        }
        wxLogMessage("%s", text);
        return;
    }
    const wxScopedCharBuffer bytes = text.utf8_str();
    const char* data = bytes.data() ? bytes.data() : "";
    if (Daemon::parentWaiting())
    {
        // A daemon's own standard streams are gone: the waiting parent
        // prints the notice, and the log keeps it.
        Daemon::sendNotice(text);
        if (logSink && !text.empty())
            wxLogMessage("%s", text);
        return;
    }
    if (daemonMode)
    {
        fputs(data, stderr);
        if (!text.EndsWith("\n"))
            fputc('\n', stderr);
        fflush(stderr);
        return;
    }
    fputs(data, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool LocalApplication::runControlInvocation()
{
    wxString command = controlCommand;
    wxString reply, error;
    if (command == "-")
    {
        // The command comes from standard input, so that a device password
        // need not appear in the process list.
        if (!readIPCCommand(0, &command, &error))
        {
            responseOutputter(error);
            exitCode = 2;
            return false;
        }
    }
    if (!sendIPCRequest(command, &reply, &error))
    {
        responseOutputter(error);
        exitCode = 2;
        return false;
    }
    responseOutputter(reply);
    exitCode = exitCodeForReply(reply);
    return false;
}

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

} // namespace

wxString LocalApplication::programPath() const
{
    return appObject->argc > 0 ? wxString(appObject->argv[0]) : wxString("zvclient");
}

bool LocalApplication::failStartup()
{
    if (exitCode == 0)
        exitCode = 1;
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

    // 2. The control invocation.
    if (controlRequested)
        return runControlInvocation();

    // 3. Is another instance running?
    {
        wxString reply, error;
        if (sendIPCRequest("IS SERVICE", &reply, &error, kInstanceCheckTimeout))
        {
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

    // 7, 8. The start lines.
    wxLogMessage("%s %s starting (Compiled: %s %s)", getAppDisplayName(), getAppVersionText(), getBuildDate(),
                 getBuildTime());
    if (isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", describeOs());

    // 9. The configuration; from here on settings may be read and written.
    if (!initializeAndLoadConfig())
        return false;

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
        return false;
    }
    if (!ensureVhciDriverLoaded(*kernel, output, &cause))
    {
        preloadFailed();
        return false;
    }

    // 16. Address qualification.
    qualifyByName = readBool("/General/QualifyByName", false);
    qualifyByInterface = readBool("/General/QualifyByInterface", false);

    // 17, 18. Control channels and the console controller.
    const bool ipcStarted = startIPCServer();
    if (daemonMode && !ipcStarted)
    {
        responseOutputter(wxString::Format("%s cannot be started", getAppDisplayName()));
        return false;
    }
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
    return true;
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
