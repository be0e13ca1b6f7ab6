#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/Impairment.h"

namespace zvtest {

// A UDP relay on 127.0.0.1 between two endpoints A and B that impairs what it
// carries (loss, reordering, duplication, delay; see Impairment). A sends to
// facingA() and B receives it from facingB(); B sends to facingB() and A
// receives it from facingA(). Datagrams from other sources are dropped.
class LossyUdpRelay
{
public:
    explicit LossyUdpRelay(const ImpairmentSettings& settings);
    // The same on a bound UDP socket of the caller's as the side facing A
    // (the relay owns it from here on): A keeps talking to the address it
    // already knows, and what it sends there now crosses the relay.
    LossyUdpRelay(const ImpairmentSettings& settings, int socketFacingA);
    ~LossyUdpRelay();
    LossyUdpRelay(const LossyUdpRelay&) = delete;
    LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

    // From now on drops (or carries again) every datagram A sends: a path
    // on which A's packets are lost while B's still arrive.
    void dropFromA(bool drop) { dropFromA_.store(drop); }

    sockaddr_in facingA() const { return facingA_; }
    sockaddr_in facingB() const { return facingB_; }

    // Starts relaying between the two endpoints.
    void start(const sockaddr_in& a, const sockaddr_in& b);
    // Datagrams for which `drop` returns true are lost before the
    // impairment sees them (lane 0 from A to B, lane 1 from B to A); an
    // empty function drops none. Any thread.
    using Filter = std::function<bool(int lane, const uint8_t* data, size_t size)>;
    void setFilter(Filter drop);
    Impairment::Counters counters() { return impairment_.counters(); }

private:
    void threadRoutine();

    Impairment impairment_;
    std::mutex filterMutex_;
    Filter filter_;
    int socketA_ = -1; // faces A
    int socketB_ = -1; // faces B
    int wake_ = -1;    // eventfd that ends the thread
    sockaddr_in facingA_{};
    sockaddr_in facingB_{};
    sockaddr_in a_{};
    sockaddr_in b_{};
    std::thread thread_;
    std::atomic<bool> dropFromA_{false};
};

} // namespace zvtest
