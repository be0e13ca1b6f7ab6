/*
 * Handles the messages a server sends on one connection: a handler chosen by the type byte posts
 * an event, passes the block to the client driver, or drops it. queueRxMsg takes messages in; a
 * transfer reply may be dispatched on the calling thread, and the rest go through msgQueue_ to the
 * worker. Bind and unbind answers are matched with asked_ and several other replies with replies_,
 * so that answers to no request are dropped. Device reports pass through reported_ and may wait in
 * held_ when the user did not choose the server. stop closes the queue and joins the worker.
 */
#include "connection/ProtocolHandler.h"

#include <wx/log.h>

#include "connection/AvailableGadgetsPayload.h"
#include "connection/Connection.h"
#include "connection/ConnectionRouter.h"
#include "connection/DeviceInfoCodec.h"
#include "connection/QuafliedAddressTimePayload.h"
#include "connection/RemoteExecResponse.h"
#include "connection/RequestCodec.h"
#include "connection/ServerMessageCodec.h"
#include "connection/StartServerAdminPayload.h"
#include "connection/StrangerLines.h"
#include "connection/Transport.h"
#include "payloads/AddressText.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/ByteOrder.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "payloads/ServerText.h"
#include "payloads/Translation.h"
#include "payloads/UnbindAckEvent.h"

namespace {

constexpr int kInformationBoxStyle = wxOK | wxICON_INFORMATION; // 2052
constexpr int kErrorBoxStyle = wxOK | wxICON_ERROR;             // 516

// Kinds of the lines a server can cause with every message it sends: one for
// each type too short for its handler, then one for each other line. A
// message box counts as a line: the console writes it to the log.
enum LineKind : uint64_t
{
    // A type byte spans 0 to 255, so the kinds that add one are 256 apart and cannot collide: for
    // type 65 a short message is kind 65, a cut text 833 and a large reply 1089.
    kShortMessage = 0, // + the message type
    kShortBindAck = 256,
    kIsoCounts,
    kIsoNoRoom,
    kUasRewrite,
    kUnsharingFailed,
    kCoalescableText,
    kSingleText,
    kUnaskedGrant,
    kUnaskedBindAnswer,
    kUnaskedUnbind,
    kTooManyDevices,
    kTooManyStrangerDevices,
    kHeldStrangerDevices,
    kUnaskedReply = 512, // + the message type
    kCutText = 768,      // + the message type
    kLargeReply = 1024,  // + the message type
};

// What the protocol handler queues for itself when the user chooses its
// server: a type only the client sends. A server's message of it has the
// worker look at whether the server was chosen, and does nothing more.
constexpr MsgType kChosenWake = MsgType::HubLogin;

// Servers the user did not choose asking this client to use a device: one
// line a second for all of them together, however many there are.
LogRateLimit& unaskedUseLines()
{
    // The function-local static is one limiter for the whole process, so more connections do not
    // mean more lines.
    static LogRateLimit lines;
    return lines;
}

} // namespace

