#pragma once

#include <wx/event.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "payloads/Bus.h"

// The bus events that one connection's server messages have put on the
// main thread's queue and that the main thread is not done with yet. Every
// command of the user (control requests, use requests, the answers of the
// user's own servers) waits in that same queue behind them, and a server
// can send reports far faster than the main thread handles them. Past the
// bound the poster (the protocol handler's worker) waits before it queues
// another, so its own queue fills and the connection's receive credit
// holds the server back: nothing is dropped and the order stays.
//
// Each event carries its share, given back when the main thread is done
// with it (the event is deleted: handled, or discarded at the end).
// Threads: post() on one thread (it may wait); the shares come back on the
// main thread; cancel() on any.
class EventCredit : public std::enable_shared_from_this<EventCredit>
{
public:
    // A few hundred microseconds of the main thread's work: enough to keep
    // it busy, little for a command to wait behind.
    static constexpr size_t kDefaultBound = 64;

    static std::shared_ptr<EventCredit> create(size_t bound = kDefaultBound);

    EventCredit(const EventCredit&) = delete;
    EventCredit& operator=(const EventCredit&) = delete;

    // Queues an event of the id carrying a copy of the payload (or a text,
    // as bus::postString does), first waiting while the bound's worth of
    // this connection's events wait on the main thread.
    template <class T>
    bool post(EventId id, const T& payload)
    {
        Event* event = take(id);
        event->SetPayload(payload);
        return bus::queue(event);
    }
    bool postString(EventId id, const wxString& text);

    // From now on post() does not wait: the connection is closing, and
    // whoever stops the poster may be the main thread itself.
    void cancel();

    // Events posted that the main thread is not done with.
    size_t outstanding() const;
    // How often post() had to wait.
    uint64_t waits() const;

private:
    class Event : public wxThreadEvent
    {
    public:
        Event(EventId id, std::shared_ptr<EventCredit> credit);
        ~Event() override;

    private:
        std::shared_ptr<EventCredit> credit_;
    };

    explicit EventCredit(size_t bound) : bound_(bound) {}

    Event* take(EventId id);
    void give();

    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    size_t outstanding_ = 0;
    bool posterWaits_ = false;
    bool cancelled_ = false;
    uint64_t waits_ = 0;
};
