#pragma once

// What tests read of a process from /proc, and whether this build runs
// under a sanitizer (whose quarantine keeps freed memory resident, so that
// resident sizes mean little there).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zvtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// A "Vm...:" line of /proc/<pid>/status, in KiB (0 when missing).
uint64_t statusKib(pid_t pid, const std::string& key);

// The CPU time the process has used so far, user and system, in seconds
// (0 when it cannot be read).
double cpuSeconds(pid_t pid);

} // namespace zvtest