// Log lines are limited through the transport's strangerLines() when it has one, else through the
// handler's own limiter. The constructor fills the handler table and sets the watcher, but starts
// no thread and does not register with the router; start and bindBusHandlers do that.
ProtocolHandler::ProtocolHandler(Connection* connection, DriverLookup driverLookup)
    : driverLookup_(std::move(driverLookup)), connection_(connection),
      serverLines_(connection->getTransport()->strangerLines()
                       ? connection->getTransport()->strangerLines()->handlerLines()
                       : ownServerLines_)
{
    events_ = EventCredit::create(EventCredit::kDefaultBound, EventCredit::kDefaultByteBound, connection->eventLane());
    // Devices of a server the user did not choose are counted in the connection's allowance.
    // handleDeviceInfoMsg tells the two cases apart by whether reported_.strangers() is null.
    if (!chosenByUser(connection->origin()))
        reported_.countIn(connection->strangerDevices());
    auto set = [this](MsgType type, MsgHandler handler) { handlerTable_[toByte(type)] = handler; };
    set(MsgType::UnbindAck, &ProtocolHandler::handleUnbindAckMsg);
    set(MsgType::CtrlTransferAck, &ProtocolHandler::handleCtrlTransferAck);
    set(MsgType::DeviceInfo, &ProtocolHandler::handleDeviceInfoMsg);
    // These replies go to the driver as they came. The isochronous V2 and control transfer replies
    // have handlers of their own because their content may be changed first.
    for (MsgType type : {MsgType::BulkIntTransferAck, MsgType::DriverReply21, MsgType::DriverReply23,
                         MsgType::ClearHaltAck, MsgType::DriverReply29, MsgType::UnlinkTransferAck,
                         MsgType::DriverReply32, MsgType::DriverReply34, MsgType::IsoTransferAck,
                         MsgType::DriverReply71, MsgType::DriverReply73})
        set(type, &ProtocolHandler::forwardToDriver);
    set(MsgType::CoalescableMessage, &ProtocolHandler::handleCoalescableMessage);
    set(MsgType::BindAck, &ProtocolHandler::handleBindAckMsg);
    set(MsgType::ServerConfigChanged, &ProtocolHandler::handleServerConfigChangedMsg);
    set(MsgType::SingleMessage, &ProtocolHandler::handleSingleMessage);
    set(MsgType::PortPowerControlAck, &ProtocolHandler::handlePortPowerControlAckMsg);
    set(MsgType::StartServerAdminReply, &ProtocolHandler::handleStartServerAdminReply);
    set(MsgType::RemoteExecResponse, &ProtocolHandler::handleRemoteExecResponse);
    set(MsgType::CallbackReply, &ProtocolHandler::handleCallbackReply);
    set(MsgType::ListReverseClientsAck, &ProtocolHandler::handleListReverseClientsAck);
    set(MsgType::RequestUseDevice, &ProtocolHandler::handleRequestUseDevice);
    set(MsgType::IsoTransferV2Ack, &ProtocolHandler::handleIsoReply);
    set(MsgType::Text79, &ProtocolHandler::handleText79);
    set(MsgType::AddressTimeReply82, &ProtocolHandler::handleAddressTimeReply82);
    set(MsgType::AddressTimeReply86, &ProtocolHandler::handleAddressTimeReply86);
    set(MsgType::AvailableGadgets, &ProtocolHandler::handleAvailableGadgets);
    set(MsgType::SendToGadget, &ProtocolHandler::handleRequestUseDevice);
    set(kChosenWake, &ProtocolHandler::handleChosen);
    // A server whose device this client uses, or to which a use request of
    // ours waits for its answer, is one the user chose, as long as that
    // lasts.
    asked_.setWatcher([this, connection](const AskedDevices::Standing& standing) {
        if (standing.used || standing.askedUntil != 0)
        {
            // The flag is set before the wake is queued, so that the worker finds it true when it
            // runs handleChosen.
            deviceAsked_.store(true);
            serverChosen();
        }
        // This stands outside the test, so that the connection also learns when a use or a waiting
        // request has ended.
        connection->setDeviceUse(standing.used, standing.askedUntil);
    });
}

ProtocolHandler::~ProtocolHandler()
{
    // The router was given this pointer, so the handler leaves it before its members are
    // destroyed.
    unbindBusHandlers();
    // The thread is not joinable when none was started or an earlier stop() has joined it; a
    // thread still joinable at its destruction would end the program.
    if (workerThread_.joinable())
        stop();
    msgQueue_.drain(); // what is left is freed with it
}

void ProtocolHandler::bindBusHandlers()
{
    if (busHandlersBound_)
        return;
    // The router gets the serial as serverInfo() has it at this moment, so the call belongs after
    // the server's information has been stored.
    ConnectionRouter::instance().add(this, connection_->getConnectionId(), connection_->serverInfo().serverSerial);
    busHandlersBound_ = true;
}

void ProtocolHandler::unbindBusHandlers()
{
    if (!busHandlersBound_)
        return;
    ConnectionRouter::instance().remove(this);
    busHandlersBound_ = false;
}

// Does nothing while a worker is held, so repeated calls start only one; the thread stays joinable
// until stop() joins it.
void ProtocolHandler::start()
{
    if (!workerThread_.joinable())
    {
        workerThread_ = std::thread(&ProtocolHandler::workerThreadRoutine, this);
        msgQueue_.open();
    }
}

void ProtocolHandler::stop()
{
    // The worker may wait for the main thread to take its events, and the
    // main thread may be the one that stops it here.
    events_->cancel();
    // In queueRxMsg a null message closes the queue, which is what lets the worker's loop end.
    // Without it the join below could wait for ever.
    queueRxMsg(nullptr);
    if (workerThread_.joinable())
        workerThread_.join();
}

// Takes over a received message; null closes the queue. A transfer reply is dispatched on the
// calling thread when tryClaim() succeeds, and otherwise waits its turn behind the messages ahead
// of it. The handlers of the types in isTransferReply, such as handleCtrlTransferAck, may
// therefore run on the caller's thread as well as on the worker, and must not count on being on
// the worker.
void ProtocolHandler::queueRxMsg(MsgPtr msg)
{
    if (!msg)
    {
        msgQueue_.close();
    }
    else if (isTransferReply(msg->type) && msgQueue_.tryClaim())
    {
        // Nothing ahead of it: on to the client driver from here.
        dispatch(std::move(msg));
        // This pairs with the successful tryClaim() and comes after dispatch has returned, so that
        // the claim covers the whole handler.
        msgQueue_.release();
        return;
    }
    msgQueue_.push(std::move(msg));
}

