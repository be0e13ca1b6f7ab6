#include "ipc/PosixIPCServer.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ipc/IPCPaths.h"
#include "payloads/SystemError.h"
#include "payloads/Utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A pipe we opened must still be the FIFO we made: ours and private.
bool isOwnPrivateFifo(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

PosixIPCServer::PosixIPCServer(Application* app, IPCApplication* ipcHost, bool service)
    : IPCServer(app, ipcHost, service)
{
}

PosixIPCServer::~PosixIPCServer()
{
    PosixIPCServer::stop();
}

bool PosixIPCServer::createPipe(const char* path, const char* failureFormat)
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

bool PosixIPCServer::createSocket()
{
    const char* dir = kIpcSocketDirectory;
    if (mkdir(dir, 0755) != 0)
    {
        int error = errno;
        if (error != EEXIST)
        {
            wxLogError("IPC Server mkdir %s failed, error %lu (%s)", dir, syserr::number(error), syserr::text(error));
            return false;
        }
        struct stat st;
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        {
            wxLogError("IPC Server refuses %s: it is not a directory owned by this user", dir);
            return false;
        }
    }
    if (chmod(dir, 0755) != 0)
    {
        int error = errno;
        wxLogError("IPC Server chmod %s failed, error %lu (%s)", dir, syserr::number(error), syserr::text(error));
        return false;
    }

    // Non-blocking, so that neither the accept thread nor the clean-up at
    // stop can hang in accept on a connection that went away.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
    {
        int error = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", syserr::number(error),
                   syserr::text(error));
        return false;
    }
    const std::string path = ipcSocketPath().utf8_string();
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    {
        int error = errno;
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", syserr::number(error),
                   syserr::text(error));
        return false;
    }
    // Nobody can connect before listen, so the mode is in place in time.
    if (chmod(path.c_str(), 0660) != 0)
    {
        int error = errno;
        wxLogError("IPC Server chmod %s failed, error %lu (%s)", path.c_str(), syserr::number(error),
                   syserr::text(error));
        unlink(path.c_str());
        return false;
    }
    if (listen(fd.get(), maxSocketHandlers) != 0)
    {
        int error = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", syserr::number(error),
                   syserr::text(error));
        fd.reset();
        unlink(path.c_str());
        return false;
    }
    listenSocket = std::move(fd);
    return true;
}

void PosixIPCServer::removePipes()
{
    unlink(ipcRequestPipePath);
    unlink(ipcResponsePipePath);
}

bool PosixIPCServer::start()
{
    if (started || stopRequested)
        return false;
    started = true;

    unlink(ipcRequestPipePath);
    unlink(ipcResponsePipePath);
    if (!createPipe(ipcRequestPipePath, "IPC Server (mknod server pipe %s) failed, error %lu (%s)"))
        return false;
    if (!createPipe(ipcResponsePipePath, "IPC Server (mknod server response pipe %s) failed, error %lu (%s)"))
    {
        removePipes();
        return false;
    }
    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd)
    {
        int error = errno;
        wxLogError("IPC Server eventfd failed, error %lu (%s)", syserr::number(error), syserr::text(error));
        removePipes();
        return false;
    }
    if (!createSocket())
    {
        removePipes();
        rmdir(kIpcSocketDirectory);
        return false;
    }
    try
    {
        pipeThread = std::make_unique<std::thread>(&PosixIPCServer::connectionThreadRoutine, this);
        acceptThread = std::make_unique<std::thread>(&PosixIPCServer::afLocalConnectionThreadRoutine, this);
    }
    catch (const std::system_error& e)
    {
        wxLogError("IPC Server cannot start its threads (%s)", e.what());
        // stop() wakes and joins whichever thread did start and removes the files.
        return false;
    }
    return true;
}

void PosixIPCServer::wake()
{
    if (wakeFd)
    {
        uint64_t one = 1;
        ssize_t n = write(wakeFd.get(), &one, sizeof one);
        (void)n;
    }
}

