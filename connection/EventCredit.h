#pragma once

#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "payloads/Bus.h"

class AvailableGadgetsPayload;
class DeviceEvent;
class EventLane;
class EventRoom;
class ListReverseClientsAckPayload;
class MessageBoxEvent;
class RemoteExecResponse;
class ServerConfigChangedEvent;
class StartServerAdminPayload;

// An event's share of a connection's byte bound: what its payload holds,
// the object and the texts and buffers it owns.
size_t eventShare(const wxString& text);
size_t eventShare(const AvailableGadgetsPayload& gadgets);
size_t eventShare(const DeviceEvent& device);
size_t eventShare(const ListReverseClientsAckPayload& list);
size_t eventShare(const MessageBoxEvent& box);
size_t eventShare(const RemoteExecResponse& response);
size_t eventShare(const ServerConfigChangedEvent& update);
size_t eventShare(const StartServerAdminPayload& reply);
// A payload that owns nothing beyond itself.
template <class T>
size_t eventShare(const T&)
{
    return sizeof(T);
}

// The bus events that one connection's server messages have put before the
// main thread and that the main thread is not done with yet. A server can
// send reports far faster than the main thread handles them. Past the bound
// the poster (the protocol handler's worker) waits before it queues
// another, so its own queue fills and the connection's receive credit
// holds the server back: nothing is dropped and the order stays.
//
// With a lane (EventLane), the events go the connection's way to the main
// thread, and each also takes room in the scheduler's room of its kind
// (EventRoom: the servers the user chose, or strangers), bounded across
// every connection of that kind; the poster waits for that room too, in
// turn with the other connections' posters.
//
// The bound is one of number and one of bytes: what the waiting events'
// payloads hold (eventShare) may not pass kDefaultByteBound, so that
// however large a server makes each event, one connection's waiting events
// hold at most that (or one event alone, when it is larger). Each event
// carries its share, given back when the main thread is done with it (the
// event is deleted: handled, or discarded at the end).
// Threads: post() on one thread (it may wait); the shares come back on the
// main thread; cancel() on any.
class EventCredit : public std::enable_shared_from_this<EventCredit>
{
public:
    // A few hundred microseconds of the main thread's work: enough to keep
    // it busy, little for a command to wait behind.
    static constexpr size_t kDefaultBound = 64;
    // Far more than 64 device reports take (each a few KiB), and room for
    // a few of the largest texts and replies a server can have posted
    // (ServerMessageCodec's limits: a reply text of 64 KiB is 256 KiB as
    // the program holds it).
    static constexpr size_t kDefaultByteBound = 1024 * 1024;

    // Without a lane, the events go straight to the application's queue.
    static std::shared_ptr<EventCredit> create(size_t bound = kDefaultBound, size_t byteBound = kDefaultByteBound,
                                               std::shared_ptr<EventLane> lane = nullptr);

    EventCredit(const EventCredit&) = delete;
    EventCredit& operator=(const EventCredit&) = delete;

    // Queues an event of the id carrying a copy of the payload (or a text,
    // as bus::postString does), first waiting while the bound's worth of
    // this connection's events wait on the main thread, in number or in
    // bytes with this one's share.
    template <class T>
    bool post(EventId id, const T& payload)
    {
        Event* event = take(id, eventShare(payload));
        event->SetPayload(payload);
        return deliver(event);
    }
    bool postString(EventId id, const wxString& text);

    // From now on post() does not wait: the connection is closing, and
    // whoever stops the poster may be the main thread itself.
    void cancel();

    // Events posted that the main thread is not done with, and their shares.
    size_t outstanding() const;
    size_t outstandingBytes() const;
    // How often post() had to wait.
    uint64_t waits() const;

private:
    class Event : public wxThreadEvent
    {
    public:
        Event(EventId id, std::shared_ptr<EventCredit> credit, size_t share, EventRoom* room);
        ~Event() override;
        EventRoom* room() const { return room_; }

    private:
        std::shared_ptr<EventCredit> credit_;
        size_t share_;
        EventRoom* room_; // the room it took, if any
    };

    EventCredit(size_t bound, size_t byteBound, std::shared_ptr<EventLane> lane)
        : bound_(bound), byteBound_(byteBound), lane_(std::move(lane))
    {
    }

    Event* take(EventId id, size_t share);
    bool deliver(Event* event);
    void give(size_t share);
    // Whether an event of that share may be posted now (the lock held).
    bool fits(size_t share) const;

    const size_t bound_;
    const size_t byteBound_;
    const std::shared_ptr<EventLane> lane_;
    // cancelled_, for a wait in a room.
    std::atomic<bool> cancelledNow_{false};
    mutable std::mutex mutex_;
    std::condition_variable room_;
    size_t outstanding_ = 0;
    size_t outstandingBytes_ = 0;
    bool posterWaits_ = false;
    size_t waitingShare_ = 0;
    bool cancelled_ = false;
    uint64_t waits_ = 0;
};
