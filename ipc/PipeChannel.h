#pragma once

#include <wx/string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

class ChannelWake;
class IPCServer;

// The named-pipe channel of the IPC server: a request pipe and a response
// pipe (both 0600, this user's own FIFOs), served one request at a time by
// one thread. A request is one line of at most 1023 bytes.
class PipeChannel
{
public:
    static constexpr size_t lineBufferBytes = 1024; // a line of at most 1023 bytes
    static constexpr std::chrono::seconds requestTimeout{5};
    static constexpr std::chrono::seconds responseOpenTimeout{2};
    static constexpr std::chrono::seconds writeTimeout{5};

    PipeChannel(IPCServer& server, const ChannelWake& wake) : server_(server), wake_(wake) {}
    ~PipeChannel() { join(); }
    PipeChannel(const PipeChannel&) = delete;
    PipeChannel& operator=(const PipeChannel&) = delete;

    // Makes both pipes afresh; false (logged, nothing left behind) when
    // either cannot be made.
    bool create();
    // Starts the pipe thread (it may throw std::system_error).
    void startThread();
    // Waits for the thread, which removes the pipes as it ends; without a
    // thread, removes them itself once they were made.
    void join();
    void removePipes();

private:
    void threadRoutine();
    bool createPipe(const char* path, const char* failureFormat);
    // Reads one request line from the request pipe; "" with `refusal` set
    // when the request must be refused, false when nothing was read.
    bool readRequest(int fd, std::string* line, wxString* refusal);
    // Reads and drops what is left of an over-long request line.
    void discardRestOfLine(int fd, std::chrono::steady_clock::time_point deadline);
    void writeResponse(const std::string& answer);

    IPCServer& server_;
    const ChannelWake& wake_;
    std::unique_ptr<std::thread> thread_;
    bool created_ = false;
};
