#include "ipc/PipeChannel.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/ChannelWake.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCServer.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"
#include "payloads/Utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe we opened must still be the FIFO we made: ours and private.
bool isOwnPrivateFifo(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

bool PipeChannel::create()
{
    created_ = true;
    unlink(ipcRequestPipePath);
    unlink(ipcResponsePipePath);
    if (!createPipe(ipcRequestPipePath, "IPC Server (mknod server pipe %s) failed, error %lu (%s)"))
        return false;
    if (!createPipe(ipcResponsePipePath, "IPC Server (mknod server response pipe %s) failed, error %lu (%s)"))
    {
        removePipes();
        return false;
    }
    return true;
}

bool PipeChannel::createPipe(const char* path, const char* failureFormat)
{
    if (path[0] == '\0')
    {
        wxLogError("IPC Server pipe paths are not set");
        return false;
    }
    if (mkfifo(path, 0600) != 0 && errno != EEXIST)
    {
        int error = errno;
        wxLogError(failureFormat, path, syserr::number(error), syserr::text(error));
        return false;
    }
    // Whatever is at the path now must be our own FIFO (a file another user
    // left there could not be removed from the sticky directory).
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid())
    {
        wxLogError("IPC Server pipe %s is not a named pipe of this user, refusing it", path);
        return false;
    }
    if ((st.st_mode & 07777) != 0600 && chmod(path, 0600) != 0)
    {
        int error = errno;
        wxLogError("IPC Server chmod %s failed, error %lu (%s)", path, syserr::number(error), syserr::text(error));
        return false;
    }
    return true;
}

void PipeChannel::removePipes()
{
    unlink(ipcRequestPipePath);
    unlink(ipcResponsePipePath);
}

void PipeChannel::startThread() { thread_ = std::make_unique<std::thread>(&PipeChannel::threadRoutine, this); }

void PipeChannel::join()
{
    if (thread_)
    {
        thread_->join();
        thread_.reset();
    }
    else if (created_)
    {
        removePipes();
    }
    created_ = false;
}

void PipeChannel::threadRoutine()
{
    while (!server_.isStopRequested())
    {
        UniqueFd fd(open(ipcRequestPipePath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
        {
            int error = errno;
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", syserr::number(error),
                       syserr::text(error));
            break;
        }
        if (!isOwnPrivateFifo(fd.get()))
        {
            wxLogError("IPC Server pipe %s is not a private named pipe of this user any more", ipcRequestPipePath);
            break;
        }
        std::string line;
        wxString refusal;
        bool read = readRequest(fd.get(), &line, &refusal);
        // Closed before the answer is made, so the next client's request
        // waits for the next open instead of being lost with this one.
        fd.reset();
        if (!read)
            continue;
        wxString answer = refusal.empty() ? server_.processRequest(utf8::decode(line.data(), line.size())) : refusal;
        writeResponse(answer.utf8_string());
    }
    removePipes();
}

bool PipeChannel::readRequest(int fd, std::string* line, wxString* refusal)
{
    // Wait for a writer's first bytes (or its hang-up) without limit; from
    // then on the line must be complete within the request time-out.
    if (wake_.waitFor(fd, POLLIN, -1) <= 0)
        return false;
    const Clock::time_point deadline = Clock::now() + requestTimeout;
    char buffer[lineBufferBytes];
    size_t length = 0;
    bool complete = false;
    while (!complete)
    {
        ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n > 0)
        {
            length += static_cast<size_t>(n);
            complete = std::memchr(buffer, '\n', length) != nullptr || length == sizeof buffer;
            continue;
        }
        if (n == 0)
            break; // the writer closed the pipe
        int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
        {
            if (length == 0)
            {
                wxLogMessage("IPC Server fgets failed, error %lu (%s)", syserr::number(error), syserr::text(error));
                return false;
            }
            break;
        }
        int r = wake_.waitFor(fd, POLLIN, remainingMs(deadline));
        if (r < 0)
            return false;
        if (r == 0)
        {
            wxLogWarning("IPC Server: a pipe request did not end within %d sec, refused",
                         static_cast<int>(requestTimeout.count()));
            *refusal = wxString::Format("ERROR: Incomplete request (no line end within %d sec)",
                                        static_cast<int>(requestTimeout.count()));
            return true;
        }
    }
    if (length == 0)
    {
        wxLogMessage("IPC Server fgets failed, error %lu (%s)", syserr::number(0), "end of file");
        return false;
    }
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', length));
    size_t lineLength = newline ? static_cast<size_t>(newline - buffer) + 1 : length;
    if (lineLength > lineBufferBytes - 1)
    {
        // The rest of the line is still in the pipe: read it away, or it
        // would come back as a request of its own with the next open.
        if (!newline)
            discardRestOfLine(fd, deadline);
        // Executing the first 1023 bytes could run a different command.
        wxLogWarning("IPC Server: a pipe request longer than %d bytes was refused",
                     static_cast<int>(lineBufferBytes - 1));
        *refusal =
            wxString::Format("ERROR: Request too long (at most %d bytes)", static_cast<int>(lineBufferBytes - 1));
        return true;
    }
    line->assign(buffer, lineLength);
    return true;
}

void PipeChannel::discardRestOfLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    char buffer[lineBufferBytes];
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            if (std::memchr(buffer, '\n', static_cast<size_t>(n)))
                return;
            continue;
        }
        if (n == 0)
            return; // the writer is gone
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || wake_.waitFor(fd, POLLIN, remainingMs(deadline)) <= 0)
            return;
    }
}

void PipeChannel::writeResponse(const std::string& answer)
{
    // The client opens the response pipe right after its request; one that
    // has not done so by the deadline loses its answer, which therefore
    // never reaches the next client.
    Clock::time_point deadline = Clock::now() + responseOpenTimeout;
    bool stopSeen = false;
    UniqueFd fd;
    for (;;)
    {
        fd.reset(open(ipcResponsePipePath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd)
            break;
        int error = errno;
        if (error != ENXIO && error != EINTR)
        {
            wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", syserr::number(error),
                         syserr::text(error));
            return;
        }
        if (server_.isStopRequested() && !stopSeen)
        {
            // Stopping: give a waiting client a short moment, no more.
            stopSeen = true;
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
        }
        if (Clock::now() >= deadline)
        {
            wxLogMessage("IPC Server: nobody opened the response pipe in time, answer dropped");
            return;
        }
        poll(nullptr, 0, 10);
    }
    if (!isOwnPrivateFifo(fd.get()))
    {
        wxLogError("IPC Server pipe %s is not a private named pipe of this user any more", ipcResponsePipePath);
        return;
    }
    const Clock::time_point writeDeadline = Clock::now() + writeTimeout;
    size_t written = 0;
    int error = 0;
    while (written < answer.size())
    {
        ssize_t n = ::write(fd.get(), answer.data() + written, answer.size() - written);
        if (n > 0)
        {
            written += static_cast<size_t>(n);
            continue;
        }
        error = n < 0 ? errno : EIO;
        if (error == EINTR)
            continue;
        if (error != EAGAIN || wake_.waitFor(fd.get(), POLLOUT, remainingMs(writeDeadline), false) <= 0)
        {
            if (error == EAGAIN)
                error = ETIMEDOUT;
            break;
        }
    }
    if (written < answer.size())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(answer.size()), syserr::number(error),
                     syserr::text(error));
}
