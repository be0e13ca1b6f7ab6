/*
 * Decides the fate of each datagram on entry and keeps the survivors in a queue ordered by due
 * time. The caller passes in the current time, pushes arrivals, sleeps until nextDue() and then
 * pops until nothing more is due. No thread or timer runs here.
 */
#include "tests/support/Impairment.h"

namespace zvtest {

Impairment::Impairment(const ImpairmentSettings& settings) : settings_(settings), random_(settings.seed) {}

double Impairment::draw()
{
    // Dividing a 32-bit value by 2^32 gives [0, 1), so with the "<" tests a share of 0 never hits
    // and a share of 1 always does.
    return static_cast<double>(random_()) / 4294967296.0;
}

void Impairment::push(int lane, const uint8_t* data, size_t size, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.in;
    // Three draws per datagram whatever the outcome, so that one decision
    // does not shift the others.
    const bool lost = draw() < settings_.loss;
    const bool doubled = draw() < settings_.duplicate;
    const bool heldBack = draw() < settings_.reorder;
    if (lost)
    {
        ++counters_.dropped;
        return;
    }
    Clock::time_point due = now + settings_.delay;
    if (heldBack)
    {
        ++counters_.reordered;
        // With a 0.5 ms delay and 3 ms extra, this one is due at 3.5 ms; one pushed 1 ms later
        // without the extra is due at 1.5 ms and overtakes it.
        due += settings_.reorderDelay;
    }
    line_.push({due, order_++, lane, std::vector<uint8_t>(data, data + size)});
    if (doubled)
    {
        ++counters_.duplicated;
        line_.push({due, order_++, lane, std::vector<uint8_t>(data, data + size)});
    }
}

bool Impairment::pop(Clock::time_point now, int& lane, std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_.empty() || line_.top().due > now)
        return false;
    lane = line_.top().lane;
    // top() is const, hence the cast. Moving the bytes out leaves due and order intact, which are
    // all the heap compares when pop() follows.
    data = std::move(const_cast<Entry&>(line_.top()).data);
    line_.pop();
    ++counters_.out;
    return true;
}

std::optional<Impairment::Clock::time_point> Impairment::nextDue()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_.empty())
        return std::nullopt;
    return line_.top().due;
}

Impairment::Counters Impairment::counters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

} // namespace zvtest
