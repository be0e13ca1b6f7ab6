#pragma once

// The application-wide event bus: every component posts wxThreadEvent
// objects (type wxEVT_THREAD, id = EventId) on the application object and
// binds member handlers there. Handlers run on the main thread, one queued
// event at a time; for one id the most recently bound handler runs first and
// a handler that calls Skip passes the event on to the older ones.
//
// An event carries at most one argument: a payload copy, the integer (a
// connection id), the string, or (ids 142/143) the event object.

#include <wx/app.h>
#include <wx/event.h>

#include <functional>

#include "payloads/EventId.h"

namespace bus {

// Queues a ready-made event on the application object. Without an
// application object the failed check "need an object to queue event for" is
// reported, the event is deleted and false is returned.
bool queue(wxThreadEvent* event);

// The main event loop is created on the main thread after other threads may
// already be queueing events, and the library hands it to them through a
// plain pointer. The main thread closes this gate before the loop is created
// and opens it once the loop exists; other threads queue only through the
// open gate, so everything the loop's creation wrote is seen by their first
// use of it. A queue call made meanwhile waits the few instructions the
// creation takes.
void closeLoopGate();
void openLoopGate();

// Queues a call of `call` on the main thread, behind the events queued so
// far (the library's CallAfter), through the same gate as queue(). False,
// reported as queue() reports it, without an application object.
bool callAfter(std::function<void()> call);

// Creates an event of the id with no argument and queues it.
bool post(EventId id);

// Creates an event carrying a copy of the payload and queues it. The caller's
// object may go away at once.
template <class T>
bool postPayload(EventId id, const T& payload)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetPayload(payload);
    return queue(event);
}

// Creates an event carrying a connection id in its integer and queues it.
bool postInt(EventId id, int value);

// Creates an event carrying one text in its string and queues it.
bool postString(EventId id, const wxString& text);

// The payload slot of an event (the library keeps it protected).
const wxAny& payloadOf(const wxThreadEvent& event);
// Where a wxAny holds its value (the library keeps it private).
const wxAnyValueBuffer& anyBuffer(const wxAny& any);

// True when the event carries a payload of exactly class T.
template <class T>
bool hasPayload(const wxThreadEvent& event)
{
    const wxAny& any = payloadOf(event);
    return !any.IsNull() && any.CheckType<T>();
}

// The payload held in the event's wxAny as the class T, without a copy:
// null when the event carries no payload or one of another class (nothing
// is reported; a handler that then ignores the event reports it itself).
// Valid while the event lives. For whoever must look at a payload before
// knowing whether it concerns them at all.
template <class T>
const T* viewPayload(const wxThreadEvent& event)
{
    if (!hasPayload<T>(event))
        return nullptr;
    return &wxAnyValueTypeImpl<T>::GetValue(anyBuffer(payloadOf(event)));
}

// As viewPayload, but a missing payload or one of another class is
// reported as readPayload reports it.
template <class T>
const T* readPayloadRef(const wxThreadEvent& event)
{
    const T* payload = viewPayload<T>(event);
    if (!payload)
        wxFAIL_MSG("Incorrect or non-convertible data type");
    return payload;
}

// Reads a private copy of the payload. When the event carries no payload or
// one of another class, the failed type check is reported and false is
// returned with `out` untouched; the handler then ignores the event.
template <class T>
bool readPayload(const wxThreadEvent& event, T& out)
{
    if (!hasPayload<T>(event))
    {
        wxFAIL_MSG("Incorrect or non-convertible data type");
        return false;
    }
    out = payloadOf(event).As<T>();
    return true;
}

// Binds a member handler for one id on the application object (main thread).
template <class Class, class Handler>
void bind(EventId id, void (Class::*method)(wxThreadEvent&), Handler* handler)
{
    wxTheApp->Bind(wxEVT_THREAD, method, handler, toInt(id));
}

// Unbinds what bind() bound; false when that binding was not there.
template <class Class, class Handler>
bool unbind(EventId id, void (Class::*method)(wxThreadEvent&), Handler* handler)
{
    if (!wxTheApp)
        return false;
    return wxTheApp->Unbind(wxEVT_THREAD, method, handler, toInt(id));
}

} // namespace bus
