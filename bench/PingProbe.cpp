/*
 * Measures ping delays by matching two lists of times by position: entry i of answered_ is taken
 * as the answer to entry i of sent_. The thread begun by start() sends a ping every interval,
 * sendTimed() adds one behind a large frame, and ackArrived() notes each answer. mutex_ guards the
 * lists, and figures() turns them into delays and percentiles.
 */
#include "bench/PingProbe.h"

#include <algorithm>
#include <cmath>

#include "tests/testserver/HubMessages.h"

namespace {

using namespace std::chrono_literals;

double seconds(PingProbe::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest rank.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With 10 values a share of 0.50 gives rank 5, index 4, and 0.99 gives rank 10, index 9. The
    // clamp below keeps the rank between 1 and the count.
    const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

} // namespace

void PingProbe::start(std::shared_ptr<zvts::Session> session)
{
    session_ = std::move(session);
    thread_ = std::thread([this] { run(); });
}

void PingProbe::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void PingProbe::ackArrived()
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back(now);
}

void PingProbe::sendPingLocked()
{
    // The caller holds mutex_ over both steps, so positions in sent_ follow the order of sending
    // even when run() and sendTimed() compete.
    sent_.push_back(Clock::now());
    session_->send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
}

void PingProbe::sendTimed(std::vector<uint8_t> frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timedSent_.push_back(Clock::now());
    session_->sendRaw(std::move(frame));
    // The index the next ping gets in sent_. With 3 pings sent so far it is 3, and the frame
    // counts as answered once answered_ holds at least 4 entries. The lock keeps a ping of run()
    // from slipping in between.
    timedPings_.push_back(sent_.size());
    sendPingLocked();
}

bool PingProbe::waitTimedIn(Clock::time_point deadline) const
{
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!timedPings_.empty() && timedPings_.back() < answered_.size())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

void PingProbe::run()
{
    Clock::time_point next = Clock::now();
    while (!stop_.load())
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sendPingLocked();
        }
        next += interval_;
        // A late wake-up sends the next ping at once, not a burst.
        next = std::max(next, Clock::now());
        // Sleeps at most 20 ms at a time, so stop() does not have to wait out a long interval.
        while (!stop_.load() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 20ms));
    }
}

bool PingProbe::waitAllAnswered(std::chrono::milliseconds timeout) const
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (answered_.size() >= sent_.size())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

PingProbe::Figures PingProbe::figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    Figures f;
    f.sent = sent_.size();
    // Capped so that surplus answers never lead to an index beyond sent_.
    f.answered = std::min(answered_.size(), sent_.size());
    std::vector<Clock::time_point> timedEnd;
    for (size_t k = 0; k < timedPings_.size(); ++k)
    {
        Figures::Timed timed;
        timed.in = timedPings_[k] < f.answered;
        // A frame still unanswered gets the latest possible end, so each ping sent after it counts
        // as behind it.
        timedEnd.push_back(timed.in ? answered_[timedPings_[k]] : Clock::time_point::max());
        timed.seconds = seconds((timed.in ? answered_[timedPings_[k]] : now) - timedSent_[k]);
        f.timed.push_back(timed);
    }
    f.timedSent = !f.timed.empty();
    if (f.timedSent)
    {
        f.timedIn = f.timed.front().in;
        f.timedSeconds = f.timed.front().seconds;
    }
    std::vector<double> all, apart;
    for (size_t i = 0; i < f.answered; ++i)
    {
        const double delay = seconds(answered_[i] - sent_[i]);
        all.push_back(delay);
        // For a frame queued at 2 s and answered at 5 s, a ping sent at 4 s is behind it and one
        // sent at 6 s is apart.
        bool behind = false;
        for (size_t k = 0; k < timedSent_.size(); ++k)
            behind = behind || (sent_[i] >= timedSent_[k] && sent_[i] <= timedEnd[k]);
        if (!behind)
            apart.push_back(delay);
    }
    // Answers are matched in order, so the first ping without one is also the oldest: with 10 sent
    // and 7 answered, index 7.
    if (f.answered < f.sent)
        f.oldestUnanswered = seconds(now - sent_[f.answered]);
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.worst = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    f.apartAnswered = apart.size();
    f.apartP50 = percentile(apart, 0.50);
    f.apartP99 = percentile(apart, 0.99);
    f.apartWorst = apart.empty() ? 0 : *std::max_element(apart.begin(), apart.end());
    return f;
}
