// Start-up: the command line, the output for whoever started the program,
// the control invocation, and the start-up sequence.
#include "app/LocalApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/AppGlobals.h"
#include "app/CommandOutput.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"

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
    parser.AddSwitch("m", wxEmptyString, wxEmptyString);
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
    controlCommand = parser.Found("t", &value) ? value : wxString();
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
        int fd = ::open(name.data() ? name.data() : "", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            const wxScopedCharBuffer bytes = (text + "\n").utf8_str();
            size_t done = 0;
            while (done < bytes.length())
            {
                ssize_t n = ::write(fd, bytes.data() + done, bytes.length() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
            return;
        }
        wxLogMessage("%s", text);
        return;
    }
    const wxScopedCharBuffer bytes = text.utf8_str();
    const char* data = bytes.data() ? bytes.data() : "";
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

bool LocalApplication::OnInitImpl()
{
    // The library's OnInit, not ours: a qualified call, so no recursion.
    if (!appObject->wxAppConsoleBase::OnInit())
        return false;
    if (!controlCommand.empty())
        return runControlInvocation();
    return false;
}
