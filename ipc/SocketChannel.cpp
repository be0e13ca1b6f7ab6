/*
 * Serves requests on a local stream socket, one thread per connection. The accept thread checks
 * who is calling, limits the number of running handlers and hands each connection to a new thread,
 * which reads up to the end mark 0x04, has the server process the text and sends the answer back.
 * The handler list and the active count are shared under handlersMutex_. create() must succeed
 * before startThread(), and stop() needs the server's stop flag set and the wake-up signalled
 * beforehand, or its joins could wait for a long time.
 */
#include "ipc/SocketChannel.h"

#include <wx/log.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "ipc/ChannelWake.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCServer.h"
#include "payloads/SystemError.h"
#include "payloads/Utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

bool SocketChannel::create()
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
        // lstat does not follow links, so a symbolic link at this path is refused even when it
        // points to a directory of this user.
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        {
            wxLogError("IPC Server refuses %s: it is not a directory owned by this user", dir);
            return false;
        }
    }
    // mkdir's mode is reduced by the umask, and a directory that already existed may have any
    // mode, so it is set explicitly.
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
    // bind fails when the path exists, so a socket file left by an earlier run has to go first.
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
    if (listen(fd.get(), maxHandlers) != 0)
    {
        int error = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", syserr::number(error),
                   syserr::text(error));
        fd.reset();
        unlink(path.c_str());
        return false;
    }
    // The member is set only after every step succeeded. After a failed create() it stays empty,
    // and stop() then skips the socket clean-up.
    listenSocket_ = std::move(fd);
    return true;
}

// std::thread may throw std::system_error here; PosixIPCServer::start() catches it.
void SocketChannel::startThread()
{
    acceptThread_ = std::make_unique<std::thread>(&SocketChannel::acceptThreadRoutine, this);
}

// The accept thread is joined first because it uses the listening socket and adds handlers. Once
// it has ended, the queue can be drained here and the handler list can no longer grow.
void SocketChannel::stop()
{
    if (acceptThread_)
    {
        acceptThread_->join();
        acceptThread_.reset();
    }
    if (listenSocket_)
    {
        // No new client finds the socket; those already queued are told
        // that nothing was executed instead of being reset.
        unlink(ipcSocketPath().utf8_str());
        for (;;)
        {
            UniqueFd fd(accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
            {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Normally EAGAIN: the queue of waiting clients is empty.
                break;
            }
            refuseConnection(std::move(fd), IPCServer::stoppingReply);
        }
        listenSocket_.reset();
        rmdir(kIpcSocketDirectory); // fails harmlessly when something else is in it
    }
    reapHandlers(true);
}

// Takes over the connection and closes it on return. The reply is a single attempt: MSG_DONTWAIT
// keeps a slow client from holding up the caller, and MSG_NOSIGNAL turns a vanished client into an
// error instead of a SIGPIPE.
void SocketChannel::refuseConnection(UniqueFd fd, const char* reply)
{
    ssize_t n = send(fd.get(), reply, std::strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
}

void SocketChannel::acceptThreadRoutine()
{
    while (!server_.isStopRequested())
    {
        if (wake_.waitFor(listenSocket_.get(), POLLIN, -1) < 0)
            break;
        // Finished threads are collected whenever the wait returns for a client, so their entries
        // do not pile up while the server runs.
        reapHandlers(false);
        UniqueFd fd(accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
        {
            int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
                continue;
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", syserr::number(error),
                         syserr::text(error));
            // Out of descriptors and the like: do not spin.
            struct pollfd wakeOnly = {wake_.fd(), POLLIN, 0};
            // The client still queued keeps the listening socket readable, so only the wake-up
            // descriptor is polled: a pause of up to 100 ms that a stop cuts short.
            poll(&wakeOnly, 1, 100);
            continue;
        }

        struct ucred peer
        {
        };
        socklen_t size = sizeof peer;
        // The kernel supplies these credentials, not the client. The socket's mode 0660 also lets
        // members of its group connect; this check narrows access to root and the server's own
        // user.
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid()))
        {
            wxLogWarning("IPC Server refused a local connection of uid %lu", static_cast<unsigned long>(peer.uid));
            refuseConnection(std::move(fd), "ERROR: Permission denied");
            continue;
        }

        std::unique_lock<std::mutex> lock(handlersMutex_);
        // Compares the count of running handlers, not the list size, since finished entries stay
        // listed until they are reaped.
        if (activeHandlers_ >= maxHandlers)
        {
            lock.unlock();
            wxLogWarning("IPC Server: too many requests at once, one refused");
            refuseConnection(std::move(fd), "ERROR: IPC server busy, try again");
            continue;
        }
        handlers_.emplace_back();
        // A std::list keeps its elements in place, so this pointer stays valid for the thread
        // while other entries come and go. The lock is held until the thread object is assigned,
        // so the entry cannot be marked finished before that.
        Handler* handler = &handlers_.back();
        ++activeHandlers_;
        try
        {
            const int raw = fd.get();
            handler->thread = std::thread([this, handler, raw] {
                {
                    // The inner block closes the connection before the entry is marked finished,
                    // so a freed handler slot never still holds a descriptor.
                    const UniqueFd connection(raw);
                    handlerThreadRoutine(raw);
                }
                std::lock_guard<std::mutex> done(handlersMutex_);
                handler->finished = true;
                --activeHandlers_;
            });
            // Given up only after the thread was created: if the constructor throws, fd still owns
            // the connection and the catch block can answer on it.
            fd.release(); // the thread owns it now
        }
        catch (const std::system_error& e)
        {
            handlers_.pop_back();
            --activeHandlers_;
            lock.unlock();
            wxLogMessage("IPC Server cannot start a request thread (%s)", e.what());
            refuseConnection(std::move(fd), "ERROR: IPC server busy, try again");
        }
    }
}

