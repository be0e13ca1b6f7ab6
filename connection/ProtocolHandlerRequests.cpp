// The request handlers of the protocol handler: bus requests for this
// connection turned into server messages on its transmit list (main thread).
#include "connection/ProtocolHandler.h"

#include <algorithm>

#include "connection/Connection.h"
#include "connection/EncryptedRequest.h"
#include "connection/RequestCodec.h"
#include "connection/SendToGadgetPayload.h"
#include "connection/ToggleRendaloPayload.h"
#include "connection/Transport.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"

namespace {

constexpr int kErrorBoxStyle = wxOK | wxICON_ERROR; // 516

} // namespace

// Sends the requests whose replies are matched against `replies_`. Requests with no reply to
// match, and plain use and stop requests, which `asked_` tracks, go straight to `queueTx` instead.
void ProtocolHandler::sendRequest(MsgPtr msg)
{
    // The expected reply is noted before the message is queued. Once the message is on the
    // transmit list, its answer can reach the worker thread at any moment, and an answer that came
    // before the note would be dropped as unasked. The move on the next line also gives the
    // message away, so its type and address have to be read first.
    replies_.sent(static_cast<MsgType>(msg->type), msg->address);
    connection_->queueTx(std::move(msg));
}

// Shared body of the requests that carry at most a device address. An event for another connection
// is skipped and left to further handlers; `passOn` decides whether an event for this connection
// goes on as well. With `carryAddress` false the message holds address 0, whatever the payload
// says.
void ProtocolHandler::sendAddressRequest(wxThreadEvent& event, MsgType type, bool passOn, bool carryAddress)
{
    QualifiedAddressPayload request;
    // The order of the test matters: the connection id is looked at only after the payload was
    // read successfully.
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
    {
        event.Skip();
        return;
    }
    // A null message means nothing is sent, but `passOn` is still honoured below: with `passOn`
    // false the event ends here even so.
    if (MsgPtr msg = requestcodec::buildHeaderOnly(type, carryAddress ? request.address : 0))
        sendRequest(std::move(msg));
    if (passOn)
        event.Skip();
}

// Works like `sendAddressRequest` for payloads that also hold a string. The message type decides
// which fields reach the server, so one payload type serves requests that need the text, the
// address, both or neither.
void ProtocolHandler::sendStringRequest(wxThreadEvent& event, MsgType type, bool passOn)
{
    AddressConnIdStringPayload request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
    {
        event.Skip();
        return;
    }
    MsgPtr msg;
    // Two types send only the text, Request78 sends a bare header with address 0, DevicePassword
    // sends address and text, and the rest (AddressRequest81) send the address and ignore the
    // string. A new type that needs its text must get its own case, or the default drops it.
    switch (type)
    {
    case MsgType::CustomDeviceEvent:
    case MsgType::Request80:
        msg = requestcodec::buildTextWithTerminator(type, request.string);
        break;
    case MsgType::Request78:
        msg = requestcodec::buildHeaderOnly(type, 0);
        break;
    case MsgType::DevicePassword:
        // The use is noted only if a message was built, and before `sendRequest` below queues it.
        // Noted later, a quick bind answer could look unasked, and a grant would be given back to
        // the server.
        msg = requestcodec::buildDevicePassword(request.address, request.string);
        // The server answers a password with a bind answer, as a use.
        if (msg)
            asked_.useSent(request.address);
        break;
    default:
        msg = requestcodec::buildHeaderOnly(type, request.address);
        break;
    }
    if (msg)
        sendRequest(std::move(msg));
    if (passOn)
        event.Skip();
}

// Sends bytes that this code does not interpret. The event is skipped first, so it goes on to
// further handlers on every path, the early return included.
void ProtocolHandler::sendEncrypted(wxThreadEvent& event, MsgType type)
{
    event.Skip();
    EncryptedRequest request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    // The payload's stated size is capped by the bytes it really holds, so the builder never reads
    // past the buffer: a size of 100 with 64 bytes gives 64, a size of 16 with 64 bytes gives 16.
    // The comparison is made in 64 bits so that neither value is shortened before it is compared.
    const uint32_t size = std::min<uint64_t>(request.size, request.data.size());
    if (MsgPtr msg = requestcodec::buildOpaque(type, request.data.data(), size))
        sendRequest(std::move(msg));
}

// Picks the connection by its server's serial, not by connection id, since the payload names a
// server. No reply is noted.
void ProtocolHandler::sendReverseClient(wxThreadEvent& event, MsgType type)
{
    event.Skip();
    ReversePayload request;
    if (!bus::readPayload(event, request) || request.serverSerial != connection_->serverInfo().serverSerial)
        return;
    if (MsgPtr msg = requestcodec::buildReverseClient(type, request.clientHost, request.clientPort))
        connection_->queueTx(std::move(msg));
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    event.Skip();
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    if (MsgPtr msg = requestcodec::buildHeaderOnly(MsgType::UseDevice, request.address))
    {
        // Must come before `queueTx`: the bind answer is acted on only if the use is already
        // recorded.
        asked_.useSent(request.address);
        connection_->queueTx(std::move(msg));
    }
}