void ProtocolHandler::workerThreadRoutine()
{
    MsgPtr msg;
    // The loop ends in two ways: take() returns false, or it hands out a null message.
    while (msgQueue_.take(&msg))
    {
        if (!msg)
            return;
        dispatch(std::move(msg));
    }
}

void ProtocolHandler::dispatch(MsgPtr msg)
{
    // The type byte indexes the table directly. A type without a handler falls through, and the
    // message is freed with its owner.
    const MsgHandler handler = handlerTable_[msg->type];
    if (handler)
        (this->*handler)(std::move(msg));
}

// The set is read under its mutex because handleCtrlTransferAck can ask from either the receiving
// thread or the worker.
bool ProtocolHandler::isMassStorageDevice(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(addressSetMutex_);
    return massStorageAddresses_.count(address) != 0;
}

// Only writes the log line; the message is freed when the calling handler returns. due() gives a
// note when a line of this kind may be written now, and the note ends the line. The kind includes
// the type, so short messages of one type do not use up the lines of another.
void ProtocolHandler::dropShort(const MsgHeader* msg, uint32_t needed)
{
    if (const auto note = serverLines_.due(kShortMessage + msg->type))
        wxLogWarning("Connection %u: message type %u of %u payload bytes is shorter than %u bytes, dropped%s",
                     static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(msg->type),
                     static_cast<unsigned>(msg->payloadLength), static_cast<unsigned>(needed), *note);
}

// Looks the reply up in replies_ by type and address; on false the caller drops the message.
// Handlers that need a minimum length test it before they call this, so a reply that is too short
// never reaches replies_.
bool ProtocolHandler::asked(const MsgHeader* msg)
{
    if (replies_.answered(static_cast<MsgType>(msg->type), msg->address))
        return true;
    if (const auto note = serverLines_.due(kUnaskedReply + msg->type))
        wxLogWarning("Connection %u: message type %u for device %u (%u payload bytes) answers no request of this "
                     "client, dropped%s",
                     static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(msg->type),
                     static_cast<unsigned>(msg->address), static_cast<unsigned>(msg->payloadLength), *note);
    return false;
}

// A reply of exactly kMaxOpaqueReplyBytes still passes; one byte more and it is dropped whole, not
// cut as a text would be. Callers ask asked() first, so a large reply to no request is logged as
// unasked and not as too large.
bool ProtocolHandler::tooLarge(const MsgHeader* msg)
{
    if (msg->payloadLength <= servercodec::kMaxOpaqueReplyBytes)
        return false;
    if (const auto note = serverLines_.due(kLargeReply + msg->type))
        wxLogWarning("Connection %u: message type %u of %u payload bytes is larger than the %u bytes the client "
                     "takes, dropped%s",
                     static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(msg->type),
                     static_cast<unsigned>(msg->payloadLength),
                     static_cast<unsigned>(servercodec::kMaxOpaqueReplyBytes), *note);
    return true;
}

void ProtocolHandler::readBoundedText(const MsgHeader* msg, uint32_t offset, size_t maxBytes, wxString& text,
                                      bool localeEncoding)
{
    bool cut = false;
    // A text over the limit is cut, not refused: the caller goes on with the part that was read,
    // and the log line is only a notice.
    servercodec::readTextAt(msg, offset, text, localeEncoding, maxBytes, &cut);
    if (cut)
        if (const auto note = serverLines_.due(kCutText + msg->type))
            wxLogWarning("Connection %u: the text of message type %u is longer than %u bytes and is cut there%s",
                         static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(msg->type),
                         static_cast<unsigned>(maxBytes), *note);
}

// ---- server messages (worker thread) ----

void ProtocolHandler::forwardToDriver(MsgPtr msg)
{
    // The driver is looked up for each message and no pointer to it is kept between messages.
    // Without a driver the message is freed here.
    DriverSink* driver = driverLookup_ ? driverLookup_() : nullptr;
    if (driver)
        driver->queueDriverWork(std::move(msg), connection_->getConnectionId());
}

void ProtocolHandler::handleIsoReply(MsgPtr msg)
{
    // Spreading a reply that nobody takes would only cost memory and time.
    DriverSink* driver = driverLookup_ ? driverLookup_() : nullptr;
    if (!driver)
        return;
    const unsigned connectionId = connection_->getConnectionId();
    bool noRoom = false;
    // A failed conversion does not end the handler: the message still goes to the driver below as
    // a failed reply. noRoom only tells which of the two causes is logged.
    if (!servercodec::convertIsoReply(msg, &noRoom))
    {
        if (const auto note = serverLines_.due(noRoom ? kIsoNoRoom : kIsoCounts))
        {
            if (!noRoom)
                wxLogWarning(
                    "Connection %u: isochronous reply for device %u has inconsistent counts, reported as failed%s",
                    connectionId, static_cast<unsigned>(msg->address), *note);
            else
                wxLogWarning("Connection %u: isochronous reply for device %u does not fit in the receive budget now, "
                             "reported as failed%s",
                             connectionId, static_cast<unsigned>(msg->address), *note);
        }
    }
    driver->queueDriverWork(std::move(msg), connectionId);
}

