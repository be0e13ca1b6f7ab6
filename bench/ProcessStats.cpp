/*
 * Measures a process by parsing its text files under /proc. ProcessStats::of fills in the CPU time
 * first, then the two resident sizes. ResidentParts::of takes two passes: it collects the mappings
 * of smaps with their sizes, then puts each into one category, and text() prints the totals in
 * MiB. When the file a reader needs cannot be opened, ok stays false.
 */
#include "bench/ProcessStats.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    // Skips the parenthesis and the blank behind it, so the first word read is field 3, where the
    // count starts.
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
    // This is the fallback, replaced below when both clock calls succeed. At 100 ticks a second,
    // 250 ticks give 2.5 s.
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
        // The peak must be looked for first: the kernel lists VmHWM ahead of VmRSS, and the loop
        // ends at VmRSS.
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

ResidentParts ResidentParts::of(pid_t pid)
{
    ResidentParts parts;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    struct Mapping
    {
        unsigned long long start = 0, end = 0;
        std::string perms, path;
        uint64_t rssKiB = 0;
    };
    std::vector<Mapping> mappings;
    while (std::getline(smaps, line))
    {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        // Only a mapping's header line starts with an address range and permissions. The attribute
        // lines after it fail the scan, and an Rss among them belongs to the last mapping stored.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 && line.find(':') > 12)
        {
            Mapping m;
            m.start = start;
            m.end = end;
            m.perms = perms;
            // The path is the sixth field, when there is one.
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 5 && fields >> field; ++i)
            {
            }
            std::getline(fields, m.path);
            // Without a path, find_first_not_of gives npos and the erase leaves an empty string,
            // which the second pass takes as anonymous.
            m.path.erase(0, m.path.find_first_not_of(' '));
            mappings.push_back(m);
        }
        else if (line.rfind("Rss:", 0) == 0 && !mappings.empty())
            mappings.back().rssKiB = std::stoull(line.substr(4));
    }
    for (size_t i = 0; i < mappings.size(); ++i)
    {
        // The first matching test wins. Bracketed names other than [heap], such as [stack], match
        // none and end in otherAnonKiB.
        const Mapping& m = mappings[i];
        const unsigned long long size = m.end - m.start;
        if (m.path == "[heap]")
            parts.heapKiB += m.rssKiB;
        else if (!m.path.empty() && m.path[0] != '[')
            parts.filesKiB += m.rssKiB;
        else if (m.path.empty() && (m.start & ((64ull << 20) - 1)) == 0 && size <= (64ull << 20) && m.perms[0] == 'r')
        {
            // The low 26 bits of the start must be zero: 0x7f1234000000 qualifies, 0x7f1232000000
            // does not.
            parts.poolsKiB += m.rssKiB;
            ++parts.pools;
        }
        else if (m.path.empty() && size == (8ull << 20) && i > 0 && mappings[i - 1].end == m.start &&
                 mappings[i - 1].perms[0] == '-')
        {
            // smaps runs in address order, so the guard directly below a stack is the previous
            // entry.
            parts.stacksKiB += m.rssKiB;
            ++parts.stacks;
        }
        else
            parts.otherAnonKiB += m.rssKiB;
    }
    parts.ok = !mappings.empty();
    return parts;
}

std::string ResidentParts::text() const
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "main pool %.1f MiB, %llu other pools %.1f MiB, %llu thread stacks %.1f MiB, other anonymous "
                  "%.1f MiB, files %.1f MiB",
                  static_cast<double>(heapKiB) / 1024, static_cast<unsigned long long>(pools),
                  static_cast<double>(poolsKiB) / 1024, static_cast<unsigned long long>(stacks),
                  static_cast<double>(stacksKiB) / 1024, static_cast<double>(otherAnonKiB) / 1024,
                  static_cast<double>(filesKiB) / 1024);
    return text;
}
