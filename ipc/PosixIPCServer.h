#pragma once

#include <wx/string.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/IPCServer.h"
#include "payloads/UniqueFd.h"

// The local channels of the IPC server: a pair of named pipes served one
// request at a time, and the local stream socket "/tmp/zvclient_ipc/socket"
// served by an accept thread and one thread per connection. Only root and
// the instance's own user may use them: the pipes are 0600, the socket
// directory 0755 and owned by the instance, the socket 0660, and every
// socket peer's credentials are checked.
class PosixIPCServer : public IPCServer
{
public:
    // Limits of the channels.
    static constexpr size_t maxSocketRequestBytes = 64 * 1024;
    static constexpr size_t pipeLineBufferBytes = 1024; // a line of at most 1023 bytes
    static constexpr int maxSocketHandlers = 16;
    static constexpr std::chrono::seconds socketIoTimeout{5};
    static constexpr std::chrono::seconds pipeRequestTimeout{5};
    static constexpr std::chrono::seconds responsePipeOpenTimeout{2};

    PosixIPCServer(Application* application, IPCApplication* host, bool isService);
    ~PosixIPCServer() override;

    // Creates the pipes and the listening socket and starts the threads;
    // false (with an error record, nothing left behind) when any channel
    // cannot be set up.
    bool start() override;
    // Ends both channels: refuses new requests, answers pending ones with an
    // "ERROR:" text, wakes and joins every thread, removes the files.
    void stop() override;

    // The named-pipe thread.
    virtual void connectionThreadRoutine();

protected:
    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(int fd);

private:
    struct Handler
    {
        std::thread thread;
        bool finished = false; // guarded by handlersMutex
    };

    bool createPipe(const char* path, const char* failureFormat);
    bool createSocket();
    void removePipes();
    void wake();
    // Waits until `fd` is ready for `events` or the wake descriptor fires;
    // `timeoutMs` -1 waits without limit. >0 ready, 0 time-out, <0 woken or
    // failed.
    int waitFor(int fd, short events, int timeoutMs, bool wakeable = true);
    // Reads one request line from the request pipe; "" with `refusal` set
    // when the request must be refused, false when nothing was read.
    bool readPipeRequest(int fd, std::string* line, wxString* refusal);
    // Reads and drops what is left of an over-long request line.
    void discardRestOfLine(int fd, std::chrono::steady_clock::time_point deadline);
    void writePipeResponse(const std::string& answer);
    void reapHandlers(bool all);
    void refuseConnection(UniqueFd fd, const char* reply);

    UniqueFd listenSocket;
    UniqueFd wakeFd;
    std::unique_ptr<std::thread> acceptThread;
    std::unique_ptr<std::thread> pipeThread;
    bool started = false;
    bool stopped = false;

    std::mutex handlersMutex;
    std::list<Handler> handlers;
    int activeHandlers = 0; // guarded by handlersMutex
};
