#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakekernel {

// Catches every write into some FIFOs while the writer is still blocked in
// it, so that a descriptor the writer names can be taken from the writer's
// process before the writer goes on (and, for instance, closes it).
//
// Each FIFO's pipe is kept full: one slot holding one packet. A writer's
// write therefore blocks; the catcher finds the blocked thread through
// /proc/<pid>/task/<tid>/syscall, reads the line from the writer's memory,
// runs the handler, switches the writer's file to packet mode and frees the
// one slot by reading the oldest packet. The writer's line lands as a packet
// in that slot, the pipe is full again and the next write blocks as well.
// It looks only while some process has one of the FIFOs open, so it stops
// as soon as the writers have closed them (or ended).
class FifoWriteCatcher
{
public:
    // The line written; the writer is blocked until the handler returns.
    using Handler = std::function<void(const std::string& line)>;

    // pid: the process whose writes are caught; -1: any process (for a
    // program that forks, like a daemon).
    explicit FifoWriteCatcher(pid_t pid);
    ~FifoWriteCatcher();
    FifoWriteCatcher(const FifoWriteCatcher&) = delete;
    FifoWriteCatcher& operator=(const FifoWriteCatcher&) = delete;

    // Creates the FIFO (mode 0200, like the vhci_hcd control files); before
    // start().
    bool add(const std::string& path, Handler handler, std::string* error);
    bool start(std::string* error);
    // Ends the watching; a writer still blocked then fails with EPIPE.
    void stop();

    // From now on only this process's writes are caught (a watcher of any
    // process scans all of /proc, which a long run should not pay for).
    void setPid(pid_t pid) { pid_.store(pid); }

    // Inside a handler: a duplicate of a descriptor of the blocked writer's
    // process (pidfd_getfd), or -1.
    int takeDescriptor(int remoteFd) const;

    // Problems met (a writer that could not be read or released).
    std::vector<std::string> errors() const;

    // Whether it looks for writers now (some process has a FIFO open), and
    // how often it has looked.
    bool scanning() const { return scanning_.load(); }
    uint64_t scans() const { return scans_.load(); }

private:
    struct Fifo
    {
        std::string path;
        Handler handler;
        int fd = -1; // the read end, kept open
        dev_t dev = 0;
        ino_t ino = 0;
    };

    void run();
    // Whether some process has one of the FIFOs open to write.
    bool writerHasOpen() const;
    bool scanOnce();
    bool scanProcess(pid_t pid);
    bool handleWriter(Fifo& fifo, pid_t pid, int remoteFd, unsigned long buffer, size_t count);
    void error(const std::string& text);

    std::atomic<pid_t> pid_;
    int pidfd_ = -1; // of the writer being handled
    int inotify_ = -1;
    int wake_ = -1;
    std::vector<Fifo> fifos_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> scanning_{false};
    std::atomic<uint64_t> scans_{0};
    mutable std::mutex errorsMutex_;
    std::vector<std::string> errors_;
};

} // namespace fakekernel
