#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

// What this client has asked one server for, so that a bind or unbind
// answer is acted on only when it answers a request of ours. A server can
// send a bind answer for any device at any time; one that answers nothing
// we asked must not attach a device, run a hook, send a saved password or
// change a rule.
//
// Per device address it keeps:
// - the use requests sent (a use request, a device password: the server
//   answers both with a bind answer) whose final answer has not come. A
//   "pending" answer keeps a request open; a stop-using request closes
//   every one;
// - whether the server said its open requests are pending: that is told
//   once, however often the server says it, until the next request;
// - whether the server granted the device on a request of ours and has not
//   released it since;
// - the stop-using requests sent and not answered yet.
//
// The requests are counted one by one: two uses sent before the first
// answer get two answers, both ours. Kept by the connection's protocol
// handler, which sends the requests (main thread) and reads the answers (its
// worker thread); a request is noted before it is queued, so its answer
// always finds it. Forgotten with the connection.
//
// It also tells what the client's own requests make of the server (the
// watcher): whether a device of it is in use by this client (granted on a
// request of ours, not released since), and until when a use request of
// ours waits for its answer within the time we wait for one. That time
// counts from the oldest use request still open, of any device: one that
// went unanswered for that long keeps later ones from counting (a server
// that answers nothing cannot have the client ask again and again, by
// reporting its device anew, to stay waited for), and a stop-using request
// counts for nothing.
class AskedDevices
{
public:
    // How long a use request counts as waited for: as long as the user's
    // USE command waits for its answer.
    static constexpr std::chrono::seconds kUseAnswerWait{3};

    // What the client's requests make of the server.
    struct Standing
    {
        bool used = false;      // a device of it is granted to us
        int64_t askedUntil = 0; // steady-clock ns; 0: no use request open
        bool operator==(const Standing& other) const { return used == other.used && askedUntil == other.askedUntil; }
    };
    // Told whenever the standing changes (not when its time runs out, which
    // the reader sees by the clock). Called in order, under the list's
    // lock. Set before the first request.
    void setWatcher(std::function<void(const Standing& standing)> watcher) { watcher_ = std::move(watcher); }

    // A use request or a device password is about to be sent.
    void useSent(uint32_t address);
    // A stop-using request of ours is about to be sent: the device's open
    // use requests end here.
    void stopSent(uint32_t address);
    // The device is given back to its server without our user's asking (a
    // grant we cannot take, or one nobody asked for): the open requests end,
    // and the server's answer to the release is expected but concerns no one.
    void givenBack(uint32_t address);

    // A bind answer with the server's status arrived: whether it answers an
    // open use request, and if so how. A final answer (any status but the
    // pending one) closes that request, and a grant marks the device
    // granted. A pending answer is news only the first time after a
    // request was sent.
    enum class Bind
    {
        Unasked,
        Pending,
        PendingAgain,
        Final,
    };
    Bind bindAnswered(uint32_t address, int32_t status);
    // An unbind answer arrived: whether it answers a stop-using request of
    // ours or releases a device granted to us (the device is then no longer
    // granted), answers a release the client sent on its own, or neither.
    enum class Unbind
    {
        Ours,
        GivenBack,
        Unasked,
    };
    Unbind unbindAnswered(uint32_t address);
    // Whether the server granted the device on a request of ours and has
    // not released it since.
    bool granted(uint32_t address);

    // The server's status of a bind answer that leaves the request open.
    static constexpr int32_t kPendingStatus = -6;
    // The status of a grant.
    static constexpr int32_t kGrantedStatus = 1;

private:
    struct Device
    {
        unsigned openUses = 0;
        int64_t openSince = 0; // when the oldest open use was sent
        unsigned openStops = 0;
        bool granted = false;
        bool pendingTold = false;
    };

    // Drops an entry that holds nothing any more.
    void tidy(std::map<uint32_t, Device>::iterator it);
    // Tells the watcher when the standing changed.
    void tell();

    // The most releases sent on the client's own whose answers are kept
    // expected: a server can have the client give back grants as fast as it
    // sends them, and an answer beyond these only costs a warning line.
    static constexpr size_t kMaxGivenBack = 64;

    std::mutex mutex_;
    std::map<uint32_t, Device> devices_;
    std::deque<uint32_t> givenBack_; // oldest first
    std::function<void(const Standing&)> watcher_;
    Standing told_;
};