// With `all` false, joins only handlers that have finished, so the accept thread is hardly
// delayed. With `all` true, waits for every handler and empties the list, which requires that the
// accept thread has ended.
void SocketChannel::reapHandlers(bool all)
{
    std::list<Handler> done;
    std::vector<std::thread*> running;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();)
        {
            // Taken before the splice, which moves the node into `done`; stepping on from `it`
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if (it->finished)
                done.splice(done.end(), handlers_, it);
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
    // Joined without the lock, because each handler needs handlersMutex_ for its last step and
    // would otherwise never end.
    for (std::thread* thread : running)
        thread->join();
    std::lock_guard<std::mutex> lock(handlersMutex_);
    // Cleared only after the joins: destroying a std::thread that is still joinable terminates the
    // process.
    handlers_.clear();
}

void SocketChannel::handlerThreadRoutine(int fd)
{
    // One deadline covers the whole request, so a client sending a byte now and then cannot extend
    // it.
    const Clock::time_point deadline = Clock::now() + ioTimeout;
    std::string request;
    bool complete = false;
    char chunk[4096];
    while (!complete)
    {
        // The accepted socket does not inherit the listener's non-blocking mode on Linux, so each
        // call asks for it; waiting is left to waitFor, which a stop can interrupt.
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            const int ready = wake_.waitFor(fd, POLLIN, remainingMs(deadline));
            if (ready < 0 && server_.isStopRequested())
            {
                // Nothing is executed; say so rather than close silently,
                // which a client would read as an empty answer. The thread
                // that runs this closes the descriptor.
                ssize_t sent = send(fd, IPCServer::stoppingReply, std::strlen(IPCServer::stoppingReply),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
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
        // The end mark and anything after it are left out: from "LIST", 0x04, "x" only the 4 bytes
        // of "LIST" are taken. A connection carries one request.
        size_t take = end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n);
        // Checked before appending, so the stored request never exceeds maxRequestBytes.
        if (request.size() + take > maxRequestBytes)
        {
            wxLogWarning("IPC Server: a socket request longer than %d bytes was refused",
                         static_cast<int>(maxRequestBytes));
            request = wxString::Format("ERROR: Request too long (at most %d bytes)", static_cast<int>(maxRequestBytes))
                          .utf8_string();
            send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        request.append(chunk, take);
        complete = end != nullptr;
    }

    const std::string answer = server_.processRequest(utf8::decode(request.data(), request.size())).utf8_string();
    // Sending gets its own time limit, as processing the request may have used up the first one.
    const Clock::time_point sendDeadline = Clock::now() + ioTimeout;
    size_t sent = 0;
    while (sent < answer.size())
    {
        ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            // A send may take only part: if 4 of 10 bytes went out, the next call starts at offset
            // 4 with 6 left.
            sent += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR)
            continue;
        if (error == EAGAIN && wake_.waitFor(fd, POLLOUT, remainingMs(sendDeadline), false) > 0)
            continue;
        // EAGAIN here means that the wait for room failed or ran out, so it is logged as a
        // time-out.
        wxLogMessage("Failed to write ipc local response, %lu (%s)", syserr::number(error),
                     syserr::text(error == EAGAIN ? ETIMEDOUT : error));
        break;
    }
}
