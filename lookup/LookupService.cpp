/*
 * Ties a service to the bus and runs the start, stop and restart discipline for derived services
 * that own a worker thread. One handler receives control events and calls the derived service's
 * virtual methods. The protected thread helpers work under stateMutex_ and keep stopped_ at 0
 * while a run counts as live. A run ends by stop flag, derived hook, wake descriptor and join, in
 * that order.
 */
#include "lookup/LookupService.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "payloads/Bus.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : application_(application), name_(name), description_(description)
{
    // Non-blocking, because requestStopAndJoin also reads it: a blocking read would hang whenever
    // the count is already zero.
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bus::bind(EventId::LookupStateControl, &LookupService::handleLookupStateControl, this);
    controlBound_ = true;
}

LookupService::~LookupService()
{
    // shutdown() runs first in the program; a service deleted without it
    // still leaves no handler and no thread behind.
    if (controlBound_)
        LookupService::shutdown();
    // Services with a worker stop it in their own destructor (the routine
    // uses their members); this is the last guard.
    if (lookupThread_.joinable())
        requestStopAndJoin();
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
    // Skipped ahead of the early returns, so that the other services bound to this event get their
    // turn.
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
    found.origin = serverOrigin();
    bus::postPayload(EventId::ServerFound, found);
}

void LookupService::requestStopAndJoin()
{
    // The flag goes up before the write, so a worker woken by the descriptor already finds the
    // request.
    stopRequested_.store(true);
    if (wakeFd_)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    }
    if (lookupThread_.joinable())
        lookupThread_.join();
    // The next run starts with a quiet wake descriptor.
    if (wakeFd_)
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_.get(), &count, sizeof count);
    }
}

bool LookupService::startLookupThread(const std::function<void()>& routine)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_.load() != 1)
        return false;
    if (lookupThread_.joinable())
        lookupThread_.join();
    // A flag left from the last stop would tell the new routine to end at once. stopped_ becomes 0
    // only after the thread exists, so the service still counts as stopped if creating it throws.
    stopRequested_.store(false);
    lookupThread_ = std::thread(routine);
    stopped_.store(0);
    return true;
}

bool LookupService::stopLookupThread()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_.load() != 0)
        return false;
    stopRequested_.store(true);
    onStopRequested();
    requestStopAndJoin();
    stopped_.store(1);
    return true;
}

bool LookupService::restartLookupThread(const std::function<void()>& routine)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_.load() != 0)
        return false;
    stopRequested_.store(true);
    onStopRequested();
    requestStopAndJoin();
    // Lowered only after the join: sooner, the old worker could miss the request and the join
    // might not return. stopped_ stays 0 throughout.
    stopRequested_.store(false);
    lookupThread_ = std::thread(routine);
    return true;
}
