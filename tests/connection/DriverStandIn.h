/*
 * Records what is handed to it under one mutex, so a test can wait for a number of messages and
 * then read copies while other threads still add more.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "connection/DriverSink.h"
#include "connection/MsgHeader.h"
#include "tests/connection/MsgBytes.h"

namespace zvtest {

// A client driver for the connection tests: keeps the bytes of every
// message handed to it, and the stop-using notices.
class DriverStandIn : public DriverSink
{
public:
    struct Work
    {
        msgbytes::Bytes bytes;
        uint16_t connectionId = 0;
    };

    void queueDriverWork(MsgPtr msg, int32_t connectionId) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The id is cut to its low 16 bits: 65537 is kept as 1.
            work_.push_back({msgbytes::fromMsg(msg), static_cast<uint16_t>(connectionId)});
        }
        // Notified after the lock's scope ends, so a woken waiter need not block on the mutex.
        changed_.notify_all();
    }

    void notifyStopUsing(uint32_t address, uint16_t connectionId) override
    {
        // Wakes nobody: waitForWork counts messages only.
        std::lock_guard<std::mutex> lock(mutex_);
        stopUsing_.push_back({address, connectionId});
    }

    std::vector<Work> work() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return work_;
    }

    std::vector<std::pair<uint32_t, uint16_t>> stopUsingNotices() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopUsing_;
    }

    bool waitForWork(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Nothing removes work, so count is a running total: after two messages, wait for 3 to see
        // one more. False means the timeout passed first.
        return changed_.wait_for(lock, timeout, [&] { return work_.size() >= count; });
    }

    DriverLookup lookup()
    {
        // Holds a bare pointer, so this object must outlive the returned lookup.
        return [this]() -> DriverSink* { return this; };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Work> work_;
    std::vector<std::pair<uint32_t, uint16_t>> stopUsing_;
};

} // namespace zvtest
