#pragma once

// A DelayTimer whose time the test moves: advance() runs, on the test's
// thread, every action whose delay has passed, in due order.

#include <chrono>
#include <functional>
#include <map>

#include "app/DelayTimer.h"

namespace zvtest {

class ManualTimer : public DelayTimer
{
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> action) override
    {
        due_.emplace(now_ + delay, std::move(action));
    }
    void cancelAll() override
    {
        due_.clear();
        ++cancels;
    }
    void advance(std::chrono::milliseconds step)
    {
        now_ += step;
        while (!due_.empty() && due_.begin()->first <= now_)
        {
            auto action = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            action();
        }
    }
    size_t pending() const { return due_.size(); }
    int cancels = 0;

private:
    std::chrono::milliseconds now_{0};
    std::multimap<std::chrono::milliseconds, std::function<void()>> due_;
};

} // namespace zvtest