void ProtocolHandler::handleCtrlTransferAck(MsgPtr msg)
{
    // The callback allows a rewrite only when the server lacks UASP support and the address is in
    // the mass-storage set. The server's flag is tested first, so the set is not locked for a
    // server that supports UASP.
    const int rewritten = servercodec::rewriteUasDescriptors(msg.get(), [this](uint32_t address) {
        return !connection_->serverInfo().uaspSupported && isMassStorageDevice(address);
    });
    // Each rewritten descriptor asks for a line of its own, but all share one kind, so the limiter
    // may hold some back.
    for (int i = 0; i < rewritten; ++i)
        if (const auto note = serverLines_.due(kUasRewrite))
            wxLogMessage("Skipping UASP for device %u because server doesnt support it%s",
                         static_cast<unsigned>(msg->address), *note);
    // This must come last, as the move leaves msg empty and the log lines above still read its
    // address.
    forwardToDriver(std::move(msg));
}

// Deals with a bind answer that asked_ matched to no request. A refusal is only logged. A grant
// for a device not already ours is given back with StopUsingDevice, since the server now counts
// the device as bound to this client. No event is posted and the driver is not told.
void ProtocolHandler::dropUnaskedBindAnswer(const MsgHeader* msg, int32_t status)
{
    const unsigned connectionId = connection_->getConnectionId();
    const unsigned address = msg->address;
    if (status != AskedDevices::kGrantedStatus)
    {
        if (const auto note = serverLines_.due(kUnaskedBindAnswer))
            wxLogWarning("Connection %u: bind answer (status %d) for device %u answers no request of this client, "
                         "ignored%s",
                         connectionId, static_cast<int>(status), address, *note);
        return;
    }
    // Ours already: giving it back would end its use here.
    if (asked_.granted(msg->address))
        return;
    if (const auto note = serverLines_.due(kUnaskedGrant))
        wxLogWarning("Connection %u: the server bound device %u to this client unasked; not attached, given back%s",
                     connectionId, address, *note);
    // Noted before the release is queued, so that handleUnbindAckMsg finds the answer to it as
    // GivenBack and stays silent.
    asked_.givenBack(msg->address);
    // A few releases waiting for the device are enough, however many
    // grants the server sends meanwhile.
    if (MsgPtr release = requestcodec::buildHeaderOnly(MsgType::StopUsingDevice, msg->address))
        connection_->queueTxCoalesced(std::move(release), TransmitRoom::kAnswersWaiting);
}

// Matches the answer with asked_ before anything else, then ends in one of several ways: nothing
// more for a repeated pending status, a BindPending event, a BindAck event with the mapped result,
// or, for a grant, a BindAck event followed by the message going to the driver. A grant too short
// to hold the device block is given back and reported as failed.
void ProtocolHandler::handleBindAckMsg(MsgPtr msg)
{
    int32_t status = 0;
    if (!servercodec::readStatus(msg.get(), status))
        return dropShort(msg.get(), 4);
    const AskedDevices::Bind answer = asked_.bindAnswered(msg->address, status);
    if (answer == AskedDevices::Bind::Unasked)
        return dropUnaskedBindAnswer(msg.get(), status);
    // The request was already noted pending: saying it again is no news.
    if (answer == AskedDevices::Bind::PendingAgain)
        return;
    const uint16_t connectionId = connection_->getConnectionId();
    const servercodec::BindDecision decision = servercodec::mapBindStatus(status);
    // A pending status posts BindPending in place of BindAck. The driver is not involved until a
    // grant for the device comes through this handler.
    if (decision.pending)
    {
        QualifiedAddressPayload pending;
        pending.address = msg->address;
        pending.connectionId = connectionId;
        events_->post(EventId::BindPending, pending);
        return;
    }

    BindAckEvent ack;
    ack.address = msg->address;
    ack.connectionId = connectionId;
    ack.result = decision.result;
    if (status == 1 && msg->payloadLength < servercodec::kBindAckDeviceBlockEnd)
    {
        // The device could never be attached: give it back to the server and
        // report the bind as failed instead of leaving it bound to nobody.
        if (const auto note = serverLines_.due(kShortBindAck))
            wxLogWarning("Connection %u: bind acknowledgement for device %u holds %u of %u payload bytes, releasing "
                         "the device%s",
                         static_cast<unsigned>(connectionId), static_cast<unsigned>(msg->address),
                         static_cast<unsigned>(msg->payloadLength),
                         static_cast<unsigned>(servercodec::kBindAckDeviceBlockEnd), *note);
        // The same order as in dropUnaskedBindAnswer: the note comes first, so that the server's
        // answer to this release is recognised.
        asked_.givenBack(msg->address);
        if (MsgPtr release = requestcodec::buildHeaderOnly(MsgType::StopUsingDevice, msg->address))
            connection_->queueTxCoalesced(std::move(release), TransmitRoom::kAnswersWaiting);
        // Status and result are different scales: status 1 is the server's grant, while result 1
        // reports a failed bind. This replaces the result mapped from the status.
        ack.result = 1;
        events_->post(EventId::BindAck, ack);
        return;
    }
    // The event is posted before the driver is handed the message, so the acknowledgement is on
    // its way before work on the device starts. Refusals stop here with their mapped result.
    events_->post(EventId::BindAck, ack);
    if (status == 1)
        forwardToDriver(std::move(msg));
}

