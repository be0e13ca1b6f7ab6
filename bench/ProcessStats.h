#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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

// Where a process's resident memory is, from /proc/PID/smaps: the main
// allocator pool ([heap]), the other pools (anonymous mappings at 64 MiB
// boundaries, as the C library places them), thread stacks (8 MiB
// mappings behind a guard page), other anonymous memory (blocks mapped on
// their own, libraries' data) and files. Resident KiB, and mappings.
struct ResidentParts
{
    uint64_t heapKiB = 0;
    uint64_t poolsKiB = 0;
    uint64_t pools = 0;
    uint64_t stacksKiB = 0;
    uint64_t stacks = 0;
    uint64_t otherAnonKiB = 0;
    uint64_t filesKiB = 0;
    bool ok = false;

    static ResidentParts of(pid_t pid);
    std::string text() const;
};
