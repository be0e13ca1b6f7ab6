#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The log lines about a server the user listed that cannot be reached. The
// manual list is looked up again at every refresh (30 s by default), and a
// server that is down, or a typo in its address, would fail each time with
// the same line. The first failure is told at once, and so is a failure for
// another reason; the same reason again is told once every ten minutes, with
// how many times it came meanwhile. A server that was reached is told at
// once when it fails again. One log is shared by every connection; safe to
// use from several threads.
class ConnectFailureLog
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kRepeatInterval = std::chrono::minutes(10);
    // Servers remembered at most; the one told longest ago goes first.
    static constexpr size_t kMaxServers = 1024;

    // The log the connections share.
    static ConnectFailureLog& shared();

    // Nothing when the failure of `server` (its host and port) for `reason`
    // (the failure's text) is to be left out now; otherwise the text to
    // append to its line: empty, or how many like it were left out.
    std::optional<std::string> due(const std::string& server, const std::string& reason)
    {
        return due(server, reason, Clock::now());
    }
    std::optional<std::string> due(const std::string& server, const std::string& reason, Clock::time_point now);

    // The server was reached: its next failure is told at once.
    void reached(const std::string& server);

private:
    struct Told
    {
        std::string reason;
        Clock::time_point at;
        size_t leftOut = 0;
    };

    std::mutex mutex_;
    std::map<std::string, Told> servers_;
};
