#pragma once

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
class AskedDevices
{
public:
    // Told true when the first device of the server is asked for (a use
    // request, a password, a stop-using request sent) and false once no
    // request is open and no device granted any more: whether this client
    // uses or has asked to use a device of the server. Called in order,
    // under the list's lock. Set before the first request.
    void setWatcher(std::function<void(bool asked)> watcher) { watcher_ = std::move(watcher); }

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
        unsigned openStops = 0;
        bool granted = false;
        bool pendingTold = false;
    };

    // Drops an entry that holds nothing any more.
    void tidy(std::map<uint32_t, Device>::iterator it);
    // Tells the watcher when the list became empty or stopped being so.
    void tell(bool askedBefore);

    // The most releases sent on the client's own whose answers are kept
    // expected: a server can have the client give back grants as fast as it
    // sends them, and an answer beyond these only costs a warning line.
    static constexpr size_t kMaxGivenBack = 64;

    std::mutex mutex_;
    std::map<uint32_t, Device> devices_;
    std::deque<uint32_t> givenBack_; // oldest first
    std::function<void(bool)> watcher_;
};
