#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "payloads/EventId.h"

class EventRoom;
class EventScheduler;

// The way of one connection's events to the main thread: everything the
// connection and its protocol handler post (its reports of its state, the
// request for its protocol handler, its close requests, and the events of
// its server's messages) waits here, in the order posted, until the
// scheduler (EventScheduler) hands it to the bus in the connection's turn.
// The connection's last event, its Closed report, closes the lane: what is
// posted after it (a report of an older state, a close request that would
// reach a later connection with the same id) is dropped.
//
// Posting works from any thread and never waits; the bound on what a
// connection's server can put here is its EventCredit, whose posts also
// come this way.
class EventLane : public std::enable_shared_from_this<EventLane>
{
public:
    // `chosen` tells whether the user chose the connection's server; asked
    // from any thread, it must take no lock a poster may hold.
    EventLane(EventScheduler& scheduler, std::function<bool()> chosen);
    ~EventLane();
    EventLane(const EventLane&) = delete;
    EventLane& operator=(const EventLane&) = delete;

    // As bus::post, bus::postInt, bus::postString and bus::postPayload;
    // false when the event was dropped (the lane is closed, or there is no
    // application object).
    bool post(EventId id);
    bool postInt(EventId id, int value);
    bool postString(EventId id, const wxString& text);
    template <class T>
    bool postPayload(EventId id, const T& payload)
    {
        auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
        event->SetPayload(payload);
        return queue(event);
    }
    // Queues a ready-made event; the lane owns it from here on.
    bool queue(wxThreadEvent* event);
    // The same, for a poster that has just asked chosen().
    bool queue(wxThreadEvent* event, bool chosen);
    // Queues the connection's last event and closes the lane.
    bool queueLast(wxThreadEvent* event);

    // Whether the user chose the connection's server now, and the room its
    // server's events take in the meantime.
    bool chosen() const;
    EventRoom& room() const;

    EventScheduler& scheduler() const { return scheduler_; }

private:
    friend class EventScheduler;

    EventScheduler& scheduler_;
    const std::function<bool()> chosen_;

    // The lane's own lock: only the connection's posters and the main
    // thread, taking its events one by one, ever wait for it.
    std::mutex mutex_;
    std::deque<wxThreadEvent*> events_;
    bool closed_ = false;
    enum class Turn
    {
        None,   // nothing waits
        Placed, // waits for its turn among the scheduler's
        Busy,   // its event is being handled
    } turn_ = Turn::None;

    // What the last poster found chosen_ to say: the turn the lane takes
    // next (the main thread does not ask itself).
    std::atomic<bool> lastChosen_{false};
};
