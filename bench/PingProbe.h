#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/testserver/Session.h"

// The well-behaved server's view in zvflood: a ServerPing on its session
// every interval, each timed from the moment it is queued to the arrival
// of the client's ServerPingAck (the client answers them in order, after
// every message it read before), and large messages, each followed at once
// by a ServerPing, whose answer tells that the client has read the message
// and passed it on.
//
// ackArrived() is the server's ServerPingAck handler; install it before
// the client connects.
class PingProbe
{
public:
    using Clock = std::chrono::steady_clock;

    explicit PingProbe(std::chrono::milliseconds interval) : interval_(interval) {}
    ~PingProbe() { stop(); }
    PingProbe(const PingProbe&) = delete;
    PingProbe& operator=(const PingProbe&) = delete;

    void start(std::shared_ptr<zvts::Session> session);
    // No more pings from now on.
    void stop();
    void ackArrived();

    // Queues the frame, then a ServerPing that times it.
    void sendTimed(std::vector<uint8_t> frame);
    // Waits until the answer to the latest timed frame's ping came, or the
    // deadline.
    bool waitTimedIn(std::chrono::steady_clock::time_point deadline) const;

    // Waits until every ping sent has its answer, or the deadline.
    bool waitAllAnswered(std::chrono::milliseconds timeout) const;

    struct Figures
    {
        size_t sent = 0;
        size_t answered = 0;
        double p50 = 0, p99 = 0, worst = 0; // seconds, of the answered
        double oldestUnanswered = 0;        // seconds it has waited so far
        // The same for the pings not queued behind a large message (sent
        // before it, or after its answer came).
        size_t apartAnswered = 0;
        double apartP50 = 0, apartP99 = 0, apartWorst = 0;
        // The first large message, and each of them in the order sent.
        bool timedSent = false;
        bool timedIn = false;
        double timedSeconds = 0; // until its answer, or so far
        struct Timed
        {
            bool in = false;
            double seconds = 0;
        };
        std::vector<Timed> timed;
    };
    Figures figures() const;

private:
    void run();
    void sendPingLocked();

    const std::chrono::milliseconds interval_;
    std::shared_ptr<zvts::Session> session_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> sent_;
    std::vector<Clock::time_point> answered_;
    // The pings right after the large messages, and when each message was
    // queued.
    std::vector<size_t> timedPings_;
    std::vector<Clock::time_point> timedSent_;
};
