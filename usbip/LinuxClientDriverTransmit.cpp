// LinuxClientDriver, transmit thread: takes the work list in order and
// attaches devices (BindAck), detaches them (UnbindAck, closed connections,
// the end of the thread) and writes the server's transfer replies to the
// kernel as RET_SUBMIT.
#include "usbip/LinuxClientDriver.h"

#include <wx/log.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "payloads/Bus.h"
#include "payloads/SystemError.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerText.h"
#include "usbip/KernelSide.h"
#include "usbip/TransferMessages.h"
#include "usbip/UsbipLink.h"
#include "usbip/UsbipReplies.h"
#include "usbip/VhciStatus.h"
#include "usbip/VhciSysfs.h"

namespace {

// wxOK | wxICON_WARNING
constexpr int kWarningBoxStyle = 260;

// EBADF and EPIPE mean the connection is gone at our end or at the other. Nobody is left to read
// the reply then, so translateToUSBIP drops it without an error line.
bool ignoredWriteError(int error)
{
    return error == EBADF || error == EPIPE;
}

// Device names come in the server's (C library) encoding; plain ASCII in
// practice, UTF-8 otherwise. Only ever shown in the log: written out there.
wxString deviceName(const std::string& name)
{
    wxString text = wxString::FromUTF8(name.c_str());
    // FromUTF8 gives an empty string for bytes that are not valid UTF-8. Such a name is read again
    // as Latin-1, where each byte stands for a character, so the log still shows something.
    if (text.empty() && !name.empty())
        text = wxString(name.c_str(), wxConvISO8859_1);
    return servertext::forLog(text);
}

} // namespace

// Handles one work item after the other until handleWorkItem returns false, which it does for
// StopDriver and for an item without a message. The detaching after the loop runs on this same
// thread, so it cannot overlap with a BindAck handled by the loop.
void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;)
    {
        if (!handleWorkItem(driverTxBlockingTake()))
            break;
    }
    closeWorkList();

    // Whatever is still attached (a BindAck handled after stop queued its
    // detaches) leaves the kernel with the driver.
    detachDevicesOf(true, 0);
    {
        // Set last, under the mutex: whoever sees txFinished_ true knows that the detaches above
        // are done, and a waiter that tests the flag under the same mutex cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(txFinishedMutex_);
        txFinished_ = true;
    }
    txFinishedCondition_.notify_all();
}

// Lets the receiving thread write a reply itself instead of queueing it. On false the item has not
// been moved from, so the caller still owns it whole and can queue it. The item must hold a
// message, and the result of handleWorkItem is dropped, so this is for replies and not for
// StopDriver.
bool LinuxClientDriver::handleReplyNow(DriverWorkItem& item)
{
    // The thread that received the reply must not wait on a kernel
    // connection that has no room: that wait is the transmit thread's.
    const std::shared_ptr<UsbipLink> link =
        pendingUrbs_.linkOf(static_cast<uint16_t>(item.connectionId), item.message->address, item.message->tag);
    // The room asked for covers the header and the full payload. Without a link there is nothing
    // to wait for, and translateToUSBIP copes with a reply whose request is gone.
    if (link && !link->hasRoomFor(item.message->payloadLength + usbip::kHeaderSize))
        return false;
    handleWorkItem(std::move(item));
    return true;
}

// Sorts an item to its handler. False tells driverTxThreadRoutine to leave its loop. The item is
// taken by value, so the message lives until this method returns; handlers must copy what they
// want to keep.
bool LinuxClientDriver::handleWorkItem(DriverWorkItem item)
{
    MsgHeader* msg = item.message.get(); // freed with the item
    if (!msg)
        return false;
    // Compared before the id is narrowed to 16 bits below. In such an item the tag field carries
    // the attach token of the connection that ended, not a transfer tag.
    if (item.connectionId == kLinkEndedItem)
    {
        // The driver's own note, not a message for the local side.
        forgetLostDevice(msg->tag);
        return true;
    }
    if (isTracing())
        wxLogMessage("u->d:%02d %02d", static_cast<int>(msg->type), static_cast<int>(msg->address));
    const uint16_t connectionId = static_cast<uint16_t>(item.connectionId);
    bool end = false;
    switch (msgType(msg))
    {
    case MsgType::StopDriver:
        end = true;
        break;
    case MsgType::ConnectionClosed:
    {
        // The closed connection is named by the low 16 bits of the address field, not by the
        // item's own connection id: an address of 0x00010005 means connection 5.
        const uint16_t closed = static_cast<uint16_t>(msg->address & 0xffff);
        // A device whose BindAck was still queued when the connection
        // closed was attached after the closing detaches were queued.
        detachDevicesOf(false, closed);
        // Freed only after the detach: until then the kernel may still send requests that carry
        // these ids, and a new device must not get one of them.
        freeLocalDeviceIds(closed);
        forgetServerLines(closed);
        break;
    }
    case MsgType::BindAck:
        handleBindAck(msg, connectionId);
        break;
    case MsgType::UnbindAck:
        handleDeviceUnbindAckMsg(msg, connectionId);
        break;
    default:
        translateToUSBIP(msg, connectionId);
        break;
    }
    return !end;
}

