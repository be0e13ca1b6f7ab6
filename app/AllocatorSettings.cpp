#include "app/AllocatorSettings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace allocator {

bool giveFreedMemoryBack()
{
#if defined(__GLIBC__)
    // Setting either threshold also ends the allocator's own raising of
    // them after each large free.
    bool applied = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAbove)) == 1;
    applied = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFree)) == 1 && applied;
    applied = mallopt(M_ARENA_MAX, kPools) == 1 && applied;
    return applied;
#else
    return false;
#endif
}

} // namespace allocator
