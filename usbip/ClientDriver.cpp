/*
 * Sits between a local USB driver and remote servers: driver messages are dispatched by type to be
 * forwarded, retyped, answered locally or dropped, while work for the driver goes through a work
 * list. Two mutex-guarded tables support this: one maps a server address and connection to a
 * one-byte local id, the other records the port of each bound device. Application events drive the
 * rest: a closed connection queues unbind acks for its devices, and an OS-device report is matched
 * by port and answered with the server's details. Handlers are bound in the constructor and
 * unbound at shutdown or destruction, whichever comes first.
 */
#include "usbip/ClientDriver.h"

#include <wx/app.h>
#include <wx/log.h>

#include <algorithm>
#include <vector>

#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/ConnectionStatus.h"
#include "payloads/OSDeviceAddedPayload.h"
#include "payloads/OsDeviceBoundEventPayload.h"
#include "payloads/ProgramName.h"
#include "usbip/DeviceRecordFinder.h"
#include "usbip/ServerLink.h"
#include "usbip/TransferMessages.h"

namespace {

// Local ids run from 4 to 254, which leaves room for 251 devices across all connections. Since 0
// lies outside the range, compressAddress can return it to mean that no id was available.
constexpr uint32_t kFirstLocalId = 4;
constexpr uint32_t kLastLocalId = 254;

// Each OS-device report and the answer it gets once the device is known.
struct OsDeviceEvents
{
    EventId added;
    EventId bound;
};

// This one table drives the binding, the unbinding and the choice of answer, so a new row takes
// effect in all three places.
constexpr OsDeviceEvents kOsDeviceEvents[] = {
    {EventId::SerialDeviceAdded, EventId::SerialDeviceBound},
    {EventId::VideoDeviceAdded, EventId::VideoDeviceBound},
    {EventId::OsDeviceAddedA, EventId::OsDeviceBoundA},
    {EventId::OsDeviceAddedB, EventId::OsDeviceBoundB},
    {EventId::OsDeviceAddedC, EventId::OsDeviceBoundC},
    {EventId::SoundCaptureDeviceAdded, EventId::SoundCaptureDeviceBound},
};

} // namespace

wxString clientDriverFailureMessage()
{
    const wxString name = getAppDisplayName();
    return wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
                            name, name);
}

ClientDriver::ClientDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
                           std::shared_ptr<DeviceRecordFinder> deviceRecords)
    : application_(application), serverLink_(std::move(serverLink)), deviceRecordFinder_(std::move(deviceRecords))
{
    // The table is indexed by the type byte. A type with a null entry is logged and freed by
    // handleDriverRxMsg, so a type that is meant to be ignored quietly needs the dropping handler
    // instead.
    auto set = [this](MsgType type, RxHandler handler) { driverRxHandlers_[toByte(type)] = handler; };
    set(MsgType::HubLoginAck, &ClientDriver::handleHubLoginAck);
    set(MsgType::DriverNotice6, &ClientDriver::dropDriverMessage);
    set(MsgType::CtrlTransfer, &ClientDriver::forwardCtrlTransfer);
    set(MsgType::BulkIntTransfer, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest20, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest22, &ClientDriver::forwardToServer);
    set(MsgType::ClearHalt, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest28, &ClientDriver::forwardToServer);
    set(MsgType::UnlinkTransfer, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest33, &ClientDriver::forwardToServer);
    set(MsgType::StopUsingDevice, &ClientDriver::forwardToServer);
    set(MsgType::IsoTransfer, &ClientDriver::forwardIsoTransfer);
    set(MsgType::DriverRequest50, &ClientDriver::forwardDriverRequest50);
    set(MsgType::DriverRequest51, &ClientDriver::forwardDriverRequest51);
    set(MsgType::DriverRequest53, &ClientDriver::forwardDriverRequest53);
    set(MsgType::DriverRequest59, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest70, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest72, &ClientDriver::forwardToServer);
    set(MsgType::DriverRequest74, &ClientDriver::forwardToServer);

    // The driver's own bus handlers, each bound once. The two virtual ones
    // dispatch through the virtual table when an event is handled.
    if (wxTheApp)
    {
        bus::bind(EventId::ShutdownClientDriver, &ClientDriver::handleShutdown, this);
        bus::bind(EventId::ConnectionStateChanged, &ClientDriver::handleConnectionStateChanged, this);
        bus::bind(EventId::SetDriverDebugLevel, &ClientDriver::handleSetDriverDebugLevel, this);
        bus::bind(EventId::DriverCommand, &ClientDriver::handleDriverCommand, this);
        for (const OsDeviceEvents& ids : kOsDeviceEvents)
            bus::bind(ids.added, &ClientDriver::handleOsDeviceAdded, this);
        // Set only when the binds above were made. Without an application object nothing is bound,
        // and unbindDriverHandlers must then have nothing to undo.
        handlersBound_ = true;
    }
}