// Stopping has two sides: the local driver is told first, then the server is asked to release the
// device.
void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    event.Skip();
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    // Both an empty lookup function and a lookup that finds no driver are accepted; the server is
    // then still asked. The driver is looked up anew for each request, so no pointer to it is kept
    // here.
    if (DriverSink* driver = driverLookup_ ? driverLookup_() : nullptr)
        driver->notifyStopUsing(request.address, request.connectionId);
    if (MsgPtr msg = requestcodec::buildHeaderOnly(MsgType::StopUsingDevice, request.address))
    {
        // Recorded before queueing, for the same reason as a use: the unbind answer is checked
        // against it.
        asked_.stopSent(request.address);
        connection_->queueTx(std::move(msg));
    }
}

void ProtocolHandler::handlePerformRenameServer(wxThreadEvent& event)
{
    event.Skip();
    RenameServerPayload request;
    if (!bus::readPayload(event, request) || request.serverSerial != connection_->serverInfo().serverSerial)
        return;
    if (MsgPtr msg = requestcodec::buildRenameServer(request.serverName))
        connection_->queueTx(std::move(msg));
}

// The port must be equal in every case. For the host, a server that reported no hostname is
// compared by the transport's host; one that did matches by that hostname or by the transport's
// address text. With hostname "desk" and port 7000, a request for "desk" and 7000 matches, while
// "desk" and 7001 does not. The comparison is case-sensitive, so "Desk" fails on the name.
bool ProtocolHandler::matchesHostPort(const wxString& hostname, int port) const
{
    Transport* transport = connection_->getTransport();
    if (port != transport->getPort())
        return false;
    const wxString serverHostname = connection_->serverInfo().hostname;
    if (serverHostname.empty())
        return hostname == transport->getHost();
    // A different name is not yet a mismatch, as the request may give the server by its address.
    if (serverHostname != hostname)
        return hostname == addressToString(transport);
    return true;
}

// Sends the same message as `handlePerformRenameServer`, for requests that know the server by host
// and port and not by serial.
void ProtocolHandler::handlePerformRenameServerByHostnamePort(wxThreadEvent& event)
{
    event.Skip();
    RenameServerByHostnamePortEvent request;
    if (!bus::readPayload(event, request) || !matchesHostPort(request.hostname, request.port))
        return;
    if (MsgPtr msg = requestcodec::buildRenameServer(request.serverName))
        connection_->queueTx(std::move(msg));
}

void ProtocolHandler::handlePerformSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    SetDeviceNicknamePayload request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    if (MsgPtr msg = requestcodec::buildSetDeviceNickname(request.idVendor, request.idProduct, request.address,
                                                              request.nickname, request.deviceSerial))
        connection_->queueTx(std::move(msg));
}

void ProtocolHandler::handlePerformCustomDeviceEvent(wxThreadEvent& event)
{
    sendStringRequest(event, MsgType::CustomDeviceEvent, true);
}

void ProtocolHandler::handlePerformPortPowerControl(wxThreadEvent& event)
{
    event.Skip();
    PortPowerControlPayload request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    // Any non-zero value counts as on, so 2 is sent as on just as 1 is.
    if (MsgPtr msg = requestcodec::buildPortPowerControl(request.address, request.on != 0))
        sendRequest(std::move(msg));
}

void ProtocolHandler::handlePerformStartServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    // This event has no payload to read; the connection id travels in the event's own integer.
    if (event.GetInt() != connection_->getConnectionId())
        return;
    if (MsgPtr msg = requestcodec::buildHeaderOnly(MsgType::StartServerAdmin))
        sendRequest(std::move(msg));
}

void ProtocolHandler::handlePerformEncryptedRequest(wxThreadEvent& event)
{
    sendEncrypted(event, MsgType::EncryptedRequest);
}

void ProtocolHandler::handlePerformEncryptedRequestAlt(wxThreadEvent& event)
{
    sendEncrypted(event, MsgType::EncryptedRequestAlt);
}

void ProtocolHandler::handlePerformIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    IgnoreDevicePayload request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
        return;
    const std::array<uint8_t, 3> version = connection_->serverVersion();
    // An older server, 2.4.2 for example, is sent nothing and the user gets an error box with its
    // version; 2.4.3 itself passes.
    if (!connection_->serverVersionAtLeast(2, 4, 3))
    {
        // The version parts are `uint8_t`, and the casts give each `%u` the unsigned int it
        // expects.
        const wxString text = wxString::Format(
            "Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
            static_cast<unsigned>(version[0]), static_cast<unsigned>(version[1]), static_cast<unsigned>(version[2]));
        bus::postPayload(EventId::DisplayCoalescableMessageBox, MessageBoxEvent(text, kErrorBoxStyle));
        return;
    }
    if (MsgPtr msg = requestcodec::buildIgnoreDevice(request.idVendor, request.idProduct, request.qualifyBySerial,
                                                         request.deviceSerial))
        connection_->queueTx(std::move(msg));
}

