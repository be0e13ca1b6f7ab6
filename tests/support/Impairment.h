#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace zvtest {

// How a path mistreats datagrams. Each decision is drawn from one random
// sequence with a fixed seed, in the order the datagrams arrive, so a run
// with the same traffic is repeated exactly.
struct ImpairmentSettings
{
    double loss = 0;      // share of datagrams dropped
    double duplicate = 0; // share sent twice (the copy right behind the original)
    double reorder = 0;   // share held back by reorderDelay, so that later ones overtake it
    std::chrono::microseconds delay{0};
    std::chrono::microseconds reorderDelay{2000};
    uint32_t seed = 1;
};

// The rough path the link tests cross: 5 % lost, 2 % repeated, 5 % held
// back 3 ms, everything delayed 0.5 ms.
inline ImpairmentSettings lossyPath(uint32_t seed)
{
    ImpairmentSettings settings;
    settings.loss = 0.05;
    settings.duplicate = 0.02;
    settings.reorder = 0.05;
    settings.delay = std::chrono::microseconds(500);
    settings.reorderDelay = std::chrono::microseconds(3000);
    settings.seed = seed;
    return settings;
}

// A delay line with those decisions, for any kind of datagram (UDP payloads,
// whole IP packets). Datagrams travel in lanes (directions); the line is
// shared, so one random sequence covers both directions. Thread-safe.
class Impairment
{
public:
    using Clock = std::chrono::steady_clock;

    struct Counters
    {
        uint64_t in = 0;
        uint64_t dropped = 0;
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
        uint64_t out = 0;
    };

    explicit Impairment(const ImpairmentSettings& settings);

    void push(int lane, const uint8_t* data, size_t size, Clock::time_point now);
    // The earliest datagram due by `now`, if any.
    bool pop(Clock::time_point now, int& lane, std::vector<uint8_t>& data);
    std::optional<Clock::time_point> nextDue();
    Counters counters();

private:
    struct Entry
    {
        Clock::time_point due;
        uint64_t order;
        int lane;
        std::vector<uint8_t> data;
        bool operator>(const Entry& other) const
        {
            return due != other.due ? due > other.due : order > other.order;
        }
    };

    double draw();

    const ImpairmentSettings settings_;
    std::mutex mutex_;
    std::mt19937 random_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> line_;
    uint64_t order_ = 0;
    Counters counters_;
};

} // namespace zvtest
