// LinuxClientDriver, kernel side: one receive thread per USB/IP connection
// reads the kernel's requests, turns CMD_SUBMIT into server transfer
// requests and CMD_UNLINK into cancels, and answers what needs no server.
#include "usbip/LinuxClientDriver.h"

#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "payloads/SystemError.h"
#include "usbip/DeviceDescriptors.h"
#include "usbip/LinkReader.h"
#include "usbip/TransferMessages.h"
#include "usbip/UsbipLink.h"
#include "usbip/UsbipReplies.h"

namespace {

// EBADF and EPIPE are what a write gives on a closed descriptor or to a peer that has gone. A
// cancel's answer lost that way is not worth a log line.
bool ignoredWriteError(int error)
{
    return error == EBADF || error == EPIPE;
}

// Reads `length` bytes of a request body, logging like the header read.
bool readInto(LinkReader& reader, uint8_t* into, size_t length, const char* failedText, const char* partialText)
{
    // Both texts serve as format strings for an error number and its description, so they need %lu
    // and %s in that order. A short read with errno 0 is the end of the stream: it fails like the
    // others but logs nothing.
    const ssize_t n = reader.read(into, length);
    if (n < 0)
    {
        wxLogError(failedText, syserr::number(errno), syserr::text(errno));
        return false;
    }
    if (static_cast<size_t>(n) < length)
    {
        if (errno != 0)
            wxLogError(partialText, syserr::number(errno), syserr::text(errno));
        return false;
    }
    return true;
}

bool readBody(LinkReader& reader, std::vector<uint8_t>* buffer, size_t length, const char* failedText,
              const char* partialText)
{
    // The buffer is shared by successive requests and may be longer than this one. After a body of
    // 4096 bytes, one of 512 leaves size() at 4096 with old bytes behind the first 512, so users
    // must go by the request's length and never by size().
    if (buffer->size() < length)
        buffer->resize(length); // grows only, new bytes zero-filled
    return readInto(reader, buffer->data(), length, failedText, partialText);
}

const char kOutDataFailed[] = "Receive submit usbip out data failed, error %lu (%s)";
const char kOutDataPartial[] = "Received partial usbip out data, error %lu (%s)";

} // namespace

