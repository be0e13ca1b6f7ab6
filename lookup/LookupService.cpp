#include "lookup/LookupService.h"

#include "payloads/Bus.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : application_(application), name_(name), description_(description)
{
    bus::bind(EventId::LookupStateControl, &LookupService::handleLookupStateControl, this);
    controlBound_ = true;
}

LookupService::~LookupService()
{
    // shutdown() runs first in the program; a service deleted without it
    // still leaves no handler and no thread behind.
    if (controlBound_)
        LookupService::shutdown();
    if (lookupThread_.joinable())
    {
        stopRequested_.store(true);
        lookupThread_.join();
    }
}

void LookupService::shutdown()
{
    if (!controlBound_)
        return;
    bus::unbind(EventId::LookupStateControl, &LookupService::handleLookupStateControl, this);
    controlBound_ = false;
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    event.Skip();
    LookupStateControlEvent control;
    if (!bus::readPayload(event, control))
        return;
    if (!control.lookupName.empty() && control.lookupName != name_)
        return;
    switch (control.action)
    {
    case LookupControlAction::Start: start(); break;
    case LookupControlAction::Stop: stop(); break;
    case LookupControlAction::Restart: restart(); break;
    default: break;
    }
}

void LookupService::postLookupStateChange(Transport* transport, const wxString& serverSerial)
{
    LookupStateChangePayload found;
    found.transport = transport;
    found.lookupService = this;
    found.serverSerial = serverSerial.Clone();
    bus::postPayload(EventId::ServerFound, found);
}

void LookupService::startLookupThread(const std::function<void()>& routine)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_.load() != 1)
        return;
    if (lookupThread_.joinable())
        lookupThread_.join();
    stopRequested_.store(false);
    lookupThread_ = std::thread(routine);
    stopped_.store(0);
}

void LookupService::stopLookupThread()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_.load() != 0)
        return;
    stopRequested_.store(true);
    if (lookupThread_.joinable())
        lookupThread_.join();
    stopped_.store(1);
}
