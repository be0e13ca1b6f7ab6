// The application's bus handlers of the user's commands: the lookup
// switches, debug mode, custom commands, device commands, the port power
// cycle and the echo request. Each reads its argument and hands it to the
// part of CommandServices that does the work.
#include "app/AppHandlerBinding.h"
#include "app/LocalApplication.h"

#include "connection/ConnectionManager.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"

namespace {

// In the order of the application's binding table.
const AppHandlerBinding kBindings[] = {
    {EventId::ToggleAutoFind, &LocalApplication::handleToggleAutoFind},
    {EventId::ToggleReverseLookup, &LocalApplication::handleToggleReverseLookup},
    {EventId::ToggleSSLReverseLookup, &LocalApplication::handleToggleSSLReverseLookup},
    {EventId::AutoFindOff, &LocalApplication::handleAutoFindOff},
    {EventId::ToggleDebugMode, &LocalApplication::handleToggleDebugMode},
    {EventId::DebugFinished, &LocalApplication::handleDebugFinished},
    {EventId::CustomCommand, &LocalApplication::handleCustomCommand},
    {EventId::IgnoreDevice, &LocalApplication::handleIgnoreDevice},
    {EventId::TraceMessages, &LocalApplication::handleTraceMessages},
    {EventId::CustomDeviceEvent, &LocalApplication::handleCustomDeviceEvent},
    {EventId::SetDeviceNickname, &LocalApplication::handleSetDeviceNickname},
    {EventId::StopUsingAllLocal, &LocalApplication::handleStopUsingAllLocal},
    {EventId::PortPowerCycle, &LocalApplication::handlePortPowerCycle},
    {EventId::PortPowerControlAck, &LocalApplication::handlePortPowerControlAck},
    {EventId::EchoRequest, &LocalApplication::handleEchoRequest},
};

} // namespace

// Gathers what CommandServices needs from the application. The closures capture this, so whoever
// holds the result must not call them once this object is gone.
CommandServices::Owner LocalApplication::commandServicesOwner()
{
    DebugMode::Environment debug;
    // The manager is looked up on each call, not when the closure is made, so the closure may be
    // built before there is a manager. Until then it reports 0 connections.
    debug.connectionCount = [this]() -> size_t {
        return connectionManager ? connectionManager->getConnectionCount() : 0;
    };
    debug.ensureClientDriver = [this] { return createClientDriver(); };
    debug.askQuestion = [this](const wxString& question) { askQuestion(question); };
    // autoFind goes in as a function, so each call reads its present value. If OnCmdLineParsed
    // sets it to false for -e after this has been built, the next call still returns false.
    return CommandServices::Owner{debugMode, debugMarker, traceMessages, [this] { return autoFind; },
                                  std::move(debug)};
}

// Binding and unbinding walk the same table, so a new command needs one line in kBindings and no
// change here.
void LocalApplication::bindCommandHandlers()
{
    bindAppHandlers(this, kBindings);
}

// The handlers go first and portPower stops last: in the other order, a PortPowerCycle event
// handled in between could give it new work after its stop.
void LocalApplication::unbindCommandHandlers()
{
    unbindAppHandlers(this, kBindings);
    commandServices.portPower.stop();
}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&)
{
    commandServices.lookups.handleToggleAutoFind();
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    commandServices.lookups.handleToggleReverseLookup();
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    commandServices.lookups.handleToggleSSLReverseLookup();
}

void LocalApplication::handleAutoFindOff(wxThreadEvent&)
{
    commandServices.lookups.handleAutoFindOff();
}

void LocalApplication::handleToggleDebugMode(wxThreadEvent&)
{
    commandServices.debug.handleToggleDebugMode();
}

void LocalApplication::handleDebugFinished(wxThreadEvent&)
{
    commandServices.debug.handleDebugFinished();
}

// Hands over the text of the command if the payload can be read; otherwise the custom commands are
// not called.
void LocalApplication::handleCustomCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (bus::readPayload(event, command))
        commandServices.custom.handleCustomCommand(command.string);
    // Outside the if on purpose: the event goes on to other handlers of this id whether or not its
    // payload could be read here.
    event.Skip();
}

// Called through the class and not through commandServices.devices, so it works from the request
// alone. There is no Skip, so wx looks for no further handler.
void LocalApplication::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload request;
    if (bus::readPayload(event, request))
        DeviceCommands::handleIgnoreDevice(request);
}

// The argument is the event's own string, not a payload, so there is no read that can fail: an
// event posted without text passes on an empty string.
void LocalApplication::handleTraceMessages(wxThreadEvent& event)
{
    commandServices.custom.handleTraceMessages(event.GetString());
}

void LocalApplication::handleCustomDeviceEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (bus::readPayload(event, request))
        commandServices.devices.handleCustomDeviceEvent(request.address, request.connectionId, request.string);
    event.Skip();
}

void LocalApplication::handleSetDeviceNickname(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (bus::readPayload(event, request))
        commandServices.devices.handleSetDeviceNickname(request.address, request.connectionId, request.string);
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&)
{
    commandServices.devices.handleStopUsingAllLocal();
}

// The cycle is started through portPower, while the acknowledgement below goes to devices. A
// change to one path does not reach the other.
void LocalApplication::handlePortPowerCycle(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        commandServices.portPower.handlePortPowerCycle(request.address, request.connectionId);
}

void LocalApplication::handlePortPowerControlAck(wxThreadEvent& event)
{
    PortPowerControlAckPayload ack;
    if (bus::readPayload(event, ack))
        commandServices.devices.handlePortPowerControlAck(ack.connectionId, ack.result);
}

// Answers whoever sent the request, found through the event object. The sender must therefore set
// itself as that object; if it is null or no wxEvtHandler, the cast gives null and no reply is
// sent.
void LocalApplication::handleEchoRequest(wxThreadEvent& event)
{
    auto* requester = dynamic_cast<wxEvtHandler*>(event.GetEventObject());
    if (!requester)
        return;
    // On the heap because wxQueueEvent takes ownership and wx deletes the event after handling it;
    // it must not be deleted here.
    auto* reply = new wxThreadEvent(wxEVT_THREAD, toInt(EventId::EchoReply));
    reply->SetEventObject(appObject);
    // Queued, not processed on the spot: this handler returns at once and the requester gets the
    // reply from its own event loop. It has to stay alive until then.
    wxQueueEvent(requester, reply);
}
