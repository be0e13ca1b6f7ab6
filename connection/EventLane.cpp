#include "connection/EventLane.h"

#include "connection/EventScheduler.h"

EventLane::EventLane(EventScheduler& scheduler, std::function<bool()> chosen)
    : scheduler_(scheduler), chosen_(std::move(chosen))
{
}

EventLane::~EventLane()
{
    // Only a lane nobody turns to any more goes away: it holds nothing by
    // then, unless its scheduler went first.
    for (wxThreadEvent* event : events_)
        delete event;
}

bool EventLane::post(EventId id) { return queue(new wxThreadEvent(wxEVT_THREAD, toInt(id))); }

bool EventLane::postInt(EventId id, int value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetInt(value);
    return queue(event);
}

bool EventLane::postString(EventId id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    // wxThreadEvent::SetString makes a deep copy for the crossing.
    event->SetString(text);
    return queue(event);
}

bool EventLane::queue(wxThreadEvent* event) { return queue(event, chosen()); }

bool EventLane::queue(wxThreadEvent* event, bool chosen)
{
    lastChosen_.store(chosen);
    return scheduler_.queue(shared_from_this(), event, chosen, false);
}

bool EventLane::queueLast(wxThreadEvent* event)
{
    const bool now = chosen();
    lastChosen_.store(now);
    return scheduler_.queue(shared_from_this(), event, now, true);
}

bool EventLane::chosen() const { return chosen_ && chosen_(); }

EventRoom& EventLane::room() const { return scheduler_.room(chosen()); }
