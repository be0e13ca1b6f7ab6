// Fuzzes the pure parts of the USB/IP bridge that read outside input: a
// server's transfer reply turned into the kernel's RET_SUBMIT (against a
// request whose fields also come from the input), the endpoint walk over a
// device block, the free-port search over a vhci_hcd status text, and the
// kernel-event parsers (datagram, header kinds, vhci_hcd location, the port
// of a bus id in a status text).
// Every planned reply must stay inside the bytes it was given, keep
// actual_length of an IN transfer equal to the bytes that follow, and carry
// no data for an OUT transfer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection/MsgHeader.h"
#include "payloads/ByteOrder.h"
#include "usbip/DeviceDescriptors.h"
#include "usbip/Uevent.h"
#include "usbip/UsbipReplies.h"
#include "usbip/VhciStatus.h"

namespace {

constexpr size_t kRequestBytes = 16;

void checkPlan(const usbip::RetSubmitPlan& plan, const uint8_t* begin, size_t size, const usbip::RequestInfo& request)
{
    size_t total = 0;
    for (const usbip::Segment& segment : plan.data)
    {
        if (segment.length == 0)
            continue;
        if (segment.data < begin || segment.data + segment.length > begin + size)
            abort(); // IN data from outside the reply
        total += segment.length;
    }
    if (request.direction == 1 && request.packets == 0 && !plan.malformed && total != plan.actualLength)
        abort(); // IN: actual_length must equal the bytes that follow
    if (request.direction == 0 && total != 0)
        abort(); // OUT: nothing follows the header
    if (plan.actualLength > request.transferBufferLength)
        abort(); // more than the kernel's buffer holds
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The request: direction, packet count (0..8), buffer length.
    if (size >= kRequestBytes)
    {
        usbip::RequestInfo request;
        request.seqnum = byteorder::le32(data);
        request.direction = data[4] & 1;
        request.ep = data[5] & 15;
        request.packets = data[6] % 9;
        request.transferBufferLength = byteorder::le32(data + 8) % (1u << 20);
        std::vector<uint8_t> isoDescriptors(request.packets * 16);
        for (size_t i = 0; i < isoDescriptors.size(); ++i)
            isoDescriptors[i] = data[(12 + i) % size];
        request.isoDescriptors = isoDescriptors.data();

        // The reply: the rest of the input as header and payload, with the
        // payload length the block really has.
        const size_t rest = size - kRequestBytes;
        if (rest >= kMsgHeaderSize)
        {
            const uint32_t payloadLength = static_cast<uint32_t>(rest - kMsgHeaderSize);
            if (const MsgPtr reply = allocMsg(MsgType::CtrlTransferAck, payloadLength))
            {
                std::memcpy(reply.get(), data + kRequestBytes, rest);
                reply->payloadLength = payloadLength;
                usbip::RetSubmitPlan plan;
                if (usbip::planRetSubmit(reply.get(), request, &plan))
                    checkPlan(plan, reinterpret_cast<const uint8_t*>(reply.get()), rest, request);
            }
        }
    }

    // The endpoint walk over the whole input as a device block.
    if (size >= 2)
    {
        uint8_t type = 0;
        descriptors::findEndpointType(data + 2, size - 2, data[0], data[1], &type);
    }

    // The free-port search over the input as a status text.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.push_back('\0');
    const int speed = size ? data[0] % 6 : 3;
    vhci::findFreePort(text.c_str(), true, speed);
    vhci::findFreePort(text.c_str(), false, speed);

    // A kernel event datagram; its header through every header parser, and
    // the input as a status text searched for a bus id taken from it.
    uevent::Message event;
    if (uevent::parse(data, size, &event))
    {
        uevent::classify(event.header);
        uevent::isSoundCapturePath(event.header);
        uevent::deviceNodeName(event.header);
        uevent::VhciLocation location;
        if (uevent::locateVhciDevice(event.header, &location))
            vhci::portOfBusId(text, location.busId);
    }
    vhci::portOfBusId(text, size > 4 ? text.substr(0, 4) : "1-1");
    return 0;
}