void PosixIPCServer::stop()
{
    if (stopped)
        return;
    stopped = true;
    IPCServer::stop();
    wake();
    if (acceptThread)
    {
        acceptThread->join();
        acceptThread.reset();
    }
    if (listenSocket)
    {
        // No new client finds the socket; those already queued are told
        // that nothing was executed instead of being reset.
        unlink(ipcSocketPath().utf8_str());
        for (;;)
        {
            UniqueFd fd(accept4(listenSocket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
            {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break;
            }
            refuseConnection(std::move(fd), stoppingReply);
        }
        listenSocket.reset();
        rmdir(kIpcSocketDirectory); // fails harmlessly when something else is in it
    }
    reapHandlers(true);
    if (pipeThread)
    {
        pipeThread->join();
        pipeThread.reset();
    }
    else if (started)
    {
        removePipes();
    }
    wakeFd.reset();
}

int PosixIPCServer::waitFor(int fd, short events, int timeoutMs, bool wakeable)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;)
    {
        struct pollfd fds[2] = {{fd, events, 0}, {wakeFd.get(), POLLIN, 0}};
        int count = wakeable && wakeFd ? 2 : 1;
        int r = poll(fds, count, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (count == 2 && fds[1].revents)
            return -1;
        if (r == 0)
            return 0;
        if (fds[0].revents)
            return 1;
    }
}

// ---- named pipes ----

void PosixIPCServer::connectionThreadRoutine()
{
    while (!stopRequested)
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
        bool read = readPipeRequest(fd.get(), &line, &refusal);
        // Closed before the answer is made, so the next client's request
        // waits for the next open instead of being lost with this one.
        fd.reset();
        if (!read)
            continue;
        wxString answer = refusal.empty() ? processRequest(utf8::decode(line.data(), line.size())) : refusal;
        writePipeResponse(answer.utf8_string());
    }
    removePipes();
}

bool PosixIPCServer::readPipeRequest(int fd, std::string* line, wxString* refusal)
{
    // Wait for a writer's first bytes (or its hang-up) without limit; from
    // then on the line must be complete within the request time-out.
    if (waitFor(fd, POLLIN, -1) <= 0)
        return false;
    const Clock::time_point deadline = Clock::now() + pipeRequestTimeout;
    char buffer[pipeLineBufferBytes];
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
        int r = waitFor(fd, POLLIN, remainingMs(deadline));
        if (r < 0)
            return false;
        if (r == 0)
        {
            wxLogWarning("IPC Server: a pipe request did not end within %d sec, refused",
                         static_cast<int>(pipeRequestTimeout.count()));
            *refusal = wxString::Format("ERROR: Incomplete request (no line end within %d sec)",
                                        static_cast<int>(pipeRequestTimeout.count()));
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
    if (lineLength > pipeLineBufferBytes - 1)
    {
        // The rest of the line is still in the pipe: read it away, or it
        // would come back as a request of its own with the next open.
        if (!newline)
            discardRestOfLine(fd, deadline);
        // Executing the first 1023 bytes could run a different command.
        wxLogWarning("IPC Server: a pipe request longer than %d bytes was refused",
                     static_cast<int>(pipeLineBufferBytes - 1));
        *refusal = wxString::Format("ERROR: Request too long (at most %d bytes)",
                                    static_cast<int>(pipeLineBufferBytes - 1));
        return true;
    }
    line->assign(buffer, lineLength);
    return true;
}

void PosixIPCServer::discardRestOfLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    char buffer[pipeLineBufferBytes];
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
        if (errno != EAGAIN || waitFor(fd, POLLIN, remainingMs(deadline)) <= 0)
            return;
    }
}