void ProtocolHandler::handleUnbindAckMsg(MsgPtr msg)
{
    int32_t status = 0;
    if (!servercodec::readStatus(msg.get(), status))
        return dropShort(msg.get(), 4);
    // Only the release of a device granted to us, or the answer to our own
    // stop-using request, concerns this client: any other would run the
    // after-unbind hooks of a device that was never ours.
    const AskedDevices::Unbind answer = asked_.unbindAnswered(msg->address);
    if (answer == AskedDevices::Unbind::GivenBack)
        return; // the answer to a release the client sent on its own
    if (answer == AskedDevices::Unbind::Unasked)
    {
        if (const auto note = serverLines_.due(kUnaskedUnbind))
            wxLogWarning("Connection %u: unbind answer for device %u answers no request of this client and releases "
                         "no device of it, ignored%s",
                         static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(msg->address),
                         *note);
        return;
    }
    // A negative status means the server could not release the device. The user gets a message
    // box, while the UnbindAck event and the driver are left out, so nothing here is torn down for
    // it.
    if (status < 0)
    {
        // The limiter governs the boxes too: a run of failures does not open one box for each.
        if (const auto note = serverLines_.due(kUnsharingFailed))
            events_->post(
                EventId::DisplayCoalescableMessageBox,
                MessageBoxEvent("There was an error unsharing this device" + wxString(*note), kErrorBoxStyle));
        return;
    }
    UnbindAckEvent ack;
    ack.address = msg->address;
    ack.connectionId = connection_->getConnectionId();
    // Zero and positive values both count as a release and are passed on unchanged.
    ack.result = status;
    events_->post(EventId::UnbindAck, ack);
    forwardToDriver(std::move(msg));
}

// Decides whether a device report is shown, held or dropped. For a chosen server only the bound in
// reported_ counts. For any other server an allowance of devices and bytes counts too, and a
// report that does not fit may wait in held_ until there is room.
void ProtocolHandler::handleDeviceInfoMsg(MsgPtr msg)
{
    DeviceEvent device;
    if (!deviceinfocodec::parseDeviceInfo(msg.get(), device))
        return dropShort(msg.get(), deviceinfocodec::kDeviceInfoBaseLength);
    device.connectionId = connection_->getConnectionId();
    // Done before the report is admitted, so that the first report after the server was chosen is
    // already judged without the allowance.
    leaveStrangersIfChosen();

    const StrangerDevices* allowance = reported_.strangers();
    if (!allowance)
    {
        // The size is given as 0 because no allowance is charged for a chosen server.
        if (reported_.admit(device.address, device.state, 0) == ReportedDevices::Outcome::Kept)
            showDevice(device, connection_->serverInfo());
        else
            dropOverBound(device.address);
        return;
    }

    // A stranger's device counts its server's texts too.
    const ServerInfo server = connection_->serverInfo();
    // Measured before showDevice fills in the server's texts. The device's own bytes are kept
    // apart from the server's share, because held_ stores the first alone and showHeldReports adds
    // the share again.
    const size_t own = StrangerDevices::ownBytesOf(device);
    // Remembered so that the Kept case can see whether admitting this report lowered either count
    // and so made room.
    const size_t devicesBefore = allowance->devices();
    const size_t bytesBefore = allowance->bytes();
    // The charge is the sum of both parts: a device with 900 bytes of its own on a server whose
    // texts take 100 asks for 1000.
    switch (reported_.admit(device.address, device.state, own + serverShare(server)))
    {
    case ReportedDevices::Outcome::Kept:
        // The latest report of a device is the one that went on.
        held_.forget(device.address);
        showDevice(device, server);
        // Held reports are tried again only when one of the counts fell; otherwise there is no new
        // room for them and the walk would be wasted.
        if (!held_.empty() && (allowance->devices() < devicesBefore || allowance->bytes() < bytesBefore))
            showHeldReports(server);
        return;
    case ReportedDevices::Outcome::OverBound:
        // An older held report of this device must not be shown later in place of the one dropped
        // now.
        held_.forget(device.address);
        dropOverBound(device.address);
        return;
    case ReportedDevices::Outcome::OverStrangersRoom:
        break;
    }
    // A kept device whose report grew past the room stays as it was; the
    // report of a device not shown is held while there is room for it.
    const uint32_t address = device.address;
    const bool shown = reported_.holds(address);
    // The device may be moved away here, which is why its address was copied first. For a device
    // already shown hold() is not called, as its earlier report still stands.
    const bool held = !shown && held_.hold(std::move(device), own);
    if (held)
        connection_->droppedReports().held(address);
    else if (!shown)
        connection_->droppedReports().dropped(address);
    // A refused update of a shown device is logged as dropped as well, although droppedReports()
    // is not told of it.
    if (const auto note = serverLines_.due(held ? kHeldStrangerDevices : kTooManyStrangerDevices))
        wxLogWarning("Connection %u: the server reports more devices than the client keeps for a server it did not "
                     "choose (%u devices, %u KiB); the report of device %u is %s; list the server to have all its "
                     "devices shown%s",
                     static_cast<unsigned>(connection_->getConnectionId()),
                     static_cast<unsigned>(allowance->maxDevices()), static_cast<unsigned>(allowance->maxBytes() / 1024),
                     static_cast<unsigned>(address), held ? "held until there is room" : "dropped", *note);
}

