#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/testserver/WireCodec.h"

namespace zvts {

// Everything a test server saw, in order: each message received (with the
// session it came on) and each notable event as a text line ("session 2
// opened", "session 2 frame error: ..."). Thread-safe; the wait helpers
// block until a condition holds or the deadline passes.
class MessageLog
{
public:
    struct Entry
    {
        uint64_t session = 0;
        Message message;
    };

    void addMessage(uint64_t session, const Message& message);
    void addEvent(const std::string& line);

    std::vector<Entry> messages() const;
    std::vector<std::string> events() const;
    size_t messageCount() const;
    bool hasEvent(const std::string& fragment) const;

    // Waits until `condition` (called under the log's lock with the
    // messages so far) holds.
    bool waitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForType(uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForEvent(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> messages_;
    std::vector<std::string> events_;
};

} // namespace zvts
