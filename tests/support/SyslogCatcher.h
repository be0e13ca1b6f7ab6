#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

// Plays the system logger inside the black-box sandbox: a datagram socket
// at /dev/log (the sandbox's private /dev) that keeps every record
// ("<priority>timestamp ident: text").
class SyslogCatcher
{
public:
    SyslogCatcher();
    ~SyslogCatcher();
    SyslogCatcher(const SyslogCatcher&) = delete;
    SyslogCatcher& operator=(const SyslogCatcher&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::vector<std::string> records() const;
    // Waits for a record containing the text; returns it ("" on time-out).
    std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // The priority (<N>) of a record, -1 when it has none.
    static int priorityOf(const std::string& record);

private:
    void run();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

} // namespace zvtest
