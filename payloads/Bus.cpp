#include "payloads/Bus.h"

#include <wx/thread.h>

#include <mutex>
#include <type_traits>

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

bool callAfter(std::function<void()> call)
{
    wxAppConsole* app = wxTheApp;
    if (!app)
    {
        wxFAIL_MSG("need an object to queue event for");
        return false;
    }
    if (wxThread::IsMain())
    {
        app->CallAfter(std::move(call));
        return true;
    }
    std::lock_guard<std::mutex> lock(loopGate);
    app->CallAfter(std::move(call));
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

// The library declares the value buffer first among wxAny's members, all of
// them private and none virtual: the class is standard-layout, and such an
// object shares its address with its first member.
static_assert(std::is_standard_layout<wxAny>::value, "wxAny's value buffer is no longer reachable");

const wxAnyValueBuffer& anyBuffer(const wxAny& any) { return *reinterpret_cast<const wxAnyValueBuffer*>(&any); }

const wxAny& payloadOf(const wxThreadEvent& event)
{
    const wxEventAnyPayloadMixin& mixin = event;
    return mixin.*PayloadAccess::member();
}

} // namespace bus
