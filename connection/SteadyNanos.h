#pragma once

#include <chrono>
#include <cstdint>

// The steady clock in nanoseconds: what the bounds and rooms keep as a time
// in an atomic.
inline int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