// The one place that posts DeviceInfo. The server's texts and UUID are filled in here and not at
// parsing, so a held report gets them as they are when it is shown.
void ProtocolHandler::showDevice(DeviceEvent& device, const ServerInfo& server)
{
    connection_->droppedReports().passed(device.address);
    device.serverSerial = server.serverSerial;
    device.serverName = server.serverName;
    device.serverInterfaceName = server.interfaceName;
    device.connectionUUID = server.uuid;
    events_->post(EventId::DeviceInfo, device);
}

// For a report that reported_ refuses because of its device bound. Unlike one that lacks room in
// the allowance, it is not held for later.
void ProtocolHandler::dropOverBound(uint32_t address)
{
    connection_->droppedReports().dropped(address);
    if (const auto note = serverLines_.due(kTooManyDevices))
        wxLogWarning("Connection %u: the server reports more than %u devices; the report of device %u is dropped%s",
                     static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(reported_.bound()),
                     static_cast<unsigned>(address), *note);
}

// Counts the same three server texts that showDevice copies into a device, so the charge covers
// what each shown device carries.
size_t ProtocolHandler::serverShare(const ServerInfo& server)
{
    return StrangerDevices::serverBytesOf(server.serverSerial, server.serverName, server.interfaceName);
}

void ProtocolHandler::showHeldReports(const ServerInfo& server)
{
    // Each held report is of a device not shown, which needs a place of its
    // own in the allowance.
    const StrangerDevices& allowance = *reported_.strangers();
    const size_t shared = serverShare(server);
    held_.offer([&](DeviceEvent& device, size_t own) {
        // With no device place left none of the remaining reports can fit, so the walk stops
        // instead of trying them all.
        if (allowance.devices() >= allowance.maxDevices())
            return HeldReports::Taken::Stop;
        // A refusal here need not hold for the next report, so the walk goes on: with 500 bytes
        // free a report of 800 stays held, and one of 300 can still be shown.
        if (reported_.admit(device.address, device.state, own + shared) != ReportedDevices::Outcome::Kept)
            return HeldReports::Taken::No;
        showDevice(device, server);
        return HeldReports::Taken::Yes;
    });
}

void ProtocolHandler::leaveStrangersIfChosen()
{
    // A server the user listed after it was found, or one whose device the
    // user asked for (its reports must go on while the use is answered),
    // counts among the strangers no more, and every report held goes on.
    if (!reported_.strangers() || !(chosenByUser(connection_->origin()) || deviceAsked_.load()))
        return;
    // The handler leaves the allowance before the held reports are admitted below, so that only
    // the device bound can refuse them and their size is given as 0.
    reported_.leaveStrangers();
    if (held_.empty())
        return;
    const ServerInfo server = connection_->serverInfo();
    held_.offer([&](DeviceEvent& device, size_t) {
        if (reported_.admit(device.address, device.state, 0) == ReportedDevices::Outcome::Kept)
            showDevice(device, server);
        else
            dropOverBound(device.address);
        // The answer is Yes for a dropped report too: there is no allowance left to wait for, so
        // every report offered leaves held_.
        return HeldReports::Taken::Yes;
    });
}

// Lets held reports go on as soon as the server is chosen, without waiting for its next device
// report.
void ProtocolHandler::handleChosen(MsgPtr) { leaveStrangersIfChosen(); }