// Runs for the life of one connection: the attach token first, then one header after another, each
// followed by the body its command announces. The stream has no markers to find the next header
// by, so each body must be read in full before the loop goes round. Where that cannot be done the
// loop breaks, and the cleanup below it runs on every way out.
void LinuxClientDriver::usbipRxThreadRoutine(RxThread* self)
{
    const std::shared_ptr<UsbipLink> link = self->link;
    LinkReader reader(link->fd());
    std::vector<uint8_t> outData;
    std::vector<uint8_t> isoDescriptors;
    uint8_t header[usbip::kHeaderSize];

    uint32_t attachToken = 0;
    // A short read may have filled part of the token, so it is set back to 0. Zero means that no
    // device is known: the loop is skipped and no ConnectionClosed message is queued at the end.
    if (reader.read(&attachToken, sizeof(attachToken)) != static_cast<ssize_t>(sizeof(attachToken)))
        attachToken = 0;

    while (attachToken)
    {
        const ssize_t n = reader.read(header, sizeof(header));
        if (n < 0)
        {
            wxLogError("Receive usbip header failed, error %lu (%s)", syserr::number(errno), syserr::text(errno));
            break;
        }
        if (static_cast<size_t>(n) < sizeof(header))
        {
            // errno 0: the kernel closed the connection (detach).
            if (errno != 0)
                wxLogError("Received partial usbip header, error %lu (%s)", syserr::number(errno), syserr::text(errno));
            break;
        }

        const usbip::BasicHeader base = usbip::decodeBasicHeader(header);
        if (base.command == usbip::kCmdSubmit)
        {
            usbip::CmdSubmit cmd = usbip::decodeCmdSubmit(header);
            // Zero packets means a request that is not isochronous. A negative result means the
            // count was not accepted, and then the length of the descriptors that follow is
            // unknown, so the connection cannot be read any further. The check must come before
            // the cast back to unsigned.
            const int64_t packets = usbip::isoPacketCount(cmd.numberOfPackets);
            if (packets < 0)
            {
                wxLogError("usbip request %u announces %u isochronous packets, closing the device connection",
                           cmd.base.seqnum, cmd.numberOfPackets);
                break;
            }
            cmd.numberOfPackets = static_cast<uint32_t>(packets);
            const bool out = cmd.base.direction == usbip::kDirOut;
            // Only an OUT request has data behind its header. Shortening its length would leave
            // the rest of that data in the stream to be taken for the next header, whereas an IN
            // length can be lowered without touching the stream.
            if (cmd.transferBufferLength > transfer::kMaxTransferLength)
            {
                if (out)
                {
                    wxLogError("usbip request %u carries %u bytes, more than a message may hold, closing the "
                               "device connection",
                               cmd.base.seqnum, cmd.transferBufferLength);
                    break;
                }
                // An IN request asks for no more than a reply can carry.
                cmd.transferBufferLength = transfer::kMaxTransferLength;
            }
            const bool withData = out && cmd.transferBufferLength > 0;
            if (packets > 0)
            {
                // An isochronous OUT request carries its data first and its packet descriptors
                // after it, so these two reads cannot change places. An IN request has the
                // descriptors alone.
                if (withData &&
                    !readBody(reader, &outData, cmd.transferBufferLength,
                              "Receive submit usbip (iso out) data failed, error %lu (%s)",
                              "Received partial usbip (iso out) data, error %lu (%s)"))
                    break;
                if (!readBody(reader, &isoDescriptors, static_cast<size_t>(packets) * usbip::kIsoDescriptorSize,
                              "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                              "Received partial usbip (iso packet setup) data, error %lu (%s)"))
                    break;
            }
            else if (withData)
            {
                // NotTaken means that nothing has been read yet, so readBody below can fetch the
                // same data. After ReadFailed part of it may be gone and no second read may be
                // tried. A submitted request is already pending and sent, so it must not reach the
                // translation below as well.
                const DirectOut direct = submitBulkOutDirect(cmd, reader, link);
                if (direct == DirectOut::Submitted)
                    continue;
                if (direct == DirectOut::ReadFailed ||
                    !readBody(reader, &outData, cmd.transferBufferLength, kOutDataFailed, kOutDataPartial))
                    break;
            }
            // False comes back only when the local answer to SET_ADDRESS could not be written in
            // full. A request that no server can take returns true and the connection goes on.
            if (!translateCmdSubmitToZorvane(cmd, withData ? outData.data() : nullptr,
                                             packets > 0 ? isoDescriptors.data() : nullptr, link))
                break;
        }
        else if (base.command == usbip::kCmdUnlink)
        {
            // A cancel is complete in its header; no body has to be read.
            translateUnlinkSubmitToZorvane(usbip::decodeCmdUnlink(header), link);
        }
        else
        {
            wxLogError("Unknown usbip header.base.command %u ", base.command);
        }
    }

    // Nothing may answer this connection any more: forget its requests, let
    // a reply being written finish, then close.
    pendingUrbs_.removeLink(link.get());
    // The requests are removed first, so that a server reply arriving during the close finds none
    // of them for this connection.
    link->close();
    if (attachToken)
    {
        // Tell the transmit thread, in order with its own work.
        if (MsgPtr ended = allocMsg(MsgType::ConnectionClosed, 0))
        {
            ended->tag = attachToken;
            queueDriverWork(std::move(ended), kLinkEndedItem);
        }
    }
    // Set last, because reapFinishedRxThreads joins the threads that show this flag. Set any
    // earlier, it would make the accept thread wait for the cleanup above.
    self->done = true;
}

// Copies what a later reply or cancel needs, since the header and the descriptor buffer are
// overwritten by the next request. The caller fills in address and connectionId and adds the
// result to pendingUrbs_; until then neither a reply nor a cancel can find it.
std::unique_ptr<PendingUrb> LinuxClientDriver::newPendingUrb(const usbip::CmdSubmit& cmd,
                                                              const uint8_t* isoDescriptors,
                                                              const std::shared_ptr<UsbipLink>& link)
{
    auto urb = std::make_unique<PendingUrb>();
    urb->command = cmd.base.command;
    urb->seqnum = cmd.base.seqnum;
    urb->devid = cmd.base.devid;
    urb->direction = cmd.base.direction;
    urb->ep = cmd.base.ep;
    urb->transferFlags = cmd.transferFlags;
    urb->transferBufferLength = cmd.transferBufferLength;
    urb->startFrame = cmd.startFrame;
    urb->numberOfPackets = cmd.numberOfPackets;
    urb->interval = cmd.interval;
    std::memcpy(urb->setup, cmd.setup, sizeof(urb->setup));
    if (isoDescriptors && cmd.numberOfPackets)
        urb->isoDescriptors.assign(isoDescriptors,
                                   isoDescriptors + static_cast<size_t>(cmd.numberOfPackets) * usbip::kIsoDescriptorSize);
    // The shared pointer keeps the link object alive for as long as the request exists, even after
    // the receive thread is gone.
    urb->link = link;
    return urb;
}

// Answers from the device record's cache, or searches the descriptors once and remembers the type
// found. False means that the device has no record or the endpoint was not found; a failure is not
// cached, so the next request searches again.
bool LinuxClientDriver::endpointType(uint32_t address, uint16_t connectionId, uint8_t endpointAddress,
                                     uint8_t* type)
{
    // Held to the end of the method, because `record` belongs to a map entry and would dangle if
    // another thread erased the entry meanwhile.
    std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
    auto it = deviceRecords_.find(DeviceKey{address, connectionId});
    if (it == deviceRecords_.end())
        return false;
    DeviceRecord& record = *it->second;
    auto cached = record.endpointTypes.find(endpointAddress);
    if (cached != record.endpointTypes.end())
    {
        *type = cached->second;
        return true;
    }
    // The current configuration matters, since the same endpoint address may have a different type
    // in another one.
    if (!descriptors::findEndpointType(record.deviceBlock.data(), record.deviceBlock.size(),
                                       record.currentConfiguration, endpointAddress, type))
        return false;
    record.endpointTypes[endpointAddress] = *type;
    return true;
}

// Reads the data directly into the outgoing message and so saves the copy through outData. Every
// NotTaken must be returned before the first byte is read, as the caller then reads the same data
// itself.
LinuxClientDriver::DirectOut LinuxClientDriver::submitBulkOutDirect(const usbip::CmdSubmit& cmd, LinkReader& reader,
                                                                     const std::shared_ptr<UsbipLink>& link)
{
    if (cmd.base.ep == 0)
        return DirectOut::NotTaken;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    const uint32_t endpoint = transfer::endpointWord(cmd.base.direction, cmd.base.ep);
    uint8_t type = 0;
    // The order of the tests counts: localDeviceSlot fills in the address and connection that
    // endpointType looks up. Isochronous endpoints need a different message, which
    // translateCmdSubmitToZorvane builds.
    if (!localDeviceSlot(cmd.base.devid, &address, &connectionId) ||
        !endpointType(address, connectionId, static_cast<uint8_t>(endpoint), &type) ||
        type == descriptors::kTypeIsochronous)
        return DirectOut::NotTaken;
    MsgPtr msg = transfer::buildBulkIntOutForData(
        cmd.base.seqnum, address, endpoint, cmd.transferFlags,
        type == descriptors::kTypeBulk ? transfer::kEndpointTypeBulk : transfer::kEndpointTypeInterrupt,
        cmd.transferBufferLength);
    // Without a message there is nowhere to put the data. The caller's buffered path still takes
    // it off the stream, which keeps the next header in its place.
    if (!msg)
        return DirectOut::NotTaken;
    // Nothing is pending or sent at this point, so a failed read has only the unsent message to
    // drop.
    if (!readInto(reader, transfer::bulkIntData(msg.get()), cmd.transferBufferLength, kOutDataFailed,
                  kOutDataPartial))
        return DirectOut::ReadFailed;
    std::unique_ptr<PendingUrb> urb = newPendingUrb(cmd, nullptr, link);
    urb->address = address;
    urb->connectionId = connectionId;
    // In place before the request can leave, so the quickest reply finds it.
    pendingUrbs_.add(std::move(urb));
    handleDriverRxMsg(std::move(msg), connectionId);
    return DirectOut::Submitted;
}

// Turns one request, its body already read, into a server message and a pending entry. outData is
// null when there is no OUT data and isoDescriptors is null when there are no packets. True means
// that the connection may go on, not that the request was sent.
bool LinuxClientDriver::translateCmdSubmitToZorvane(const usbip::CmdSubmit& cmd, const uint8_t* outData,
                                                    const uint8_t* isoDescriptors,
                                                    const std::shared_ptr<UsbipLink>& link)
{
    if (cmd.base.ep == 0)
        return translateUSBIPCtrlRequestToZorvane(cmd, outData, link);

    std::unique_ptr<PendingUrb> urb = newPendingUrb(cmd, isoDescriptors, link);
    uint32_t address = 0;
    uint16_t connectionId = 0;
    const uint8_t endpointAddress = static_cast<uint8_t>(transfer::endpointWord(cmd.base.direction, cmd.base.ep));
    uint8_t type = 0;
    if (!localDeviceSlot(cmd.base.devid, &address, &connectionId) ||
        !endpointType(address, connectionId, endpointAddress, &type))
    {
        wxLogInfo("Unknown endpoint type for device %u, ep %u", cmd.base.devid, cmd.base.ep);
        // Nothing goes to a server; the request stays known so that the
        // kernel's cancel of it is answered.
        urb->address = 0;
        // Connection 0 is what translateUnlinkSubmitToZorvane tests: it then answers the kernel
        // without sending a cancel to a server.
        urb->connectionId = 0;
        pendingUrbs_.add(std::move(urb));
        return true;
    }

    const uint32_t endpoint = transfer::endpointWord(cmd.base.direction, cmd.base.ep);
    // The two lengths differ by direction: an IN request for 512 bytes passes 512 as the length
    // wanted and 0 as the data carried, while an OUT request of 512 passes 512 for both.
    const uint32_t outLength = outData ? cmd.transferBufferLength : 0;
    MsgPtr msg;
    if (type == descriptors::kTypeIsochronous)
        msg = transfer::buildIsoTransfer(cmd.base.seqnum, address, endpoint, cmd.transferFlags,
                                         cmd.transferBufferLength, cmd.startFrame, isoDescriptors,
                                         cmd.numberOfPackets, outData, outLength);
    else
        msg = transfer::buildBulkIntTransfer(
            cmd.base.seqnum, address, endpoint, cmd.transferFlags,
            type == descriptors::kTypeBulk ? transfer::kEndpointTypeBulk : transfer::kEndpointTypeInterrupt,
            cmd.transferBufferLength, outData, outLength);

    // Both must be set before the table takes the entry: replies are matched by connection and
    // address as well as by tag, and a cancel needs them to reach the right device.
    urb->address = address;
    urb->connectionId = connectionId;
    // In place before the request can leave, so the quickest reply finds it.
    pendingUrbs_.add(std::move(urb));
    if (msg)
        handleDriverRxMsg(std::move(msg), connectionId);
    else
        wxLogError("Out of memory building the transfer request for device %u, ep %u", cmd.base.devid, cmd.base.ep);
    return true;
}

// Handles endpoint 0 in three ways: SET_ADDRESS is answered here and never becomes pending,
// clearing an endpoint halt gets a message of its own, and any other request goes out as a control
// transfer with its setup packet.
bool LinuxClientDriver::translateUSBIPCtrlRequestToZorvane(const usbip::CmdSubmit& cmd, const uint8_t* outData,
                                                           const std::shared_ptr<UsbipLink>& link)
{
    const transfer::SetupPacket setup = transfer::readSetup(cmd.setup);
    if (transfer::isSetAddress(setup))
    {
        // The device already has its address on the server's side.
        uint8_t reply[usbip::kHeaderSize];
        usbip::buildSetAddressReply(cmd.base, reply);
        struct iovec iov = {reply, sizeof(reply)};
        int error = 0;
        const size_t written = link->writeReply(&iov, 1, &error);
        if (written == 0 && error)
        {
            wxLogError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)", syserr::number(error),
                       syserr::text(error));
            return false;
        }
        // Part of a header would leave the kernel taking the start of the next reply for the rest
        // of this one, so a partial write ends the connection too. Zero bytes without an error
        // also ends up here.
        if (written < sizeof(reply))
        {
            wxLogError("Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)",
                       syserr::number(error), syserr::text(error));
            return false;
        }
        return true;
    }

    std::unique_ptr<PendingUrb> urb = newPendingUrb(cmd, nullptr, link);
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!localDeviceSlot(cmd.base.devid, &address, &connectionId))
    {
        // The device's connection has closed: no server takes it. Keep the
        // request for the kernel's cancel.
        pendingUrbs_.add(std::move(urb));
        return true;
    }

    MsgPtr msg;
    // In this request wIndex holds the endpoint address, in which bit 0x80 marks IN: 0x81 is IN
    // endpoint 1, 0x02 is OUT endpoint 2.
    if (transfer::isClearEndpointHalt(setup))
        msg = transfer::buildClearHalt(cmd.base.seqnum, address, setup.wIndex);
    else
        msg = transfer::buildCtrlTransfer(cmd.base.seqnum, address, cmd.transferFlags, cmd.setup, outData,
                                          outData ? cmd.transferBufferLength : 0);
    urb->address = address;
    urb->connectionId = connectionId;
    pendingUrbs_.add(std::move(urb));
    if (msg)
        handleDriverRxMsg(std::move(msg), connectionId);
    else
        wxLogError("Out of memory building the control request for device %u", cmd.base.devid);
    return true;
}

