/*
 * Holds up a process's write into a FIFO until a handler has dealt with it. add() leaves each pipe
 * full, so that writes block; start() launches the one thread that does the catching. There run()
 * waits for an inotify open event and then scans about every millisecond, from scanOnce() through
 * scanProcess() to handleWriter(). FIFOs must be added before start(), since that thread reads
 * fifos_ without a lock; what other threads may ask for meanwhile is atomic or guarded by
 * errorsMutex_.
 */
#include "tests/fakekernel/FifoWriteCatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakekernel {

namespace {

constexpr long kPidfdOpen = 434;
constexpr long kPidfdGetfd = 438;
constexpr size_t kMaxLine = 4096;

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads a small /proc file into a string.
std::string readSmallFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    // A failed read yields an empty string, which scanProcess() cannot parse and skips, as for a
    // thread that has ended meanwhile.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace

FifoWriteCatcher::FifoWriteCatcher(pid_t pid) : pid_(pid) {}

FifoWriteCatcher::~FifoWriteCatcher()
{
    stop();
    for (Fifo& fifo : fifos_)
        if (fifo.fd >= 0)
            close(fifo.fd);
}

bool FifoWriteCatcher::add(const std::string& path, Handler handler, std::string* error)
{
    unlink(path.c_str());
    // Made readable for the open below only (which root would not need).
    if (mkfifo(path.c_str(), 0600) != 0)
    {
        *error = errnoText("mkfifo " + path);
        return false;
    }
    Fifo fifo;
    fifo.path = path;
    fifo.handler = std::move(handler);
    // The read end, kept: the pipe (with its contents) lives as long as the
    // catcher, and a writer's open does not wait for a partner.
    fifo.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A write end only while we fill the pipe: one slot, and our own writes
    // as packets, which nothing merges into. Once it is closed, the read
    // end tells (POLLHUP) whenever no process has the FIFO open to write.
    const int filler = fifo.fd < 0 ? -1 : open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0 || chmod(path.c_str(), 0200) != 0)
    {
        *error = errnoText("open " + path);
        if (filler >= 0)
            close(filler);
        if (fifo.fd >= 0)
            close(fifo.fd);
        return false;
    }
    // Device and inode identify the FIFO later, when scanProcess() compares them with the file
    // behind a writer's descriptor.
    struct stat st;
    fstat(fifo.fd, &st);
    fifo.dev = st.st_dev;
    fifo.ino = st.st_ino;
    const bool setUp =
        fcntl(filler, F_SETPIPE_SZ, 4096) >= 0 && fcntl(filler, F_SETFL, fcntl(filler, F_GETFL) | O_DIRECT) == 0;
    // The filler does not block, so the loop ends when a write is refused, leaving the one slot
    // taken by a one-byte packet.
    while (setUp && write(filler, "#", 1) == 1)
    {
    }
    close(filler);
    if (!setUp)
    {
        *error = errnoText("setting up the pipe of " + path);
        close(fifo.fd);
        return false;
    }
    fifos_.push_back(std::move(fifo));
    return true;
}

bool FifoWriteCatcher::start(std::string* error)
{
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0)
    {
        *error = errnoText("inotify/eventfd");
        return false;
    }
    for (Fifo& fifo : fifos_)
        inotify_add_watch(inotify_, fifo.path.c_str(), IN_OPEN);
    // Started last, because run() uses both descriptors. If one of them could not be made, stop()
    // closes the other.
    thread_ = std::thread(&FifoWriteCatcher::run, this);
    return true;
}

void FifoWriteCatcher::stop()
{
    if (thread_.joinable())
    {
        // The flag is set before the wake-up so that the woken thread sees it, and the descriptors
        // are closed only after the join, as the thread uses them until then. The flag is never
        // cleared, so stopping is final.
        stopping_ = true;
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof(one)) < 0)
        {
        }
        thread_.join();
    }
    // Without a reader a blocked writer fails instead of waiting forever.
    for (Fifo& fifo : fifos_)
    {
        if (fifo.fd >= 0)
        {
            close(fifo.fd);
            fifo.fd = -1;
        }
    }
    if (inotify_ >= 0)
    {
        close(inotify_);
        inotify_ = -1;
    }
    if (wake_ >= 0)
    {
        close(wake_);
        wake_ = -1;
    }
}

// Works only while handleWriter() has pidfd_ open. The caller owns the descriptor returned and
// must close it.
int FifoWriteCatcher::takeDescriptor(int remoteFd) const
{
    return static_cast<int>(syscall(kPidfdGetfd, pidfd_, remoteFd, 0));
}

std::vector<std::string> FifoWriteCatcher::errors() const
{
    std::lock_guard<std::mutex> lock(errorsMutex_);
    return errors_;
}

void FifoWriteCatcher::error(const std::string& text)
{
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.push_back(text);
}

