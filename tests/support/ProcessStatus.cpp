#include "tests/support/ProcessStatus.h"

#include <fstream>
#include <sstream>

namespace zvtest {

uint64_t statusKib(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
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

} // namespace zvtest