std::unique_ptr<PendingUrb> LinuxClientDriver::takePendingUrb(uint16_t connectionId, uint32_t address, uint32_t tag)
{
    return pendingUrbs_.take(connectionId, address, tag);
}

// Answers one kernel request with the server's reply. The waiting request is found by connection,
// address and tag and taken out of pendingUrbs_, the reply is turned into a plan of header, data
// and iso descriptors, and the parts go out in one gathered write. The request is not put back
// when that write fails.
void LinuxClientDriver::translateToUSBIP(MsgHeader* msg, uint16_t connectionId)
{
    if (!usbip::isSubmitReply(msg->type))
    {
        // An UnlinkTransferAck answers a cancel whose request is gone
        // already; anything else is not a reply to the kernel at all.
        if (msgType(msg) != MsgType::UnlinkTransferAck)
            if (const auto note = serverLineDue(connectionId, kNotAReply))
                wxLogError("Unexpected msg->type %u response to usbip request%s", static_cast<unsigned>(msg->type),
                           *note);
        return;
    }
    const std::unique_ptr<PendingUrb> urb = takePendingUrb(connectionId, msg->address, msg->tag);
    if (!urb)
        return; // cancelled, or its connection closed

    // These values come from the kernel's request and not from the reply: the kernel matches
    // RET_SUBMIT by its own seqnum and knows nothing of the server's tag. The descriptors are only
    // pointed to, so urb has to outlive the plan.
    usbip::RequestInfo request;
    request.seqnum = urb->seqnum;
    request.devid = urb->devid;
    request.direction = urb->direction;
    request.ep = urb->ep;
    request.transferBufferLength = urb->transferBufferLength;
    request.packets = urb->numberOfPackets;
    request.isoDescriptors = urb->isoDescriptors.data();
    usbip::RetSubmitPlan plan;
    usbip::planRetSubmit(msg, request, &plan);
    // A malformed reply is logged but still answered below, because the kernel is waiting for this
    // request and would otherwise get no completion.
    if (plan.malformed)
        if (const auto note = serverLineDue(connectionId, kShortReply))
            wxLogError(
                "Reply type %u with %u payload bytes is too short for usbip request %u, answering it with an error%s",
                static_cast<unsigned>(msg->type), static_cast<unsigned>(msg->payloadLength), urb->seqnum, *note);

    // Only a SET_CONFIGURATION that succeeded changes the record; a device that refused it keeps
    // its old configuration. wValue holds the number of the new one.
    if (msgType(msg) == MsgType::CtrlTransferAck && plan.status == 0)
    {
        const transfer::SetupPacket setup = transfer::readSetup(urb->setup);
        if (transfer::isSetConfiguration(setup))
            setCurrentConfiguration(urb->address, urb->connectionId, setup.wValue);
    }

    // The entries point to the bytes and do not copy them, so msg, urb and plan must stay alive
    // and unchanged until writeReply returns. The order is that of the protocol: header, data,
    // then iso descriptors. The 2 in the reserve is for the first and the last of these.
    std::vector<struct iovec> iov;
    iov.reserve(2 + plan.data.size());
    iov.push_back({plan.header, sizeof(plan.header)});
    for (const usbip::Segment& segment : plan.data)
        iov.push_back({const_cast<uint8_t*>(segment.data), segment.length});
    if (!plan.isoDescriptors.empty())
        iov.push_back({plan.isoDescriptors.data(), plan.isoDescriptors.size()});
    size_t total = 0;
    for (const struct iovec& v : iov)
        total += v.iov_len;

    int error = 0;
    const size_t written = urb->link->writeReply(iov.data(), static_cast<int>(iov.size()), &error);
    // Past this point there is only logging. The request is already taken, so the rest of a partly
    // written reply is not sent later.
    if (written == total || ignoredWriteError(error))
        return;
    const unsigned long code = syserr::number(error);
    switch (msgType(msg))
    {
    case MsgType::ClearHaltAck:
        if (written == 0)
            wxLogError("Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)", code, syserr::text(error));
        else
            wxLogError("Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)", code, syserr::text(error));
        break;
    case MsgType::IsoTransferAck:
        wxLogError("Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)", code, syserr::text(error));
        break;
    default:
        // The count tells how far the reply got: nothing, part of the header, the header without
        // any data, or the header with part of what follows.
        if (written == 0)
            wxLogError("Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", code, syserr::text(error));
        else if (written < usbip::kHeaderSize)
            wxLogError("Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)", code, syserr::text(error));
        else if (written == usbip::kHeaderSize)
            wxLogError("Failed to send retSubmit IN data, error %lu (%s)", code, syserr::text(error));
        else
            wxLogError("Failed to send entire retSubmit IN data, error %lu (%s)", code, syserr::text(error));
        break;
    }
}

