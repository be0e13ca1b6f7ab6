/*
 * Turns the process into a daemon while the parent stays to relay the result of start-up. start
 * forks and leaves the child holding the write end of a pipe. The child sends notices and then one
 * status over it as NUL-terminated items, which the parent prints or uses as its exit code. The
 * pipe end and the pid file's name are state of the whole process, so start must come before the
 * notices and the status report.
 */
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

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

namespace {

// The child's end of the readiness pipe, empty when nobody waits.
UniqueFd readyFd;
// Set by writePidFile; while it is empty, removePidFile has nothing to do.
wxString pidPath;

// How long the parent waits for the child's start-up (module loading may
// run modprobe).
constexpr int kStartupWaitSeconds = 60;

// One write may take only part of the bytes, so it repeats from where the last one stopped. An
// error other than an interruption drops the rest silently.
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
    // Fixed once on the steady clock, so neither incoming notices nor a change of the system time
    // extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartupWaitSeconds);
    // Negative means no status has arrived yet; 0 is a valid status, so the tests below compare
    // with zero.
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
        // A result of 0 means the child closed its end or died without a status; the wait then
        // ends at once instead of running to the deadline.
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        // A read may end in the middle of an item. Only items whose NUL has arrived are taken, and
        // the remainder stays in the buffer for the next read.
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
    // Skips exit handlers and static destructors, which belong to the child's run of the program.
    // It does not flush stdio either, hence the flush before it.
    _exit(status);
}

} // namespace

bool Daemon::start(wxString* error)
{
    int pipeFds[2];
    // Close-on-exec keeps programs started by the child from inheriting the write end, which would
    // hold the pipe open after the child is gone.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        *error = wxString::Format("Failed to create daemon (pid), %s", syserr::text(errno));
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
    {
        *error = wxString::Format("Failed to create daemon (pid), %s", syserr::text(errno));
        return false;
    }
    if (pid > 0)
    {
        // While the parent held its own copy of the write end, it would never see end of file when
        // the child dies.
        writeEnd.reset();
        waitForChild(readEnd.get());
    }
    readEnd.reset();
    // Kept open after start returns, until reportStartup closes it.
    readyFd = std::move(writeEnd);
    // Never 0: files the daemon creates are not group- or world-writable.
    umask(022);
    if (setsid() < 0)
    {
        *error = wxString::Format("Failed to continue daemon execute, %s", syserr::text(errno));
        return false;
    }
    // The daemon no longer keeps its starting directory's file system busy, and relative paths now
    // resolve from the root.
    if (chdir("/") != 0)
    {
        *error = wxString::Format("Failed to set working path in daemon, %s", syserr::text(errno));
        return false;
    }
    return true;
}

// Call it in the child, after start: the file receives the pid of the calling process.
void Daemon::writePidFile(const wxString& programName, wxString* notice)
{
    struct stat st;
    if (stat("/var/run", &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    wxString name = wxString::Format("/var/run/%s.pid", programName);
    if (name.length() > 254)
        name.Truncate(254);
    // Remembered before the file is opened, so removePidFile tries the unlink even when the open
    // below fails.
    pidPath = name;
    const wxScopedCharBuffer path = name.utf8_str();
    // A symbolic link at this path makes the open fail instead of being written through.
    // Truncation removes the remains of a longer old pid.
    const UniqueFd fd(open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
    {
        const int e = errno;
        *notice = wxString::Format("Error %d creating daemon pid file, %s", e, syserr::text(e));
        return;
    }
    const std::string text = std::to_string(getpid());
    ssize_t n = write(fd.get(), text.data(), text.size());
    if (n < static_cast<ssize_t>(text.size()))
    {
        const int e = errno;
        *notice = wxString::Format("Error %d writing daemon pid file, %s", e, syserr::text(e));
    }
}

wxString Daemon::removePidFile()
{
    if (pidPath.empty())
        return wxString();
    const wxScopedCharBuffer path = pidPath.utf8_str();
    if (unlink(path.data()) != 0 && errno != ENOENT)
    {
        const int e = errno;
        return wxString::Format("Error %d,  unlinking daemon pid file, %s", e, syserr::text(e));
    }
    return wxString();
}

void Daemon::detachStandardStreams()
{
    UniqueFd null(open("/dev/null", O_RDWR));
    if (!null)
        return;
    // If one of the three was closed beforehand, open may have returned that very number, which
    // then needs no copy.
    for (int fd = 0; fd <= 2; ++fd)
        if (null.get() != fd)
            dup2(null.get(), fd);
    if (null.get() <= 2)
        null.release(); // it is one of the standard streams now
}

void Daemon::sendNotice(const wxString& text)
{
    if (!readyFd)
        return;
    const wxScopedCharBuffer bytes = text.utf8_str();
    std::string item = "N";
    // Appending a C string stops at the first NUL, so one text cannot turn into two items.
    item += bytes.data() ? bytes.data() : "";
    item.push_back('\0');
    writeAll(readyFd.get(), item);
}

void Daemon::reportStartup(int status)
{
    if (!readyFd)
        return;
    std::string item = "S" + std::to_string(status);
    item.push_back('\0');
    writeAll(readyFd.get(), item);
    // From here on parentWaiting is false, and further notices or reports do nothing.
    readyFd.reset();
}

bool Daemon::parentWaiting() { return readyFd.valid(); }

wxString Daemon::pidFilePath() { return pidPath; }