void FifoWriteCatcher::run()
{
    // We look (every millisecond) from a writer's open on until no process
    // has a FIFO open to write any more: a writer that ends closes it, so
    // the looking ends with the writers, whatever else runs beside.
    bool looking = false;
    while (!stopping_)
    {
        struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Idle, this sleeps until a FIFO is opened or stop() writes to wake_; while looking, it
        // gives up after 1 ms so that the next scan follows.
        poll(fds, 2, looking ? 1 : -1);
        if (stopping_)
            break;
        char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
        for (;;)
        {
            const ssize_t n = read(inotify_, events, sizeof(events));
            if (n <= 0)
                break;
            for (char* p = events; p < events + n;)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(p);
                // An overflow means that events were lost, perhaps an open among them, so it
                // starts the looking too.
                if (event->mask & (IN_OPEN | IN_Q_OVERFLOW))
                    looking = true;
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        if (!looking)
            continue;
        scanning_ = true;
        const bool handled = scanOnce();
        // After a handled write at least one more scan follows; otherwise the looking goes on only
        // while a writer remains. An open that comes after this check leaves an inotify event,
        // which ends the next poll().
        looking = handled || writerHasOpen();
        scanning_ = looking;
    }
    scanning_ = false;
}

bool FifoWriteCatcher::writerHasOpen() const
{
    for (const Fifo& fifo : fifos_)
    {
        // The packet waiting in the pipe does not matter here, since POLLHUP is reported beside
        // POLLIN; its absence tells that a writer is left.
        struct pollfd end = {fifo.fd, POLLIN, 0};
        if (poll(&end, 1, 0) >= 0 && !(end.revents & POLLHUP))
            return true;
    }
    return false;
}

bool FifoWriteCatcher::scanOnce()
{
    ++scans_;
    const pid_t only = pid_.load();
    if (only != -1)
        return scanProcess(only);
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool handled = false;
    while (const struct dirent* entry = readdir(proc))
    {
        if (stopping_)
            break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == 0 && pid > 0)
            handled |= scanProcess(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return handled;
}

bool FifoWriteCatcher::scanProcess(pid_t pid)
{
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (!dir)
        return false;
    bool handled = false;
    while (const struct dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string line = readSmallFile(taskDir + "/" + entry->d_name + "/syscall");
        long number = -1;
        unsigned long args[3] = {};
        // A thread blocked in write() shows the call number and then its arguments in hex: on
        // x86-64, "1 0x7 0x7ffd1000 0xc" is a write of 12 bytes at 0x7ffd1000 to descriptor 7. A
        // running thread shows no numbers and is skipped.
        if (std::sscanf(line.c_str(), "%ld %lx %lx %lx", &number, &args[0], &args[1], &args[2]) != 4 ||
            number != SYS_write)
            continue;
        const int remoteFd = static_cast<int>(args[0]);
        struct stat st;
        const std::string fdPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(remoteFd);
        if (stat(fdPath.c_str(), &st) != 0)
            continue;
        for (Fifo& fifo : fifos_)
        {
            if (fifo.dev == st.st_dev && fifo.ino == st.st_ino)
            {
                handled |= handleWriter(fifo, pid, remoteFd, args[1], args[2]);
                break;
            }
        }
    }
    closedir(dir);
    return handled;
}

bool FifoWriteCatcher::handleWriter(Fifo& fifo, pid_t pid, int remoteFd, unsigned long buffer, size_t count)
{
    if (count == 0 || count > kMaxLine)
    {
        error("write of " + std::to_string(count) + " bytes into " + fifo.path);
        return false;
    }
    std::string line(count, '\0');
    struct iovec local = {&line[0], count};
    struct iovec remote = {reinterpret_cast<void*>(buffer), count};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(count))
    {
        error(errnoText("reading the line written into " + fifo.path));
        return false;
    }
    // Opened before the handler runs, because takeDescriptor() goes through it.
    pidfd_ = static_cast<int>(syscall(kPidfdOpen, pid, 0));
    if (pidfd_ < 0)
    {
        error(errnoText("pidfd_open of the writer of " + fifo.path));
        return false;
    }

    fifo.handler(line);

    // The writer's line goes in as a packet too, so the pipe stays "full".
    const int writerFile = takeDescriptor(remoteFd);
    if (writerFile >= 0)
    {
        // The duplicate shares its open file description with the writer's descriptor, so setting
        // O_DIRECT here turns the pending write into a packet. It has to come before the slot is
        // freed below, because the write can go through from then on.
        fcntl(writerFile, F_SETFL, fcntl(writerFile, F_GETFL) | O_DIRECT);
        close(writerFile);
    }
    else
    {
        error(errnoText("pidfd_getfd of the writer of " + fifo.path));
    }
    close(pidfd_);
    pidfd_ = -1;

    // Free the one slot; the writer's write completes into it.
    char packet[65536];
    // One read takes one packet: the "#" from add() the first time, later the line caught before
    // this one.
    if (read(fifo.fd, packet, sizeof(packet)) <= 0)
    {
        error(errnoText("reading the oldest packet of " + fifo.path));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        int queued = 0;
        ioctl(fifo.fd, FIONREAD, &queued);
        // The slot was just emptied, so the queued bytes go from 0 to count once the writer's line
        // has landed, for instance to 12 for "3 7 65538 3" and a newline. Returning earlier could
        // let the next scan find the same blocked write and run the handler twice.
        if (queued == static_cast<int>(count))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
        {
            error("the writer of " + fifo.path + " did not complete its write");
            return false;
        }
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace fakekernel