ClientDriver::~ClientDriver()
{
    // Unbinding comes first so that no event can be delivered to an object whose members are
    // already being destroyed.
    unbindDriverHandlers();
    workList_.drain(); // what is left is freed with it
}

void ClientDriver::unbindDriverHandlers()
{
    if (!handlersBound_)
        return;
    // Clearing the flag makes a second call do nothing. That is the usual case: handleShutdown
    // unbinds, and the destructor calls this again later.
    handlersBound_ = false;
    bus::unbind(EventId::ShutdownClientDriver, &ClientDriver::handleShutdown, this);
    bus::unbind(EventId::ConnectionStateChanged, &ClientDriver::handleConnectionStateChanged, this);
    bus::unbind(EventId::SetDriverDebugLevel, &ClientDriver::handleSetDriverDebugLevel, this);
    bus::unbind(EventId::DriverCommand, &ClientDriver::handleDriverCommand, this);
    for (const OsDeviceEvents& ids : kOsDeviceEvents)
        bus::unbind(ids.added, &ClientDriver::handleOsDeviceAdded, this);
}

void ClientDriver::handleDriverCommand(wxThreadEvent&)
{
    // Driver commands have no meaning for this driver.
}

// The message is taken by value, so its owner goes out of scope here and it is freed without a log
// line.
void ClientDriver::dropDriverMessage(MsgPtr, uint16_t) {}

void ClientDriver::notifyStopUsing(uint32_t, uint16_t) {}

bool ClientDriver::isTracing() const
{
    return application_ && application_->isTraceMessages();
}

// Takes ownership of the message and passes it on to the handler found for its type. The trace
// line has to come before the call, because the message is moved away in it.
void ClientDriver::handleDriverRxMsg(MsgPtr msg, uint16_t connectionId)
{
    const RxHandler handler = driverRxHandlers_[msg->type];
    if (!handler)
    {
        wxLogWarning("ClientDriver no handler function for msg %d", static_cast<int>(msg->type));
        return;
    }
    if (isTracing())
        wxLogMessage("d->u:%02d %02d", static_cast<int>(msg->type), static_cast<int>(msg->address));
    (this->*handler)(std::move(msg), connectionId);
}

// Without a server link the message is simply freed when this returns, so callers need no check of
// their own.
void ClientDriver::forwardToServer(MsgPtr msg, uint16_t connectionId)
{
    // A connection that has just gone away is the normal fate of a server's
    // last traffic: the message is freed without a word.
    if (serverLink_)
        serverLink_->queueToServer(connectionId, std::move(msg));
}

void ClientDriver::forwardCtrlTransfer(MsgPtr msg, uint16_t connectionId)
{
    // The length test must stay first: the setup packet is read from offset 8 of the payload, and
    // a short payload would be read past its end.
    if (msg->payloadLength >= transfer::kCtrlFixed &&
        transfer::isFunctionSuspend(transfer::readSetup(msgPayload(msg) + 8)))
    {
        // USB 3 function suspend of interface 0: nothing for the server to
        // do, answer it here.
        MsgPtr ack = transfer::buildFunctionSuspendAck(msg.get());
        // The ack is built from the request, so the request can be freed only after that. If no
        // ack could be built, nothing is queued and the request ends here.
        msg.reset();
        if (ack)
            queueDriverWork(std::move(ack), connectionId);
        return;
    }
    forwardToServer(std::move(msg), connectionId);
}