void PosixIPCServer::writePipeResponse(const std::string& answer)
{
    // The client opens the response pipe right after its request; one that
    // has not done so by the deadline loses its answer, which therefore
    // never reaches the next client.
    Clock::time_point deadline = Clock::now() + responsePipeOpenTimeout;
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
        if (stopRequested && !stopSeen)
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
    const Clock::time_point writeDeadline = Clock::now() + socketIoTimeout;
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
        if (error != EAGAIN || waitFor(fd.get(), POLLOUT, remainingMs(writeDeadline), false) <= 0)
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

// ---- local stream socket ----

void PosixIPCServer::refuseConnection(UniqueFd fd, const char* reply)
{
    ssize_t n = send(fd.get(), reply, std::strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
}

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    while (!stopRequested)
    {
        if (waitFor(listenSocket.get(), POLLIN, -1) < 0)
            break;
        reapHandlers(false);
        UniqueFd fd(accept4(listenSocket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
        {
            int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
                continue;
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", syserr::number(error),
                         syserr::text(error));
            // Out of descriptors and the like: do not spin.
            struct pollfd wakeOnly = {wakeFd.get(), POLLIN, 0};
            poll(&wakeOnly, 1, 100);
            continue;
        }

        struct ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid()))
        {
            wxLogWarning("IPC Server refused a local connection of uid %lu", static_cast<unsigned long>(peer.uid));
            refuseConnection(std::move(fd), "ERROR: Permission denied");
            continue;
        }

        std::unique_lock<std::mutex> lock(handlersMutex);
        if (activeHandlers >= maxSocketHandlers)
        {
            lock.unlock();
            wxLogWarning("IPC Server: too many requests at once, one refused");
            refuseConnection(std::move(fd), "ERROR: IPC server busy, try again");
            continue;
        }
        handlers.emplace_back();
        Handler* handler = &handlers.back();
        ++activeHandlers;
        try
        {
            const int raw = fd.get();
            handler->thread = std::thread([this, handler, raw] {
                {
                    const UniqueFd connection(raw);
                    afSocketHandlerThreadRoutine(raw);
                }
                std::lock_guard<std::mutex> done(handlersMutex);
                handler->finished = true;
                --activeHandlers;
            });
            fd.release(); // the thread owns it now
        }
        catch (const std::system_error& e)
        {
            handlers.pop_back();
            --activeHandlers;
            lock.unlock();
            wxLogMessage("IPC Server cannot start a request thread (%s)", e.what());
            refuseConnection(std::move(fd), "ERROR: IPC server busy, try again");
        }
    }
}

void PosixIPCServer::reapHandlers(bool all)
{
    std::list<Handler> done;
    std::vector<std::thread*> running;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        for (auto it = handlers.begin(); it != handlers.end();)
        {
            auto next = std::next(it);
            if (it->finished)
                done.splice(done.end(), handlers, it);
            else if (all)
            {
                // A handler still reading its request was woken by the stop;
                // one waiting for the main thread was answered by it and
                // sends that answer within the send time-out.
                running.push_back(&it->thread);
            }
            it = next;
        }
    }
    for (Handler& handler : done)
        handler.thread.join();
    if (!all)
        return;
    for (std::thread* thread : running)
        thread->join();
    std::lock_guard<std::mutex> lock(handlersMutex);
    handlers.clear();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd)
{
    const Clock::time_point deadline = Clock::now() + socketIoTimeout;
    std::string request;
    bool complete = false;
    char chunk[4096];
    while (!complete)
    {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            const int ready = waitFor(fd, POLLIN, remainingMs(deadline));
            if (ready < 0 && stopRequested)
            {
                // Nothing is executed; say so rather than close silently,
                // which a client would read as an empty answer. The thread
                // that runs this closes the descriptor.
                ssize_t sent = send(fd, stoppingReply, std::strlen(stoppingReply), MSG_DONTWAIT | MSG_NOSIGNAL);
                (void)sent;
                return;
            }
            if (ready <= 0)
                return; // too slow: nothing is executed
            continue;
        }
        if (n <= 0)
            return; // closed before the end mark: nothing is executed
        const char* end = static_cast<const char*>(std::memchr(chunk, 0x04, static_cast<size_t>(n)));
        size_t take = end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n);
        if (request.size() + take > maxSocketRequestBytes)
        {
            wxLogWarning("IPC Server: a socket request longer than %d bytes was refused",
                         static_cast<int>(maxSocketRequestBytes));
            request = wxString::Format("ERROR: Request too long (at most %d bytes)",
                                       static_cast<int>(maxSocketRequestBytes)).utf8_string();
            send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        request.append(chunk, take);
        complete = end != nullptr;
    }

    const std::string answer = processRequest(utf8::decode(request.data(), request.size())).utf8_string();
    const Clock::time_point sendDeadline = Clock::now() + socketIoTimeout;
    size_t sent = 0;
    while (sent < answer.size())
    {
        ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR)
            continue;
        if (error == EAGAIN && waitFor(fd, POLLOUT, remainingMs(sendDeadline), false) > 0)
            continue;
        wxLogMessage("Failed to write ipc local response, %lu (%s)", syserr::number(error),
                     syserr::text(error == EAGAIN ? ETIMEDOUT : error));
        break;
    }
}
