/*
 * Reads memory figures and CPU time of a process from the text files under /proc. Both functions
 * return 0 when the file cannot be read, for instance because the process is gone.
 */
#include "tests/support/ProcessStatus.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zvtest {

uint64_t statusKib(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        // The colon makes the key match as a whole name at the start of the line. From "VmRSS:
        // 1234 kB" the extraction skips the blanks and stops before the unit, giving 1234.
        if (line.rfind(key + ":", 0) == 0)
        {
            std::istringstream fields(line.substr(key.size() + 1));
            uint64_t kib = 0;
            fields >> kib;
            return kib;
        }
    }
    return 0;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks: the fields count from after it.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the process id and name are fields 1 and 2. Fields 14 and 15
    // are user and system time in clock ticks: 250 + 50 ticks at 100 per second make 3.0 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace zvtest