// Picks the message type by the version of the server behind the connection. Only the type byte
// changes; the payload goes out as it came. When the version can't be obtained, the message is
// freed rather than sent with a type the server may not know.
void ClientDriver::forwardRetyped(MsgPtr msg, uint16_t connectionId,
                                  const std::function<bool(uint8_t, uint8_t, uint8_t)>& rule, MsgType newType)
{
    uint8_t major = 0, minor = 0, revision = 0;
    if (!serverLink_ || !serverLink_->serverVersion(connectionId, &major, &minor, &revision))
        return;
    if (rule(major, minor, revision))
        msg->type = toByte(newType);
    forwardToServer(std::move(msg), connectionId);
}

void ClientDriver::forwardIsoTransfer(MsgPtr msg, uint16_t connectionId)
{
    // Servers from 3.8 on get the newer type: 3.7 keeps IsoTransfer, while 3.8 and 4.0 get
    // IsoTransferV2.
    forwardRetyped(
        std::move(msg), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t) { return major > 3 || (major == 3 && minor > 7); },
        MsgType::IsoTransferV2);
}

void ClientDriver::forwardDriverRequest50(MsgPtr msg, uint16_t connectionId)
{
    // Version 1.8.1 still gets ClearHalt in place of this request, while 1.8.2 gets the request
    // unchanged.
    forwardRetyped(
        std::move(msg), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t revision) { return major <= 1 && minor <= 8 && revision <= 1; },
        MsgType::ClearHalt);
}

void ClientDriver::forwardDriverRequest51(MsgPtr msg, uint16_t connectionId)
{
    // Same scheme with a later limit: 1.8.7 gets DriverRequest22, 1.8.8 gets the request
    // unchanged.
    forwardRetyped(
        std::move(msg), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t revision) { return major <= 1 && minor <= 8 && revision <= 7; },
        MsgType::DriverRequest22);
}

void ClientDriver::forwardDriverRequest53(MsgPtr msg, uint16_t connectionId)
{
    dropDriverMessage(std::move(msg), connectionId);
}

void ClientDriver::handleHubLoginAck(MsgPtr msg, uint16_t)
{
    // The version is the second payload byte, so at least two bytes are needed. A shorter ack
    // leaves the stored version as it was.
    if (msg->payloadLength >= 2)
    {
        driverVersion_ = msgPayload(msg)[1];
        wxLogInfo("Connected to the %s Driver (Version %d)", getAppDisplayName(), static_cast<int>(driverVersion_.load()));
    }
}

// Takes ownership of the message. A transfer reply may be handled at once on the calling thread,
// sparing it the trip through the work list; everything else is pushed. A negative connectionId
// rules out the short cut.
void ClientDriver::queueDriverWork(MsgPtr msg, int32_t connectionId)
{
    DriverWorkItem item{std::move(msg), connectionId};
    // The claim is tried last because a successful one must be given back. Both branches below do
    // so, and a message that fails an earlier test never takes it.
    if (item.message && connectionId >= 0 && isTransferReply(item.message->type) && workList_.tryClaim())
    {
        // The item is passed by reference, so when the handler declines, the message is still in
        // it and can be returned to the list instead of being lost.
        if (handleReplyNow(item))
            workList_.release();
        else
            workList_.releaseFront(std::move(item));
        return;
    }
    workList_.push(std::move(item));
}

DriverWorkItem ClientDriver::driverTxBlockingTake()
{
    DriverWorkItem item;
    workList_.take(&item);
    return item;
}

bool ClientDriver::handleReplyNow(DriverWorkItem&)
{
    // Only a driver with a transmit thread opens its work list.
    return false;
}

