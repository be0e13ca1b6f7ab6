#pragma once

#include <chrono>

#include "payloads/UniqueFd.h"

// Milliseconds left until `deadline`, 0 once it has passed (for poll).
int remainingMs(std::chrono::steady_clock::time_point deadline);

// The stop signal the IPC channels' threads wait on besides their own
// descriptors: one eventfd that a stop makes readable for good.
class ChannelWake
{
public:
    // False (with errno set) when the eventfd cannot be made.
    bool open();
    void close() { fd_.reset(); }
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Wakes every waiter, now and later.
    void signal();

    // Waits until `fd` is ready for `events` or the wake fires; `timeoutMs`
    // -1 waits without limit; `wakeable` false ignores the wake. >0 ready,
    // 0 time-out, <0 woken or failed.
    int waitFor(int fd, short events, int timeoutMs, bool wakeable = true) const;

private:
    UniqueFd fd_;
};