// Queues a wake instead of calling leaveStrangersIfChosen directly, so that reported_ and held_
// are changed on the worker, whichever thread set off the watcher. If the wake cannot be allocated
// nothing is queued, and the next device report makes the same check.
void ProtocolHandler::serverChosen()
{
    if (MsgPtr wake = allocMsg(kChosenWake, 0))
        msgQueue_.push(std::move(wake));
}

void ProtocolHandler::handleCoalescableMessage(MsgPtr msg)
{
    // Asked before the text is read, so that messages over the limit cost no decoding or
    // translation.
    const auto note = serverLines_.due(kCoalescableText);
    if (!note)
        return;
    wxString text;
    readBoundedText(msg.get(), 0, servercodec::kMaxUserTextBytes, text, true);
    // A message key becomes the program's own text; any other text is the
    // server's, and stays on one line of the log.
    const wxString translated = translate(text);
    const wxString shown = translated == text ? servertext::forLog(text) : translated;
    Transport* transport = connection_->getTransport();
    // The host and port tell the user which server the text came from, which a translated text
    // alone would not show.
    const wxString message =
        wxString::Format("%s (%s:%d)%s", shown, transport->getHost(), transport->getPort(), *note);
    events_->post(EventId::DisplayCoalescableMessageBox, MessageBoxEvent(message, kInformationBoxStyle));
}

// Unlike handleCoalescableMessage this does not call translate(), so a text that happens to be a
// message key is shown as it stands, and the server's host and port are not added.
void ProtocolHandler::handleSingleMessage(MsgPtr msg)
{
    if (msg->payloadLength < servercodec::kSingleMessageTextOffset)
        return dropShort(msg.get(), servercodec::kSingleMessageTextOffset);
    const auto note = serverLines_.due(kSingleText);
    if (!note)
        return;
    wxString text;
    readBoundedText(msg.get(), servercodec::kSingleMessageTextOffset, servercodec::kMaxUserTextBytes, text, true);
    events_->post(EventId::DisplaySingleMessageBox,
                  MessageBoxEvent(servertext::forLog(text) + wxString(*note), kInformationBoxStyle));
}

// There is no asked() check here: the change is posted whenever the message is long enough to
// parse, since it need not answer a request.
void ProtocolHandler::handleServerConfigChangedMsg(MsgPtr msg)
{
    ServerConfigChangedEvent update;
    if (!servercodec::parseServerConfigChanged(msg.get(), update))
        return dropShort(msg.get(), servercodec::kServerConfigChangedMinLength);
    update.connectionId = connection_->getConnectionId();
    events_->post(EventId::ServerConfigChanged, update);
}

void ProtocolHandler::handlePortPowerControlAckMsg(MsgPtr msg)
{
    int32_t result = 0;
    if (!servercodec::readStatus(msg.get(), result))
        return dropShort(msg.get(), 4);
    if (!asked(msg.get()))
        return;
    PortPowerControlAckPayload ack;
    ack.address = msg->address;
    ack.connectionId = connection_->getConnectionId();
    // Success and failure take the same path; whoever receives the event has to read the result.
    ack.result = result;
    events_->post(EventId::PortPowerControlAck, ack);
}

void ProtocolHandler::handleStartServerAdminReply(MsgPtr msg)
{
    if (!asked(msg.get()) || tooLarge(msg.get()))
        return;
    StartServerAdminPayload reply;
    // The bytes are copied because the message block, and with it the receive charge, goes when
    // the handler returns, while the event may be taken later.
    reply.data.assign(msgPayload(msg), msgPayload(msg) + msg->payloadLength);
    reply.size = msg->payloadLength;
    reply.connectionId = connection_->getConnectionId();
    reply.serverName = connection_->serverInfo().serverName;
    events_->post(EventId::StartServerAdminReply, reply);
}

void ProtocolHandler::handleRemoteExecResponse(MsgPtr msg)
{
    if (!asked(msg.get()) || tooLarge(msg.get()))
        return;
    RemoteExecResponse response;
    response.data.assign(msgPayload(msg), msgPayload(msg) + msg->payloadLength);
    response.size = msg->payloadLength;
    // Only the bytes and their length are filled in; unlike the admin reply, no connection id is
    // set.
    events_->post(EventId::RemoteExecResponse, response);
}

void ProtocolHandler::handleCallbackReply(MsgPtr)
{
    // No continuations are registered: the context bytes lead nowhere.
}

void ProtocolHandler::handleListReverseClientsAck(MsgPtr msg)
{
    if (!asked(msg.get()))
        return;
    ListReverseClientsAckPayload ack;
    // The event names the server by its serial, not by the connection id.
    ack.serverSerial = connection_->serverInfo().serverSerial;
    readBoundedText(msg.get(), 0, servercodec::kMaxReplyTextBytes, ack.reverseClients);
    events_->post(EventId::ListReverseClientsAck, ack);
}

