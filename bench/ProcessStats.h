#pragma once

#include <sys/types.h>

#include <cstdint>

// A process's CPU time (user + system, all threads, from its CPU clock),
// resident set size and its peak (from /proc).
struct ProcessStats
{
    double cpuSeconds = 0;
    uint64_t rssKiB = 0;
    uint64_t peakRssKiB = 0;
    bool ok = false;

    static ProcessStats of(pid_t pid);
};
