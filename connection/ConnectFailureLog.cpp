/*
 * Remembers for each server the reason last told, its time and the repeats left out since, and
 * decides from them whether a failure is logged.
 */
#include "connection/ConnectFailureLog.h"

#include <algorithm>

ConnectFailureLog& ConnectFailureLog::shared()
{
    static ConnectFailureLog log;
    return log;
}

std::optional<std::string> ConnectFailureLog::due(const std::string& server, const std::string& reason,
                                                  Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = servers_.find(server);
    if (found != servers_.end() && found->second.reason == reason && now - found->second.at < kRepeatInterval)
    {
        // The time told stays as it was: with a failure every 30 s, the 19 up to 9.5 min are left
        // out and the one at 10 min is told with that count.
        ++found->second.leftOut;
        return std::nullopt;
    }
    std::string note;
    if (found != servers_.end() && found->second.reason == reason && found->second.leftOut > 0)
        note = " (" + std::to_string(found->second.leftOut) + " more times since it was last logged)";
    // A known server is overwritten below, so only a new one pushes another out.
    if (found == servers_.end() && servers_.size() >= kMaxServers)
        servers_.erase(std::min_element(servers_.begin(), servers_.end(),
                                        [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    servers_[server] = Told{reason, now, 0};
    return note;
}

void ConnectFailureLog::reached(const std::string& server)
{
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.erase(server);
}