// Gives the same address and connection the same id on each call until that id is freed. With an
// empty table the first pair gets 4, a second pair 5, and the first pair again 4. The lock covers
// both search and claim, so two threads can't take the same slot.
uint8_t ClientDriver::compressAddress(uint32_t address, uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(addressTableMutex_);
    uint32_t firstFree = 0;
    for (uint32_t id = kFirstLocalId; id <= kLastLocalId; ++id)
    {
        const AddressSlot& slot = addressTable_[id];
        if (slot.address == address && slot.connectionId == connectionId)
            return static_cast<uint8_t>(id);
        // A slot is free when both fields are 0. The lowest free one is only remembered here,
        // since the pair may still turn up at a higher id and must not be entered twice.
        if (!firstFree && slot.address == 0 && slot.connectionId == 0)
            firstFree = id;
    }
    if (!firstFree)
    {
        // A server may grant binds nobody asked for as often as it likes.
        if (const auto note = serverLineDue(connectionId, kOutOfLocalIds))
            wxLogError("Internal error, out of addresses!%s", *note);
        return 0;
    }
    addressTable_[firstFree].address = address;
    addressTable_[firstFree].connectionId = connectionId;
    return static_cast<uint8_t>(firstFree);
}

std::optional<std::string> ClientDriver::serverLineDue(uint16_t connectionId, ServerLine kind)
{
    // The key holds the connection above the low eight bits and the kind of line within them, so
    // each connection has its own limit for each kind. The kind must fit in one byte.
    return serverLines_.due((uint64_t{connectionId} << 8) | kind);
}

void ClientDriver::forgetServerLines(uint16_t connectionId)
{
    // Covers every kind of one connection: for connection 3 the range is 0x300 to 0x3ff.
    serverLines_.forget(uint64_t{connectionId} << 8, (uint64_t{connectionId} << 8) | 0xff);
}

// The reverse of compressAddress. Returns false for an id out of range or a free slot, and then
// leaves both outputs untouched.
bool ClientDriver::localDeviceSlot(uint32_t id, uint32_t* address, uint16_t* connectionId)
{
    // Only the low byte selects the slot, so 0x105 is looked up as id 5.
    const uint32_t slot = id & 0xff;
    if (slot < kFirstLocalId || slot > kLastLocalId)
        return false;
    std::lock_guard<std::mutex> lock(addressTableMutex_);
    const AddressSlot& entry = addressTable_[slot];
    if (entry.address == 0 && entry.connectionId == 0)
        return false;
    *address = entry.address;
    *connectionId = entry.connectionId;
    return true;
}

// Clears each slot of the connection, after which compressAddress may give those ids to other
// devices.
void ClientDriver::freeLocalDeviceIds(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(addressTableMutex_);
    for (uint32_t id = kFirstLocalId; id <= kLastLocalId; ++id)
    {
        if (addressTable_[id].connectionId == connectionId)
            addressTable_[id] = AddressSlot();
    }
}

size_t ClientDriver::attachedDeviceCount() const
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    return boundDevices_.size();
}

void ClientDriver::addBoundDevice(uint32_t address, uint16_t connectionId, int port)
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    // The port is stored plus one to match the numbering in OS-device reports: port 2 is stored as
    // 3. A port of -1 becomes 0, which handleOsDeviceAdded never looks up.
    boundDevices_.emplace(BoundKey{address, connectionId}, static_cast<uint16_t>(port + 1));
}

void ClientDriver::removeBoundDevice(uint32_t address, uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    boundDevices_.erase(BoundKey{address, connectionId});
}

// Called with boundDevicesMutex_ already held by the callers below. The mutex is not recursive, so
// nothing reached from here may lock it again. If allocation fails, no ack is queued.
void ClientDriver::queueUnbindAck(uint32_t address, uint16_t connectionId)
{
    MsgPtr msg = allocMsg(MsgType::UnbindAck, 0);
    if (!msg)
        return;
    msg->address = address;
    queueDriverWork(std::move(msg), connectionId);
}

void ClientDriver::queueUnbindForAllBoundDevices()
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (const auto& entry : boundDevices_)
        queueUnbindAck(entry.first.address, entry.first.connectionId);
    // Emptied under the same lock, so a later close of one of these connections finds no entry and
    // queues no second ack.
    boundDevices_.clear();
}

