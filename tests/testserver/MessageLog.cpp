/*
 * Keeps two append-only lists, messages and events, that server threads fill while tests read or
 * wait on them. One mutex guards both lists and one condition variable announces changes to
 * either, so each wait rechecks its own condition on waking. Reads return copies.
 */
#include "tests/testserver/MessageLog.h"

namespace zvts {

void MessageLog::addMessage(uint64_t session, const Message& message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(Entry{session, message});
    }
    // Waiters may be waiting for different things, so all are woken. Notifying after the lock is
    // released lets them take it at once.
    changed_.notify_all();
}

void MessageLog::addEvent(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(line);
    }
    changed_.notify_all();
}

std::vector<MessageLog::Entry> MessageLog::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> MessageLog::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t MessageLog::messageCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

bool MessageLog::hasEvent(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : events_)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// The condition is tested before any waiting, so messages already logged count. It must not call
// back into the log, because the mutex is held and not recursive. On time-out the result is the
// condition's final value.
bool MessageLog::waitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                         std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(messages_); });
}

// Counts all messages since the log was created, not those arriving after the call.
bool MessageLog::waitForCount(size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor([count](const std::vector<Entry>& all) { return all.size() >= count; }, timeout);
}

bool MessageLog::waitForType(uint8_t type, std::chrono::milliseconds timeout) const
{
    return waitFor(
        [type](const std::vector<Entry>& all) {
            for (const Entry& entry : all)
                if (entry.message.type == type)
                    return true;
            return false;
        },
        timeout);
}

// Waits by itself because waitFor() shows its condition only the messages.
bool MessageLog::waitForEvent(const std::string& fragment, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const std::string& line : events_)
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    });
}

} // namespace zvts