// Keeps the record in step with the configuration the device was last told to use. A device
// without a record is left alone, since it may have been detached while the request was under way.
void LinuxClientDriver::setCurrentConfiguration(uint32_t address, uint16_t connectionId, uint32_t configuration)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
    auto it = deviceRecords_.find(DeviceKey{address, connectionId});
    if (it == deviceRecords_.end())
        return;
    if (it->second->currentConfiguration != configuration)
    {
        // The cached types belong to the configuration they were read from.
        it->second->currentConfiguration = configuration;
        it->second->endpointTypes.clear();
    }
}

// Used where the server still counts the device as ours though it is not attached here: a refused
// SuperSpeed device, a failed attach, a lost kernel connection.
void LinuxClientDriver::postStopUsing(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    bus::postPayload(EventId::PerformStopUsingDevice, payload);
}

// Ends in one of three ways: a device that is already attached is left as it is, a failure gives
// the device back through postStopUsing, and a success is noted with addBoundDevice under the port
// it got.
void LinuxClientDriver::handleBindAck(MsgHeader* msg, uint16_t connectionId)
{
    const uint32_t address = msg->address;
    {
        // The lock covers the look-up alone. bindDevice locks the same mutex again, which a
        // std::mutex does not allow while this thread still holds it.
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        if (deviceRecords_.count(DeviceKey{address, connectionId}))
        {
            // Attaching it again would leave the first port attached with
            // nothing to detach it.
            if (const auto note = serverLineDue(connectionId, kRepeatedBindAck))
                wxLogWarning("Device %u of connection %u is attached already, its repeated BindAck is ignored%s",
                             address, static_cast<unsigned>(connectionId), *note);
            return;
        }
    }

    const transfer::BindAckView view = transfer::readBindAck(msg);
    // Speed codes from 3 up are SuperSpeed, which the old sysfs layout cannot take. A BindAck that
    // carries no speed is not refused here and goes on to bindDevice.
    if (view.hasSpeed && view.speedCode >= 3 && !usesNewSysfsLayout())
    {
        const wxString name = deviceName(view.name);
        // The line and the box (a line of the console too) go together.
        const auto note = serverLineDue(connectionId, kSuperSpeed);
        if (note)
            wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux "
                         "kernel 4.13 or later%s",
                         name, *note);
        // Posted even when note is empty: the limit on repeated lines concerns the texts, not
        // giving the device back.
        postStopUsing(address, connectionId);
        if (note)
        {
            MessageBoxEvent box(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or "
                                                 "port before using.\nOR use Linux kernel 4.13 or later%s",
                                                 name, *note),
                                kWarningBoxStyle);
            bus::postPayload(EventId::DisplaySingleMessageBox, box);
        }
        return;
    }

    const int port = bindDevice(msg, connectionId);
    // Port 0 is a valid port, so only negative values mean failure.
    if (port >= 0)
        addBoundDevice(address, connectionId, port);
    else
        postStopUsing(address, connectionId); // the server must not keep it bound to us
}

