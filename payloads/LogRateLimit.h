#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// At most one log line a second of each kind that outside input (a server's
// messages, network datagrams) can cause as often as it likes: otherwise the
// log grows as fast as the sender sends. The first line written after others
// of its kind were left out says how many, with one appended note for every
// such line in the program. Each owner (a connection, a lookup, a peer) keeps
// its own; kinds are numbers the owner picks from a small set of its own.
// Safe to use from several threads.
class LogRateLimit
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    // Nothing when a line of `kind` is to be left out now; otherwise the text
    // to append to it: empty, or leftOutNote of the lines left out since the
    // last one of that kind.
    std::optional<std::string> due(uint64_t kind) { return due(kind, Clock::now()); }
    std::optional<std::string> due(uint64_t kind, Clock::time_point now);

    // Forgets the kinds from `first` to `last`, with what they left out.
    void forget(uint64_t first, uint64_t last);

    // " (N more like it left out)"; empty for none.
    static std::string leftOutNote(uint64_t leftOut);

private:
    struct Kind
    {
        Clock::time_point written;
        uint64_t leftOut = 0;
    };

    std::mutex mutex_;
    std::map<uint64_t, Kind> kinds_;
};
