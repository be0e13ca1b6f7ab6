#pragma once

#include <sys/types.h>

#include <cstdint>

// What /proc says about a process: CPU time (user + system, all threads)
// and resident set size.
struct ProcessStats
{
    double cpuSeconds = 0;
    uint64_t rssKiB = 0;
    bool ok = false;

    static ProcessStats of(pid_t pid);
};
