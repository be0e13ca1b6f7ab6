#pragma once

#include <atomic>
#include <cstdint>

#include "payloads/ConnectionStatus.h"

// The part of a connection's state that its transport reads and writes from
// the connection's threads: the id for log texts, the state (peer names are
// given only while the connection is started), the stop request of the
// receive side, the ended flags of the two stream threads (a stream that
// ends while the other side is already down is not logged) and the error
// flag (set when a message is too big to send), and when the transport last
// wrote part of a frame (a long frame to a slow reader keeps moving). The
// connection owns one and hands it to its transport with
// Transport::setConnection.
struct ConnectionFlags
{
    std::atomic<uint16_t> connectionId{0};
    std::atomic<int> state{ConnectionStatus::New};
    std::atomic<bool> rxStopRequested{false};
    std::atomic<bool> rxEnded{false};
    std::atomic<bool> txEnded{false};
    std::atomic<bool> error{false};
    std::atomic<int64_t> txProgressNanos{0}; // steady clock
};