// Attaches one device and returns its vhci_hcd port, or a negative value. The order is fixed:
// local id and port first, then a connection to the driver's own listener, the token, the device
// record, and last the line that makes the kernel use the device. The early returns close the
// socket through socketFd.
int LinuxClientDriver::bindDevice(MsgHeader* msg, uint16_t connectionId)
{
    const uint32_t address = msg->address;
    const transfer::BindAckView view = transfer::readBindAck(msg);
    if (!view.complete)
    {
        wxLogError("BindAck of device %u holds %u payload bytes, too few for its device block; not attached", address,
                   static_cast<unsigned>(msg->payloadLength));
        return -1;
    }
    // Without a local id no request of the device could reach its server.
    const uint8_t localId = compressAddress(address, connectionId);
    if (localId == 0)
        return -1;

    const bool newLayout = usesNewSysfsLayout();
    const int speed = vhci::kernelSpeedFromBindAck(view.speedCode);
    const int port = usbip_vhci_get_free_port(kernel_, newLayout, speed);
    if (port == kNoFreeVhciPort)
    {
        if (const auto note = serverLineDue(connectionId, kNoFreePort))
            wxLogError("There are no more free vhci_hcd ports, this device cant be attached!%s", *note);
        return -1;
    }
    // Other negative results are passed on without a line here; handleBindAck looks only at the
    // sign.
    if (port < 0)
        return port;

    const UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socketFd.get();
    if (fd < 0)
    {
        wxLogError("socket create failed, error %lu (%s)", syserr::number(errno), syserr::text(errno));
        return -1;
    }
    struct sockaddr_un listener;
    const socklen_t length = listenerAddress(kernel_.usbipListenerName(), &listener);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&listener), length) != 0)
    {
        wxLogError("connect failed, error %lu (%s)", syserr::number(errno), syserr::text(errno));
        return -1;
    }

    // When the counter has come round to 0, this device gets token 1 and the counter moves on to
    // 2.
    if (nextAttachToken_ == 0) // 0 means "no token"
        nextAttachToken_ = 1;
    const uint32_t token = nextAttachToken_++;
    // The token has to be the first thing on the connection, before the attach lets the kernel
    // write its own messages there. MSG_NOSIGNAL turns a closed listener into an error here
    // instead of a SIGPIPE for the process.
    if (send(fd, &token, sizeof(token), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(token)))
    {
        wxLogError("Sending the device token to the USB/IP listener failed, error %lu (%s)", syserr::number(errno),
                   syserr::text(errno));
        return -1;
    }

    // Recorded before the kernel may use the device, so that no early
    // request finds it missing.
    const DeviceKey key{address, connectionId};
    {
        auto record = std::make_unique<DeviceRecord>();
        record->port = port;
        record->attachToken = token;
        // Copied into the record, because the message is freed with its work item.
        record->deviceBlock.assign(view.deviceBlock, view.deviceBlock + view.deviceBlockLength);
        // Configuration 1 is assumed until a successful SET_CONFIGURATION says otherwise.
        record->currentConfiguration = 1;
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        deviceRecords_[key] = std::move(record);
    }

    // The line names the socket by its descriptor number, which means something only in this
    // process and only while socketFd is open.
    const std::string line = vhci::formatAttachLine(port, fd, localId, speed);
    if (!usbip_vhci_attach_device(kernel_, newLayout, line, address, port))
    {
        {
            // Without this a later BindAck of the device would be ignored as a repeated one.
            std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
            deviceRecords_.erase(key);
        }
        return -1;
    }
    // The kernel holds its own reference to the connection from here on;
    // ours is closed on return.
    return port;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(MsgHeader* msg, uint16_t connectionId)
{
    detachDevice(msg->address, connectionId);
}

// Takes the record out first and writes to sysfs after the lock is released. With the record gone,
// the note that this connection ended finds no token in forgetLostDevice and is not reported as a
// loss. The bound device entry is removed even when there was no record.
void LinuxClientDriver::detachDevice(uint32_t address, uint16_t connectionId)
{
    std::unique_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        auto it = deviceRecords_.find(DeviceKey{address, connectionId});
        if (it != deviceRecords_.end())
        {
            record = std::move(it->second);
            deviceRecords_.erase(it);
        }
    }
    if (record)
        usbip_vhci_detach_device(kernel_, usesNewSysfsLayout(), record->port);
    removeBoundDevice(address, connectionId);
}

// Handles a kernel connection that ended without a detach from us. The device is looked up by
// token because its address may be in use again: if it was detached as token 4 and attached anew
// as token 5, a late note for 4 must not remove the new record. Nothing is written to sysfs, as
// the port is already free.
void LinuxClientDriver::forgetLostDevice(uint32_t attachToken)
{
    DeviceKey key{0, 0};
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        auto it = std::find_if(deviceRecords_.begin(), deviceRecords_.end(),
                               [&](const auto& entry) { return entry.second->attachToken == attachToken; });
        if (it == deviceRecords_.end())
            return; // detached by us: that is what ended the connection
        key = it->first;
        port = it->second->port;
        deviceRecords_.erase(it);
    }
    wxLogWarning("The USB/IP connection of device %u (connection %u) ended, vhci_hcd port %d is free again",
                 key.address, static_cast<unsigned>(key.connectionId), port);
    removeBoundDevice(key.address, key.connectionId);
    postStopUsing(key.address, key.connectionId);
}

void LinuxClientDriver::detachDevicesOf(bool allConnections, uint16_t connectionId)
{
    // The keys are gathered first because detachDevice locks the mutex itself and erases from the
    // map being walked. connectionId plays no part when allConnections is true.
    std::vector<DeviceKey> keys;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        for (const auto& entry : deviceRecords_)
            if (allConnections || entry.first.connectionId == connectionId)
                keys.push_back(entry.first);
    }
    for (const DeviceKey& key : keys)
        detachDevice(key.address, key.connectionId);
}