// Takes the request out of the table, sends the server a cancel and answers the kernel at once,
// without waiting for the server. A reply that still comes from the server no longer finds the
// request.
void LinuxClientDriver::translateUnlinkSubmitToZorvane(const usbip::CmdUnlink& cmd,
                                                       const std::shared_ptr<UsbipLink>& link)
{
    // Look up and remove in one step: either this cancel or the reply gets
    // the request, never both.
    const std::unique_ptr<PendingUrb> victim = pendingUrbs_.takeForUnlink(link.get(), cmd.unlinkSeqnum);
    if (!victim)
        return; // its reply is written or on its way

    // Connection 0 marks a request that was never sent to a server, so only the kernel's answer is
    // left to do.
    if (victim->connectionId != 0)
    {
        // Two sequence numbers are in play. If request 7 is cancelled by a command numbered 9, the
        // server is told 7, the transfer to stop, while the kernel's answer below carries 9, the
        // command it replies to. Direction and endpoint come from the cancelled request in both.
        MsgPtr msg = transfer::buildUnlinkTransfer(cmd.unlinkSeqnum, victim->address,
                                                       transfer::endpointWord(victim->direction, victim->ep));
        if (msg)
            handleDriverRxMsg(std::move(msg), victim->connectionId);
    }

    uint8_t reply[usbip::kHeaderSize];
    usbip::buildRetUnlink(cmd.base.seqnum, cmd.base.devid, victim->direction, victim->ep, usbip::kStatusUnlinked,
                          reply);
    struct iovec iov = {reply, sizeof(reply)};
    int error = 0;
    const size_t written = link->writeReply(&iov, 1, &error);
    // Unlike the SET_ADDRESS answer, a failure here is at most logged and does not end the receive
    // loop.
    if (error && !ignoredWriteError(error))
    {
        if (written == 0)
            wxLogError("Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
                       syserr::number(error), syserr::text(error));
        else
            wxLogError("Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)", syserr::number(error),
                       syserr::text(error));
    }
}
