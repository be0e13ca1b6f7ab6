#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "payloads/UniqueFd.h"

class ChannelWake;
class IPCServer;

// The local stream socket channel of the IPC server:
// "/tmp/zvclient_ipc/socket" (the directory 0755 and owned by the instance,
// the socket 0660), served by an accept thread and one thread per
// connection. Only root and the instance's own user get an answer: every
// peer's credentials are checked. A request ends with the byte 0x04.
class SocketChannel
{
public:
    static constexpr size_t maxRequestBytes = 64 * 1024;
    static constexpr int maxHandlers = 16;
    static constexpr std::chrono::seconds ioTimeout{5};

    SocketChannel(IPCServer& server, const ChannelWake& wake) : server_(server), wake_(wake) {}
    ~SocketChannel() { stop(); }
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    // Makes the directory and the listening socket; false (logged, nothing
    // left behind but perhaps the directory) when it cannot.
    bool create();
    // Starts the accept thread (it may throw std::system_error).
    void startThread();
    // After the wake: joins the accept thread, refuses what still waits in
    // the backlog with the stop text, removes the socket and its directory,
    // and joins every request thread.
    void stop();

private:
    struct Handler
    {
        std::thread thread;
        bool finished = false; // guarded by handlersMutex_
    };

    void acceptThreadRoutine();
    void handlerThreadRoutine(int fd);
    void reapHandlers(bool all);
    void refuseConnection(UniqueFd fd, const char* reply);

    IPCServer& server_;
    const ChannelWake& wake_;
    UniqueFd listenSocket_;
    std::unique_ptr<std::thread> acceptThread_;

    std::mutex handlersMutex_;
    std::list<Handler> handlers_;
    int activeHandlers_ = 0; // guarded by handlersMutex_
};
