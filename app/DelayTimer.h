#pragma once

#include <chrono>
#include <functional>

// Runs actions after a delay, off the caller's thread. The owner's
// cancelAll (and the destructor of an implementation) drops every action not
// yet run and returns only when none is running, so an action never
// outlives the object that scheduled it.
class DelayTimer
{
public:
    virtual ~DelayTimer() = default;
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual void cancelAll() = 0;
};
