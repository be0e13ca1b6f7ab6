/*
 * Keeps for each kind, under one mutex, when its last line was written and how many were left out
 * since.
 */
#include "payloads/LogRateLimit.h"

std::optional<std::string> LogRateLimit::due(uint64_t kind, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [it, first] = kinds_.try_emplace(kind, Kind{now, 0});
    if (first)
        return std::string();
    Kind& line = it->second;
    // The second runs from the last written line, not the last attempt: calls at 0, 0.4, 0.9 and
    // 1.0 s give write, skip, skip, write, the last noting 2 left out.
    if (now - line.written < kInterval)
    {
        ++line.leftOut;
        return std::nullopt;
    }
    const uint64_t leftOut = line.leftOut;
    line.written = now;
    line.leftOut = 0;
    return leftOutNote(leftOut);
}

void LogRateLimit::forget(uint64_t first, uint64_t last)
{
    // A reversed range could hand erase a start iterator beyond its end, which is undefined for a
    // map.
    if (first > last)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.erase(kinds_.lower_bound(first), kinds_.upper_bound(last));
}

std::string LogRateLimit::leftOutNote(uint64_t leftOut)
{
    if (leftOut == 0)
        return std::string();
    return " (" + std::to_string(leftOut) + " more like it left out)";
}