// Serves both RequestUseDevice and SendToGadget. For a server the user chose it only posts
// UseDevice with the address; the binding itself is left to whoever receives the event. A request
// from any other server ends in a log line at most.
void ProtocolHandler::handleRequestUseDevice(MsgPtr msg)
{
    // Any host on the network can answer a multicast DNS question or connect
    // in: only a server the user listed may have a device of its choosing
    // used here (and so reach the kernel).
    if (!chosenByUser(connection_->origin()))
    {
        // Kind 0 serves every connection here, since this limiter is used for nothing else.
        if (const auto note = unaskedUseLines().due(0))
        {
            Transport* transport = connection_->getTransport();
            const wxString host = manualListHost(addressToString(transport));
            const wxString peer = wxString::Format("%s:%d", host, transport->getPort());
            // A server that connected in came from a port of its own, not
            // from the one it listens on.
            const wxString item = connection_->origin() == ServerOrigin::ConnectedIn
                                      ? host + ":<the port it listens on>"
                                      : peer;
            wxLogWarning("Connection %u: the server at %s asked this client to use its device %u, ignored: only "
                         "servers in the manual list may; add it with MANUAL HUB ADD,%s to allow it%s",
                         static_cast<unsigned>(connection_->getConnectionId()), peer,
                         static_cast<unsigned>(msg->address), item, *note);
        }
        return;
    }
    QualifiedAddressPayload use;
    use.address = msg->address;
    use.connectionId = connection_->getConnectionId();
    events_->post(EventId::UseDevice, use);
}

void ProtocolHandler::handleText79(MsgPtr msg)
{
    if (!asked(msg.get()))
        return;
    wxString text;
    readBoundedText(msg.get(), 0, servercodec::kMaxReplyTextBytes, text);
    // The event carries the text alone, without an address or connection id.
    events_->postString(EventId::Text79, text);
}

// The time takes 8 payload bytes here, against 4 in handleAddressTimeReply86. The length is tested
// before asked(), so a short message is logged as short and its request is not marked as answered.
void ProtocolHandler::handleAddressTimeReply82(MsgPtr msg)
{
    int64_t value = 0;
    if (!servercodec::readTime64(msg.get(), value))
        return dropShort(msg.get(), 8);
    if (!asked(msg.get()))
        return;
    QuafliedAddressTimePayload reply;
    reply.address = msg->address;
    reply.connectionId = connection_->getConnectionId();
    reply.time = value;
    events_->post(EventId::AddressTimeReply82, reply);
}

// Fills the same payload class as type 82, but from a signed 32-bit value: the bytes FF FF FF FF
// are read as -1. The event id tells the two replies apart.
void ProtocolHandler::handleAddressTimeReply86(MsgPtr msg)
{
    int32_t value = 0;
    if (!servercodec::readStatus(msg.get(), value))
        return dropShort(msg.get(), 4);
    if (!asked(msg.get()))
        return;
    QuafliedAddressTimePayload reply;
    reply.address = msg->address;
    reply.connectionId = connection_->getConnectionId();
    reply.time = value;
    events_->post(EventId::AddressTimeReply86, reply);
}

void ProtocolHandler::handleAvailableGadgets(MsgPtr msg)
{
    const uint64_t needed = servercodec::gadgetBytesNeeded(msg.get());
    // The needed size has 64 bits, so that a very large listed count exceeds the payload length
    // instead of wrapping below it. Only the figure for the log is clamped to 32 bits.
    if (needed > msg->payloadLength)
        return dropShort(msg.get(), needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed));
    if (!asked(msg.get()))
        return;
    AvailableGadgetsPayload gadgets;
    uint32_t count = 0;
    servercodec::parseAvailableGadgets(msg.get(), count, gadgets.data);
    // Reads the listed count from the first four payload bytes, so the length test above must have
    // covered them.
    const uint32_t listed = byteorder::le32(msgPayload(msg));
    // The list may be shortened while parsing: if 500 are listed and 100 kept, the line says so
    // and the event still goes out with the 100.
    if (count < listed)
        if (const auto note = serverLines_.due(kCutText + msg->type))
            wxLogWarning("Connection %u: the server lists %u gadgets for device %u; the first %u are kept%s",
                         static_cast<unsigned>(connection_->getConnectionId()), static_cast<unsigned>(listed),
                         static_cast<unsigned>(msg->address), static_cast<unsigned>(count), *note);
    gadgets.connectionId = connection_->getConnectionId();
    gadgets.address = msg->address;
    // The size is the number kept, not the number listed, so that it matches what was put into
    // data.
    gadgets.size = static_cast<int32_t>(count);
    events_->post(EventId::AvailableGadgets, gadgets);
}