void ProtocolHandler::handlePerformAddReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MsgType::AddReverseClient);
}

void ProtocolHandler::handlePerformRemoveReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MsgType::RemoveReverseClient);
}

void ProtocolHandler::handlePerformRequest80(wxThreadEvent& event)
{
    sendStringRequest(event, MsgType::Request80, false);
}

// The payload is just the server's serial. A matching event ends here; one for another server is
// skipped.
void ProtocolHandler::handlePerformListReverseClients(wxThreadEvent& event)
{
    StringPayload request;
    if (!bus::readPayload(event, request) || request.string != connection_->serverInfo().serverSerial)
    {
        event.Skip();
        return;
    }
    if (MsgPtr msg = requestcodec::buildHeaderOnly(MsgType::ListReverseClients))
        sendRequest(std::move(msg));
}

void ProtocolHandler::handlePerformRequest78(wxThreadEvent& event)
{
    sendStringRequest(event, MsgType::Request78, false);
}

void ProtocolHandler::handlePerformAddressRequest81(wxThreadEvent& event)
{
    sendStringRequest(event, MsgType::AddressRequest81, false);
}

void ProtocolHandler::handlePerformUseDeviceWithPassword(wxThreadEvent& event)
{
    sendStringRequest(event, MsgType::DevicePassword, false);
}

void ProtocolHandler::handlePerformToggleRendalo(wxThreadEvent& event)
{
    event.Skip();
    ToggleRendaloPayload request;
    if (!bus::readPayload(event, request) || request.serverSerial != connection_->serverInfo().serverSerial)
        return;
    if (MsgPtr msg = requestcodec::buildToggleRendalo(request.on))
        connection_->queueTx(std::move(msg));
}

// Keeps the set of present mass-storage devices up to date from the device reports on the bus. It
// sends nothing to the server.
void ProtocolHandler::handleDeviceInfo(wxThreadEvent& event)
{
    event.Skip();
    // Every report passes here: its few numbers are read where it is held.
    const DeviceEvent* device = bus::readPayloadRef<DeviceEvent>(event);
    if (!device)
        return;
    // Class 8 is USB mass storage. Only the first interface of a device with exactly one
    // configuration is considered, so a device with storage on a later interface is not added.
    if (device->connectionId != connection_->getConnectionId() || device->numConfigurations != 1 ||
        device->firstInterfaceClass != 8)
        return;
    // Taken after the filters, so reports of other devices never wait for the lock.
    std::lock_guard<std::mutex> lock(addressSetMutex_);
    // State 0 takes the address out and any other state puts it in. Repeats are harmless:
    // inserting an address twice keeps one entry, and erasing an absent one does nothing.
    if (device->state != 0)
        massStorageAddresses_.insert(device->address);
    else
        massStorageAddresses_.erase(device->address);
}

void ProtocolHandler::handlePerformClaimPort(wxThreadEvent& event)
{
    sendAddressRequest(event, MsgType::ClaimPort, true);
}

void ProtocolHandler::handlePerformReleasePort(wxThreadEvent& event)
{
    sendAddressRequest(event, MsgType::ReleasePort, true);
}

void ProtocolHandler::handlePerformAddressRequest85(wxThreadEvent& event)
{
    sendAddressRequest(event, MsgType::AddressRequest85, false);
}

void ProtocolHandler::handlePerformAutoprobeOff(wxThreadEvent& event)
{
    // The first false ends the event here, the second leaves the address out: the payload's
    // connection id still selects the connection, but the message carries address 0.
    sendAddressRequest(event, MsgType::AutoprobeOff, false, false);
}

void ProtocolHandler::handlePerformAutoprobeOn(wxThreadEvent& event)
{
    sendAddressRequest(event, MsgType::AutoprobeOn, false, false);
}

void ProtocolHandler::handlePerformListAvailableGadgets(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!bus::readPayload(event, request) || request.connectionId != connection_->getConnectionId())
    {
        event.Skip();
        return;
    }
    // For a server older than 4.8.1 the request ends silently: the event is not skipped and,
    // unlike in `handlePerformIgnoreDevice`, no box is shown.
    if (!connection_->serverVersionAtLeast(4, 8, 1))
        return;
    if (MsgPtr msg = requestcodec::buildHeaderOnly(MsgType::ListAvailableGadgets, request.address))
        sendRequest(std::move(msg));
}

// The payload holds two connection ids: `myConnectionId` selects the connection that sends, while
// `targetConnectionId` goes to the server inside the message and is not checked here.
void ProtocolHandler::handlePerformSendToGadget(wxThreadEvent& event)
{
    SendToGadgetPayload request;
    if (!bus::readPayload(event, request) || request.myConnectionId != connection_->getConnectionId())
    {
        event.Skip();
        return;
    }
    if (MsgPtr msg = requestcodec::buildSendToGadget(request.address, request.targetConnectionId))
        connection_->queueTx(std::move(msg));
}
