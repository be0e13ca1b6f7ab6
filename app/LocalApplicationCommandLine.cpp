// The command line: the options, the checks of those that name files, the
// output for whoever started the program, and the control invocation.
#include "app/LocalApplication.h"

#include <wx/filename.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/AppGlobals.h"
#include "app/CommandOutput.h"
#include "app/ConfigStore.h"
#include "app/Daemon.h"
#include "app/ExitCodes.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "payloads/ProgramName.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

void LocalApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    parser.SetLogo(
        wxString::Format("%s %s, %s", getAppDisplayName(), getAppVersionText(), "Use USB devices over a network"));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client (\"-\": read it from standard input)");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language",
                     "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddOption("r", "redirect",
                     wxString("When used with ") + "argument t" + ", redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    parser.AddSwitch("m", wxEmptyString, "trace messages: log the type of every message the driver passes");
    parser.AddSwitch("n", "daemon", "run as a daemon");
    parser.AddSwitch(wxEmptyString, "version", "print the version and end");
    parser.SetSwitchChars("-");
}

bool LocalApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    language = parser.Found("q", &value) ? value.Upper() : wxString();
    configGiven = parser.Found("c", &value);
    if (configGiven)
        configPath = value;
    else
        configPath = isAndroid ? "/data/data/zvclient.ini" : "";
    // An empty command is still a control invocation: it must never start
    // a client of its own.
    controlRequested = parser.Found("t", &value);
    controlCommand = controlRequested ? value : wxString();
    redirectGiven = parser.Found("r", &value);
    redirectPath = redirectGiven ? value : wxString();
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e"))
        autoFind = false;
    daemonMode = parser.Found("n");
    logGiven = parser.Found("l", &value);
    logPath = logGiven ? value : wxString("OSEventLog");
    traceMessages = parser.Found("m");
    versionRequested = parser.Found("version");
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
    // A command that got no reply says why on standard error, where an
    // error belongs, and, with -r, in the file as well, where a script
    // looks for what came back.
    const auto failed = [&] {
        printStartupLine(error);
        if (!redirectPath.empty())
            responseOutputter(error);
        exitCode = exitcode::kUsage;
        return false;
    };
    if (command == "-")
    {
        // The command comes from standard input, so that a device password
        // need not appear in the process list.
        if (!readIPCCommand(0, &command, &error))
            return failed();
    }
    if (!sendIPCRequest(command, &reply, &error))
        return failed();
    responseOutputter(reply);
    exitCode = exitCodeForReply(reply);
    return false;
}

namespace {

// A path that means the same file after the daemon's change to "/".
wxString absolutePath(const wxString& path)
{
    wxFileName name(path);
    name.Normalize(wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath();
}

} // namespace

bool LocalApplication::checkFileOptions()
{
    // Like a shell's redirection: a file that cannot be written stops what
    // would have printed into it, before the command is sent.
    if (redirectGiven)
    {
        if (redirectPath.empty())
        {
            printStartupLine("-r (--redirect) names no file: give the file for the output, or leave -r out");
            exitCode = exitcode::kUsage;
            return false;
        }
        if (daemonMode)
            redirectPath = absolutePath(redirectPath);
        const wxScopedCharBuffer name = redirectPath.utf8_str();
        const UniqueFd fd(::open(name.data() ? name.data() : "", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
        {
            const int error = errno;
            printStartupLine(wxString::Format("cannot write %s, the file that -r (--redirect) names: error %d (%s)%s",
                                              redirectPath, error, syserr::text(error),
                                              controlRequested ? "; the command was not sent" : ""));
            exitCode = controlRequested ? exitcode::kUsage : exitcode::kFailed;
            return false;
        }
    }
    if (controlRequested)
        return true;
    // Running on other settings than those asked for would be a surprise.
    if (configGiven && configPath.empty())
    {
        printStartupLine("-c (--config) names no file: give the settings file, or leave -c out for the default one");
        exitCode = exitcode::kUsage;
        return false;
    }
    if (daemonMode && configGiven)
        configPath = ConfigStore::optionPath(configPath);
    if (daemonMode && !logPath.empty() && logPath != "OSEventLog")
        logPath = absolutePath(logPath);
    return true;
}

void LocalApplication::printStartupLine(const wxString& text)
{
    const wxString line = programPath().AfterLast('/') + ": " + text;
    if (Daemon::parentWaiting())
    {
        // A daemon's own standard error is gone: its waiting parent prints.
        Daemon::sendNotice(line);
        return;
    }
    const wxScopedCharBuffer bytes = line.utf8_str();
    fprintf(stderr, "%s\n", bytes.data() ? bytes.data() : "");
    fflush(stderr);
}
