#include "bench/ProcessStats.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

ProcessStats ProcessStats::of(pid_t pid)
{
    ProcessStats stats;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string line;
    if (!std::getline(statFile, line))
        return stats;
    // The command name (field 2) may hold blanks: count from its closing
    // parenthesis. utime and stime are fields 14 and 15.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return stats;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            utime = std::stoull(field);
        else if (index == 15)
        {
            stime = std::stoull(field);
            break;
        }
    }
    stats.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // The process's CPU clock has nanoseconds where the tick counts above
    // have ten milliseconds.
    clockid_t clock;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0)
        stats.cpuSeconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;

    std::ifstream statusFile(dir + "/status");
    while (std::getline(statusFile, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
            stats.peakRssKiB = std::stoull(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0)
        {
            stats.rssKiB = std::stoull(line.substr(6));
            stats.ok = true;
            break;
        }
    }
    return stats;
}