void ClientDriver::handleConnectionStateChanged(wxThreadEvent& event)
{
    // Skipping lets other handlers of the same event see it too, even when this one returns early.
    event.Skip();
    const ConnectionEvent* state = bus::viewPayload<ConnectionEvent>(event);
    if (!state || state->state != ConnectionStatus::Closed)
        return;

    const uint16_t closed = state->connectionId;
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (auto it = boundDevices_.begin(); it != boundDevices_.end();)
    {
        if (it->first.connectionId == closed)
        {
            queueUnbindAck(it->first.address, closed);
            // Erasing invalidates the current iterator, so the loop goes on from the one returned.
            // The address must be read before this.
            it = boundDevices_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // Queued after the unbind acks of the connection, and also when it had no bound devices. The
    // address field carries the connection id here, not a device address.
    if (MsgPtr msg = allocMsg(MsgType::ConnectionClosed, 0))
    {
        msg->address = closed;
        queueDriverWork(std::move(msg), closed);
    }
}

void ClientDriver::handleShutdown(wxThreadEvent&)
{
    // Handlers go first so that no further event reaches them once stopping has begun. The
    // connection manager is told to shut down only after stop() has returned.
    unbindDriverHandlers();
    stop();
    bus::post(EventId::ShutdownConnectionManager);
}

// Finds the answer that belongs to a report. For an unknown id it returns false and leaves
// answerId unset, so the caller must not use it then.
bool ClientDriver::osDeviceBoundIdFor(int addedId, EventId* answerId)
{
    for (const OsDeviceEvents& ids : kOsDeviceEvents)
    {
        if (toInt(ids.added) == addedId)
        {
            *answerId = ids.bound;
            return true;
        }
    }
    return false;
}

// Answers an OS-device report with the server and device details of the bound device on that port.
// The answer is posted only when every lookup succeeds; otherwise the report is passed over
// silently.
void ClientDriver::handleOsDeviceAdded(wxThreadEvent& event)
{
    // An "EVT" request may post these ids with another payload.
    if (!bus::hasPayload<OSDeviceAddedPayload>(event))
        return;
    EventId answerId;
    if (!osDeviceBoundIdFor(event.GetId(), &answerId))
        return;
    OSDeviceAddedPayload added;
    bus::readPayload(event, added);
    // Ports are recorded plus one, so a report without a port (0) never
    // matches.
    if (added.controllerPort == 0)
        return;

    // Held throughout: the connection manager's and the application's locks
    // are taken after it, one at a time.
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    // Stored ports and reported ones both count from one, so they compare directly: a device added
    // with port 2 matches a report of 3.
    auto match = std::find_if(boundDevices_.begin(), boundDevices_.end(),
                              [&](const auto& entry) { return entry.second == added.controllerPort; });
    if (match == boundDevices_.end())
        return;
    const uint16_t connectionId = match->first.connectionId;
    const uint32_t address = match->first.address;

    OsDeviceBoundEventPayload bound;
    // A missing server link gives an empty serial, which the next test treats the same way as a
    // serial that isn't known.
    bound.serverSerial = serverLink_ ? serverLink_->serverSerial(connectionId) : wxString();
    if (bound.serverSerial.empty() || !deviceRecordFinder_)
        return;
    bool found = false;
    bound.deviceSerial =
        deviceRecordFinder_->findDeviceString(connectionId, address, bound.idVendor, bound.idProduct, found);
    if (!found)
        return;
    // Reset because the first lookup left it true. Without this, a second lookup that didn't touch
    // the flag would pass as a success.
    found = false;
    deviceRecordFinder_->findDeviceInfo(connectionId, address, bound.parentHubAddress, bound.parentHubContainerID,
                                       bound.parentHubContainerIDPrefix, bound.parentHubPort, found);
    if (!found)
        return;
    bound.connectionId = connectionId;
    bound.address = address;
    bound.osDeviceName = added.osDeviceName;
    bus::postPayload(answerId, bound);
}
