// The application's bus handlers of the connection and device records, the
// auto-use rules, use and stop using, bind results, hooks and saved
// passwords, and the reports of the control interface: each reads its
// argument and hands it to the part of DeviceServices that does the work.
#include "app/AppHandlerBinding.h"
#include "app/LocalApplication.h"

#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"
#include "payloads/GetPasswordPayload.h"
#include "payloads/OsDeviceBoundEventPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"
#include "payloads/UnbindAckEvent.h"

namespace {

// Four of these handlers call Skip: those of ConnectionStateChanged, SerialDeviceBound, DeviceInfo
// and BindAck. For the other ids the handling ends here, so a second handler that wx would try
// later does not see the event. Check this before binding one of these ids somewhere else.
const AppHandlerBinding kBindings[] = {
    {EventId::ConnectionStateChanged, &LocalApplication::handleConnectionStateChanged},
    {EventId::SerialDeviceBound, &LocalApplication::handleSerialDeviceBound},
    {EventId::DeviceInfo, &LocalApplication::handleDeviceInfo},
    {EventId::UseDevice, &LocalApplication::handleUseDevice},
    {EventId::StopUsingDevice, &LocalApplication::handleStopUsingDevice},
    {EventId::StopUsingAll, &LocalApplication::handleStopUsingAll},
    {EventId::BindAck, &LocalApplication::handleBindAck},
    {EventId::BindPending, &LocalApplication::handleBindPending},
    {EventId::UnbindAck, &LocalApplication::handleUnbindAck},
    {EventId::ToggleAutoUseAll, &LocalApplication::handleToggleAutoUseAll},
    {EventId::ToggleAutoUseHub, &LocalApplication::handleToggleAutoUseHub},
    {EventId::ToggleAutoUseDevicePort, &LocalApplication::handleToggleAutoUseDevicePort},
    {EventId::ToggleAutoUseDevice, &LocalApplication::handleToggleAutoUseDevice},
    {EventId::ToggleAutoUsePort, &LocalApplication::handleToggleAutoUsePort},
    {EventId::AutoUseDevicePortRequest, &LocalApplication::handleAutoUseDevicePortRequest},
    {EventId::AutoUseDeviceRequest, &LocalApplication::handleAutoUseDeviceRequest},
    {EventId::AutoUseHubRequest, &LocalApplication::handleAutoUseHubRequest},
    {EventId::AutoUsePortRequest, &LocalApplication::handleAutoUsePortRequest},
    {EventId::ClearAutoUse, &LocalApplication::handleClearAutoUse},
    {EventId::SetConfigEntry, &LocalApplication::handleSetConfigEntry},
    {EventId::SetPresavedPassword, &LocalApplication::handleSetPresavedPassword},
    {EventId::SynchronousGetPassword, &LocalApplication::handleSynchronousGetPassword},
};

} // namespace

wxString LocalApplication::qualifyAddress(const wxString& serverName, const wxString& serverSerial,
                                          const wxString& interfaceName) const
{
    return deviceServices.records.qualifyAddress(serverName, serverSerial, interfaceName);
}

// The ids and found come back through the references, next to the returned text. The connection id
// comes before the address here, while the handlers below pass the address first. Both are
// unsigned integers, so a swapped call still compiles and cuts the address to 16 bits: 0x00010002
// would arrive as connection 2.
wxString LocalApplication::findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                            uint16_t& idProduct, bool& found)
{
    return deviceServices.records.findDeviceString(connectionId, address, idVendor, idProduct, found);
}

// Has no return value: the parent hub's data and found are filled in through the references, and
// the connection id again precedes the address.
void LocalApplication::findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                      std::array<uint8_t, 16>& parentHubContainerID,
                                      uint8_t& parentHubContainerIDPrefix, uint8_t& parentHubPort, bool& found)
{
    deviceServices.records.findDeviceInfo(connectionId, address, parentHubAddress, parentHubContainerID,
                                          parentHubContainerIDPrefix, parentHubPort, found);
}

wxString LocalApplication::buildDeviceListText() { return deviceServices.textReports.buildDeviceListText(); }
wxString LocalApplication::buildClientStateXml() { return deviceServices.stateDocument.buildClientStateXml(); }

wxString LocalApplication::buildServerInfoText(const wxString& serverName)
{
    return deviceServices.textReports.buildServerInfoText(serverName);
}

// Does not start the use itself. It packs the request and leaves it to prepareUseWithPassword
// whether the event is posted; the text that call returns goes back to the caller unchanged.
wxString LocalApplication::useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password)
{
    AddressConnIdStringPayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.string = password;
    // The closure holds its own copy of request, password included, and does not capture this. It
    // stays valid if it is run after this function has returned, which a reference to the local
    // would not.
    return deviceServices.use.prepareUseWithPassword(connectionId, address, [request] {
        bus::postPayload(EventId::PerformUseDeviceWithPassword, request);
    });
}

// Worked out from configPath on each call, not stored. When checkFileOptions rewrites a -c path
// for daemon mode, later calls follow the new path.
wxString LocalApplication::passwordStorePath() const { return passwordStorePathFor(configPath); }

// The suffix is added to the whole name and does not replace the extension: "/etc/a.ini" gives
// "/etc/a.ini.passwords", so "a.ini" and "a.conf" in one directory keep separate stores. An empty
// name gives an empty path, not a file called ".passwords" in the current directory.
wxString LocalApplication::passwordStorePathFor(const wxString& configFile)
{
    return configFile.empty() ? wxString() : configFile + ".passwords";
}

