#include "app/Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The child's end of the readiness pipe, -1 when nobody waits.
int readyFd = -1;
wxString pidPath;

// How long the parent waits for the child's start-up (module loading may
// run modprobe).
constexpr int kStartupWaitSeconds = 60;

bool writable(const char* path) { return access(path, W_OK) == 0; }
bool readable(const char* path) { return access(path, R_OK) == 0; }

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Parent side: reads the child's notices ("N<text>\0") and its final status
// ("S<digit>"), prints the notices, and ends the process.
[[noreturn]] void waitForChild(int fd)
{
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartupWaitSeconds);
    int status = -1;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buffer.find('\0')) != std::string::npos)
        {
            const std::string item = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!item.empty() && item[0] == 'N')
            {
                fputs(item.c_str() + 1, stderr);
                if (item.size() < 2 || item.back() != '\n')
                    fputc('\n', stderr);
                fflush(stderr);
            }
            else if (item.size() >= 2 && item[0] == 'S')
            {
                status = atoi(item.c_str() + 1);
            }
        }
        if (status >= 0)
            break;
    }
    if (status < 0)
    {
        fputs("The daemon did not finish its start-up\n", stderr);
        status = 1;
    }
    fflush(stderr);
    _exit(status);
}

} // namespace

bool Daemon::accessCheck()
{
    if (geteuid() == 0)
        return true;
    if (access("/sys/bus/platform/drivers/vhci_hcd", F_OK) != 0)
        return false;
    for (const char* name : {"vhci_hcd", "vhci_hcd.0"})
    {
        const std::string base = std::string("/sys/devices/platform/") + name;
        if (writable((base + "/attach").c_str()) && writable((base + "/detach").c_str()) &&
            readable((base + "/status").c_str()))
            return true;
    }
    return false;
}

bool Daemon::start(wxString* error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        *error = wxString::Format("Failed to create daemon (pid), %s", strerror(errno));
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
    {
        *error = wxString::Format("Failed to create daemon (pid), %s", strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid > 0)
    {
        close(pipeFds[1]);
        waitForChild(pipeFds[0]);
    }
    close(pipeFds[0]);
    readyFd = pipeFds[1];
    // Never 0: files the daemon creates are not group- or world-writable.
    umask(022);
    if (setsid() < 0)
    {
        *error = wxString::Format("Failed to continue daemon execute, %s", strerror(errno));
        return false;
    }
    if (chdir("/") != 0)
    {
        *error = wxString::Format("Failed to set working path in daemon, %s", strerror(errno));
        return false;
    }
    return true;
}

void Daemon::writePidFile(const wxString& programName, wxString* notice)
{
    struct stat st;
    if (stat("/var/run", &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    wxString name = wxString::Format("/var/run/%s.pid", programName);
    if (name.length() > 254)
        name.Truncate(254);
    pidPath = name;
    const wxScopedCharBuffer path = name.utf8_str();
    int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        const int e = errno;
        *notice = wxString::Format("Error %d creating daemon pid file, %s", e, strerror(e));
        return;
    }
    const std::string text = std::to_string(getpid());
    ssize_t n = write(fd, text.data(), text.size());
    if (n < static_cast<ssize_t>(text.size()))
    {
        const int e = errno;
        *notice = wxString::Format("Error %d writing daemon pid file, %s", e, strerror(e));
    }
    close(fd);
}

wxString Daemon::removePidFile()
{
    if (pidPath.empty())
        return wxString();
    const wxScopedCharBuffer path = pidPath.utf8_str();
    if (unlink(path.data()) != 0 && errno != ENOENT)
    {
        const int e = errno;
        return wxString::Format("Error %d,  unlinking daemon pid file, %s", e, strerror(e));
    }
    return wxString();
}

void Daemon::detachStandardStreams()
{
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        if (null != fd)
            dup2(null, fd);
    if (null > 2)
        close(null);
}

void Daemon::sendNotice(const wxString& text)
{
    if (readyFd < 0)
        return;
    const wxScopedCharBuffer bytes = text.utf8_str();
    std::string item = "N";
    item += bytes.data() ? bytes.data() : "";
    item.push_back('\0');
    writeAll(readyFd, item);
}

void Daemon::reportStartup(int status)
{
    if (readyFd < 0)
        return;
    std::string item = "S" + std::to_string(status);
    item.push_back('\0');
    writeAll(readyFd, item);
    close(readyFd);
    readyFd = -1;
}

bool Daemon::parentWaiting() { return readyFd >= 0; }

wxString Daemon::pidFilePath() { return pidPath; }
