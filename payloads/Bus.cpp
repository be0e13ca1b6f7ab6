#include "payloads/Bus.h"

#include <wx/thread.h>

#include <mutex>

namespace {

// Reaches the protected payload member of the library's event mixin.
struct PayloadAccess : wxEventAnyPayloadMixin
{
    static wxAny wxEventAnyPayloadMixin::*member() { return &PayloadAccess::m_payload; }
};

// Held by the main thread while the library creates the main event loop.
std::mutex loopGate;

} // namespace

namespace bus {

bool queue(wxThreadEvent* event)
{
    wxAppConsole* app = wxTheApp;
    if (!app)
    {
        wxFAIL_MSG("need an object to queue event for");
        delete event;
        return false;
    }
    if (wxThread::IsMain())
    {
        wxQueueEvent(app, event);
        return true;
    }
    std::lock_guard<std::mutex> lock(loopGate);
    wxQueueEvent(app, event);
    return true;
}

void closeLoopGate()
{
    loopGate.lock();
}

void openLoopGate()
{
    loopGate.unlock();
}

bool post(EventId id)
{
    return queue(new wxThreadEvent(wxEVT_THREAD, toInt(id)));
}

bool postInt(EventId id, int value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetInt(value);
    return queue(event);
}

bool postString(EventId id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    // wxThreadEvent::SetString makes a deep copy for the crossing.
    event->SetString(text);
    return queue(event);
}

const wxAny& payloadOf(const wxThreadEvent& event)
{
    const wxEventAnyPayloadMixin& mixin = event;
    return mixin.*PayloadAccess::member();
}

} // namespace bus