void LocalApplication::bindDeviceHandlers()
{
    bindAppHandlers(this, kBindings);
}

// Removes the same pairs that bindDeviceHandlers added, as both read kBindings. A handler bound
// outside the table would need its own unbinding.
void LocalApplication::unbindDeviceHandlers()
{
    unbindAppHandlers(this, kBindings);
}

void LocalApplication::handleConnectionStateChanged(wxThreadEvent& event)
{
    // A null pointer means the event carried no readable ConnectionEvent; the records are then
    // left alone, but the event still goes on.
    if (const ConnectionEvent* report = bus::readPayloadRef<ConnectionEvent>(event))
        deviceServices.records.handleConnectionStateChanged(*report);
    // Skip only marks the event. Other handlers run after this one returns, by which time the
    // records have been given the report.
    event.Skip();
}

// Here the payload is read into a local, where the connection and device reports are reached
// through a pointer; the event is passed on in either case.
void LocalApplication::handleSerialDeviceBound(wxThreadEvent& event)
{
    OsDeviceBoundEventPayload payload;
    if (bus::readPayload(event, payload))
        deviceServices.records.handleSerialDeviceBound(payload);
    event.Skip();
}

// Goes to the reports part, not to records as the two handlers above do. The event is skipped even
// when it holds no report.
void LocalApplication::handleDeviceInfo(wxThreadEvent& event)
{
    if (const DeviceEvent* report = bus::readPayloadRef<DeviceEvent>(event))
        deviceServices.reports.handleDeviceInfo(*report);
    event.Skip();
}

// A request whose payload cannot be read is dropped: nothing is called, and this handler sends no
// answer.
void LocalApplication::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        deviceServices.use.handleUseDevice(request.address, request.connectionId);
}

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        deviceServices.use.handleStopUsingDevice(request.address, request.connectionId);
}

// The selector text is passed on as it came, empty or not, and deviceServices.use decides what it
// covers. StopUsingAllLocal is a separate event without an argument, served by
// commandServices.devices.
void LocalApplication::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload selector;
    if (bus::readPayload(event, selector))
        deviceServices.use.handleStopUsingAll(selector.string);
}

void LocalApplication::handleBindAck(wxThreadEvent& event)
{
    BindAckEvent ack;
    if (bus::readPayload(event, ack))
        deviceServices.bindResults.handleBindAck(ack.address, ack.connectionId, ack.result);
    event.Skip(); // the control interface's waiter sees it too
}

// Carries no result, only the device: the outcome arrives separately, as a BindAck with its
// result.
void LocalApplication::handleBindPending(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (bus::readPayload(event, device))
        deviceServices.bindResults.handleBindPending(device.address, device.connectionId);
}

// Unlike handleBindAck this does not skip the event, so code that waits for an UnbindAck cannot
// count on seeing it after this handler.
void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (bus::readPayload(event, ack))
        deviceServices.bindResults.handleUnbindAck(ack.address, ack.connectionId, ack.result);
}

// The one toggle here without an argument, so it cannot be dropped for an unreadable payload.
void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&)
{
    deviceServices.rules.handleToggleAutoUseAll();
}

// The hub, device-port, device and port toggles share one payload type. The event id selects the
// rules method, so a request posted under the wrong id is still read without complaint and toggles
// another kind of rule.
void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleToggleAutoUseHub(request);
}

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    ToggleAutoUsePayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleToggleAutoUseDevicePort(request);
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    ToggleAutoUsePayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleToggleAutoUseDevice(request);
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& event)
{
    ToggleAutoUsePayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleToggleAutoUsePort(request);
}

// The requests for a device port, a device and a port name their target by address and connection
// id, not by the payload of the toggles. The two families of events are not interchangeable.
void LocalApplication::handleAutoUseDevicePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleAutoUseDevicePortRequest(request);
}

void LocalApplication::handleAutoUseDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleAutoUseDeviceRequest(request);
}

// A hub is named by the event's string, unlike the other three requests. With no payload to check,
// an empty string is passed on as well.
void LocalApplication::handleAutoUseHubRequest(wxThreadEvent& event)
{
    deviceServices.rules.handleAutoUseHubRequest(event.GetString());
}

void LocalApplication::handleAutoUsePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleAutoUsePortRequest(request);
}

// The payload goes to the rules whole; what is to be cleared is decided there, not here.
void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    if (bus::readPayload(event, request))
        deviceServices.rules.handleClearAutoUse(request);
}

// Only the string of this payload is used. An address or connection id set by the poster has no
// effect on the entry.
void LocalApplication::handleSetConfigEntry(wxThreadEvent& event)
{
    AddressConnIdStringPayload entry;
    if (bus::readPayload(event, entry))
        deviceServices.hooks.handleSetConfigEntry(entry.string);
}

// Address, connection id and string are handed over in that order, the reverse of the id-first
// order of findDeviceString.
void LocalApplication::handleSetPresavedPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload announcement;
    if (bus::readPayload(event, announcement))
        deviceServices.passwords.handleSetPresavedPassword(announcement.address, announcement.connectionId,
                                                           announcement.string);
}

// The whole request is handed on, so that the passwords part can deal with the answer as well:
// this handler writes none itself and does not skip the event.
void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (bus::readPayload(event, request))
        deviceServices.passwords.handleSynchronousGetPassword(request);
}
