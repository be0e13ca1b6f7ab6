/*
 * Binds a datagram socket at /dev/log and lets a background thread collect what arrives until the
 * object is destroyed. The constructor starts the thread only once the socket is bound. run()
 * appends each datagram to records_, and records() and waitFor() work on copies of that list taken
 * under the same mutex. The destructor joins the thread before it closes the socket.
 */
#include "tests/support/SyslogCatcher.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/ChildProcess.h"

namespace zvtest {

SyslogCatcher::SyslogCatcher()
{
    // A socket file left at this path would make bind() fail.
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    chmod("/dev/log", 0666);
    thread_ = std::thread([this] { run(); });
}

SyslogCatcher::~SyslogCatcher()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
    {
        close(fd_);
        unlink("/dev/log");
    }
}

void SyslogCatcher::run()
{
    char buffer[8192];
    while (!stop_)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        // The 50 ms limit brings the loop back to stop_ when nothing arrives, so the destructor's
        // join ends soon.
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.emplace_back(buffer, static_cast<size_t>(n));
        }
    }
}

std::vector<std::string> SyslogCatcher::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::string SyslogCatcher::waitFor(const std::string& text, std::chrono::milliseconds timeout) const
{
    std::string found;
    waitUntil(
        [&] {
            for (const std::string& record : records())
                if (record.find(text) != std::string::npos)
                {
                    found = record;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

int SyslogCatcher::priorityOf(const std::string& record)
{
    // A priority needs at least three characters, as in <6>. atoi() stops at the bracket: <13>text
    // gives 13.
    if (record.size() < 3 || record[0] != '<')
        return -1;
    return std::atoi(record.c_str() + 1);
}

} // namespace zvtest
