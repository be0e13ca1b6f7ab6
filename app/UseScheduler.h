#pragma once

#include <cstdint>

// Posts a use request (UseDevice) for one device after a delay in seconds;
// a delay of 0 or less posts it as soon as possible. The posting happens off
// the caller's thread, so callers may hold the records lock.
class UseScheduler
{
public:
    virtual ~UseScheduler() = default;
    virtual void scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds) = 0;
};
