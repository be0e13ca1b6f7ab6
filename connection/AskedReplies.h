#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "connection/MsgType.h"

// The requests this client sent to one server that the server answers with
// one reply each (its list of reverse clients, a server admin reply, a
// remote exec response, a text, an address time, its gadgets, a port power
// result), so that such a reply is taken only as the answer to one of them.
// A server can send these replies at any time and as large as it likes; one
// nobody asked for is dropped where it is read, before any of it is copied
// or reaches the main thread.
//
// Each request sent opens one answer of its reply's type (and device, for
// the replies that name one); a reply takes the oldest open answer, and an
// answer not taken within kWindow is given up. Kept by the connection's
// protocol handler, which sends the requests (main thread) and reads the
// replies (its worker thread); a request is noted before it is queued, so
// its reply always finds it. Forgotten with the connection.
class AskedReplies
{
public:
    using Clock = std::chrono::steady_clock;

    // How long after its request a reply is still taken: the control
    // interface waits 3 s for a list of reverse clients; a busy server or
    // client may take longer, and a late answer costs no more than a timely
    // one.
    static constexpr Clock::duration kWindow = std::chrono::seconds(30);
    // The most answers kept open for one reply type and device (the oldest
    // gives way), and the most reply types and devices with open answers
    // (expired ones go first, then the lowest type and device). Requests
    // come from this client's own components, not from the server.
    static constexpr size_t kMaxOpen = 64;
    static constexpr size_t kMaxKeys = 256;

    // The reply a request is answered with; none for requests that get no
    // reply of their own (or whose answer is a bind or unbind answer).
    static std::optional<MsgType> replyTo(MsgType request);
    // Whether the reply names the device of its request in its header.
    static bool namesDevice(MsgType reply);

    // A request is about to be sent (its type and header address).
    void sent(MsgType request, uint32_t address, Clock::time_point now = Clock::now());
    // A reply arrived: true when it answers an open request, which it closes.
    bool answered(MsgType reply, uint32_t address, Clock::time_point now = Clock::now());

private:
    using Key = std::pair<uint8_t, uint32_t>;

    // Drops the answers of `open` older than the window.
    static void expire(std::deque<Clock::time_point>& open, Clock::time_point now);

    std::mutex mutex_;
    std::map<Key, std::deque<Clock::time_point>> open_; // send times, oldest first
};
