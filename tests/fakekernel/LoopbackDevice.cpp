/*
 * Plays the server end of one shared USB device, turning each incoming transfer message into
 * replies whose payloads are laid out by hand in little-endian form. Callers enter through
 * handle(), which holds the mutex while it dispatches on the message type to the control,
 * bulk/interrupt or isochronous code. Bytes written to the bulk OUT endpoint queue up in loop_ and
 * feed bulk INs. An IN that finds the queue empty waits in held_ until an OUT supplies data or an
 * unlink removes it. Replies to transfers carry the request's tag, context and address, so even
 * delayed ones can be matched.
 */
#include "tests/fakekernel/LoopbackDevice.h"

#include <algorithm>
#include <cstring>

namespace fakekernel {

namespace {

// Assembling byte by byte works at unaligned offsets such as p + 9 and on hosts of either byte
// order.
uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Lowest byte first: 512 becomes 00 02 00 00. Negative statuses are cast by the callers, so -32
// becomes e0 ff ff ff.
void wr32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const uint8_t* payloadOf(const MsgHeader* m)
{
    return reinterpret_cast<const uint8_t*>(m) + 33;
}

uint8_t* payloadOf(MsgHeader* m)
{
    return reinterpret_cast<uint8_t*>(m) + 33;
}

uint8_t* payloadOf(const MsgPtr& m) { return payloadOf(m.get()); }

// A reply echoing the request's tag, context and address.
MsgPtr replyTo(const MsgHeader* request, MsgType type, uint32_t payloadLength)
{
    MsgPtr reply = allocMsg(type, payloadLength);
    reply->tag = request->tag;
    std::memcpy(reply->context, request->context, sizeof(reply->context));
    reply->address = request->address;
    return reply;
}

// The total length in bytes 2 and 3 must match the array: 9 + 9 + 5 * 7 = 53. Adding an endpoint
// means changing that total and the interface's endpoint count, and giving the new address a
// branch in bulkInt() or iso().
const uint8_t kConfig1[] = {
    0x09, 0x02, 0x35, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration 1, 53 bytes
    0x09, 0x04, 0x00, 0x00, 0x05, 0xff, 0x00, 0x00, 0x00, // interface 0, 5 endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,             // bulk IN 0x81
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,             // bulk OUT 0x02
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,             // interrupt IN 0x83
    0x07, 0x05, 0x84, 0x05, 0x00, 0x04, 0x01,             // isochronous IN 0x84
    0x07, 0x05, 0x05, 0x05, 0x00, 0x04, 0x01,             // isochronous OUT 0x05
};
const uint8_t kConfig2[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x02, 0x00, 0x80, 0x32, // configuration 2, 32 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x86, 0x02, 0x00, 0x02, 0x00, // bulk IN 0x86
    0x07, 0x05, 0x07, 0x03, 0x08, 0x00, 0x04, // interrupt OUT 0x07
};

// Fixed room for the descriptors in a BindAck, so the name's offset doesn't depend on how long
// they are. descriptors() must not outgrow it.
constexpr size_t kDeviceBlockSize = 65553;
// Linux's -EPIPE, the usual code for a stalled endpoint.
constexpr int32_t kStall = -32;

} // namespace

LoopbackDevice::LoopbackDevice(uint8_t speedCode) : speedCode_(speedCode) {}

std::vector<uint8_t> LoopbackDevice::descriptors() const
{
    // Speed changes two bytes of the device descriptor: the USB version's high byte (3 or 2) and
    // the endpoint 0 packet size, which is the exponent 9 (2^9 = 512) at super speed and a plain
    // 64 otherwise.
    const bool super = speedCode_ >= 3;
    std::vector<uint8_t> d = {0x12, 0x01, 0x00, static_cast<uint8_t>(super ? 0x03 : 0x02), 0x00, 0x00, 0x00,
                              static_cast<uint8_t>(super ? 0x09 : 0x40), 0x09, 0x12, 0x01, 0x00, 0x00, 0x01,
                              0x01, 0x02, 0x03, 0x02};
    d.insert(d.end(), std::begin(kConfig1), std::end(kConfig1));
    d.insert(d.end(), std::begin(kConfig2), std::end(kConfig2));
    return d;
}

MsgPtr LoopbackDevice::makeBindAck(uint32_t address, const std::string& name) const
{
    // State word (4), speed (1), descriptor block, then the name with its terminating NUL. No lock
    // is needed, as only the constant speedCode_ is read.
    const uint32_t length = static_cast<uint32_t>(5 + kDeviceBlockSize + name.size() + 1);
    MsgPtr msg = allocMsg(MsgType::BindAck, length);
    msg->address = address;
    uint8_t* p = payloadOf(msg);
    wr32(p, 1); // bound
    p[4] = speedCode_;
    const std::vector<uint8_t> block = descriptors();
    std::memcpy(p + 5, block.data(), block.size());
    std::memcpy(p + 5 + kDeviceBlockSize, name.c_str(), name.size() + 1);
    return msg;
}

std::vector<uint8_t> LoopbackDevice::stringDescriptor(uint8_t index) const
{
    if (index == 0)
        return {0x04, 0x03, 0x09, 0x04};
    static const char* const texts[] = {"", "zvtest", "fake loop device", "0001"};
    // An empty result makes control() answer with a stall.
    if (index > 3)
        return {};
    // The length byte is filled in last. Each character becomes a UTF-16LE unit with a zero high
    // byte, so the texts must stay ASCII: "zvtest" gives 2 + 6 * 2 = 14 bytes.
    std::vector<uint8_t> d = {0, 0x03};
    for (const char* c = texts[index]; *c; ++c)
    {
        d.push_back(static_cast<uint8_t>(*c));
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

std::vector<MsgPtr> LoopbackDevice::handle(const MsgHeader* request)
{
    // Held for the whole request. The mutex is not recursive, so the private helpers called below
    // must not lock it again.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MsgPtr> replies;
    const uint8_t* p = payloadOf(request);
    switch (static_cast<MsgType>(request->type))
    {
    case MsgType::CtrlTransfer:
        replies.push_back(control(request));
        break;
    case MsgType::BulkIntTransfer:
    {
        // The request's own reply goes first, then those of the waiting INs it released. A null
        // reply means the request was itself an IN that is now waiting.
        std::vector<MsgPtr> more;
        if (MsgPtr reply = bulkInt(request, &more))
            replies.push_back(std::move(reply));
        for (MsgPtr& later : more)
            replies.push_back(std::move(later));
        break;
    }
    case MsgType::ClearHalt:
    {
        replies.push_back(replyTo(request, MsgType::ClearHaltAck, 4));
        break;
    }
    case MsgType::UnlinkTransfer:
    {
        // An unlink carries the tag of the transfer it cancels. The ack is sent whether or not
        // that transfer was still waiting.
        auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.tag == request->tag; });
        const bool wasHeld = it != held_.end();
        Held victim{};
        if (wasHeld)
        {
            // Copied before erase() invalidates the iterator, because the late reply needs the
            // victim's own tag, address and context.
            victim = *it;
            held_.erase(it);
        }
        replies.push_back(replyTo(request, MsgType::UnlinkTransferAck, 4));
        if (wasHeld && lateReplyAfterUnlink_)
        {
            MsgPtr late = allocMsg(MsgType::BulkIntTransferAck, 4);
            late->tag = victim.tag;
            late->address = victim.address;
            std::memcpy(late->context, victim.context, sizeof(late->context));
            replies.push_back(std::move(late));
        }
        break;
    }
    case MsgType::IsoTransfer:
    case MsgType::IsoTransferV2:
        replies.push_back(iso(request));
        break;
    default:
        (void)p;
        break;
    }
    return replies;
}

MsgPtr LoopbackDevice::control(const MsgHeader* request)
{
    const uint8_t* p = payloadOf(request);
    // The setup packet sits at payload byte 8 and OUT data starts at byte 16.
    const uint8_t* setup = p + 8;
    const uint8_t type = setup[0], req = setup[1];
    const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    const uint16_t wLength = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    const uint32_t outLength = request->payloadLength - 16;

    std::vector<uint8_t> in;
    int32_t status = 0;
    uint32_t actual = 0;
    if (type == 0x80 && req == 6)
    {
        // The high byte selects the descriptor type and the low byte the index: 0x0302 is string
        // 2, "fake loop device". Configuration indexes count from 0, although the configurations'
        // own values are 1 and 2.
        const uint8_t kind = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value);
        const std::vector<uint8_t> all = descriptors();
        if (kind == 1)
            in.assign(all.begin(), all.begin() + 18);
        else if (kind == 2 && index == 0)
            in.assign(std::begin(kConfig1), std::end(kConfig1));
        else if (kind == 2 && index == 1)
            in.assign(std::begin(kConfig2), std::end(kConfig2));
        else if (kind == 3)
            in = stringDescriptor(index);
        else if (kind == 0x0f && speedCode_ >= 3)
            in = {0x05, 0x0f, 0x16, 0x00, 0x02, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,
                  0x0a, 0x10, 0x03, 0x00, 0x0e, 0x00, 0x01, 0x0a, 0xff, 0x07};
        if (in.empty())
            status = kStall;
    }
    else if (type == 0x00 && req == 9)
    {
        // Any other value, 0 included, stalls and leaves the current configuration unchanged.
        if (value == 1 || value == 2)
            configuration_ = value;
        else
            status = kStall;
    }
    else if (type == 0x80 && req == 0)
    {
        in = {0x00, 0x00};
    }
    else if (type == 0x40 && req == 0x01)
    {
        vendorData_.assign(p + 16, p + 16 + outLength);
        actual = outLength;
    }
    else if (type == 0xc0 && req == 0x02)
    {
        in = vendorData_;
    }
    else
    {
        status = kStall;
    }
    // A host may ask for less than there is: reading 9 bytes of configuration 1 returns just its
    // header, whose total length field still says 53.
    if (in.size() > wLength)
        in.resize(wLength);
    // The guard keeps the count that a vendor OUT stored in actual, since such a request has no IN
    // data.
    if (!in.empty())
        actual = static_cast<uint32_t>(in.size());

    MsgPtr reply = replyTo(request, MsgType::CtrlTransferAck, static_cast<uint32_t>(16 + in.size()));
    uint8_t* r = payloadOf(reply);
    std::memcpy(r, setup, 8);
    wr32(r + 8, static_cast<uint32_t>(status));
    wr32(r + 12, actual);
    if (!in.empty())
        std::memcpy(r + 16, in.data(), in.size());
    return reply;
}

MsgPtr LoopbackDevice::bulkInReply(const Held& held)
{
    // A short read completes the IN: a 512-byte request with 100 bytes queued returns 100. Bytes
    // beyond the requested length stay queued for the next IN.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(held.length, loop_.size()));
    MsgPtr reply = allocMsg(MsgType::BulkIntTransferAck, 4 + n);
    reply->tag = held.tag;
    reply->address = held.address;
    std::memcpy(reply->context, held.context, sizeof(reply->context));
    uint8_t* r = payloadOf(reply);
    wr32(r, n);
    for (uint32_t i = 0; i < n; ++i)
    {
        r[4 + i] = loop_.front();
        loop_.pop_front();
    }
    return reply;
}

MsgPtr LoopbackDevice::bulkInt(const MsgHeader* request, std::vector<MsgPtr>* more)
{
    const uint8_t* p = payloadOf(request);
    const uint32_t endpoint = rd32(p);
    const uint32_t length = rd32(p + 9);
    const uint32_t outLength = request->payloadLength - 13;
    const uint8_t* out = p + 13;

    // The result word is separate from the data because an OUT reports the bytes it accepted but
    // returns none.
    auto simple = [&](int32_t result, const std::vector<uint8_t>& in) {
        MsgPtr reply = replyTo(request, MsgType::BulkIntTransferAck, static_cast<uint32_t>(4 + in.size()));
        wr32(payloadOf(reply), static_cast<uint32_t>(result));
        if (!in.empty())
            std::memcpy(payloadOf(reply) + 4, in.data(), in.size());
        return reply;
    };

    if (endpoint == 0x02)
    {
        loop_.insert(loop_.end(), out, out + outLength);
        MsgPtr reply = simple(static_cast<int32_t>(outLength), {});
        // Waiting INs are served oldest first: with two 8-byte INs held, a 10-byte OUT completes
        // them with 8 and 2 bytes. The loop ends with loop_ or held_ empty, so a later IN that
        // finds data cannot overtake an older one.
        while (!held_.empty() && !loop_.empty())
        {
            more->push_back(bulkInReply(held_.front()));
            held_.pop_front();
        }
        return reply;
    }
    if (endpoint == 0x81)
    {
        Held h{request->tag, request->address, {}, length};
        std::memcpy(h.context, request->context, sizeof(h.context));
        if (loop_.empty())
        {
            held_.push_back(h);
            return nullptr;
        }
        return bulkInReply(h);
    }
    if (endpoint == 0x83)
    {
        // The counter advances on each request, even one too short to carry it, and wraps from 255
        // to 0.
        std::vector<uint8_t> in = {interruptCounter_++, 1, 2, 3, 4, 5, 6, 7};
        in.resize(std::min<size_t>(in.size(), length));
        return simple(static_cast<int32_t>(in.size()), in);
    }
    if (endpoint == 0x86)
    {
        std::vector<uint8_t> in = {'c', 'o', 'n', 'f', 'i', 'g', '2'};
        in.resize(std::min<size_t>(in.size(), length));
        return simple(static_cast<int32_t>(in.size()), in);
    }
    if (endpoint == 0x07)
        return simple(static_cast<int32_t>(outLength), {});
    return simple(kStall, {});
}

MsgPtr LoopbackDevice::iso(const MsgHeader* request)
{
    const uint8_t* p = payloadOf(request);
    const uint32_t endpoint = rd32(p);
    const uint32_t startFrame = rd32(p + 9);
    const uint32_t n = rd32(p + 13);
    std::vector<uint32_t> lengths(n);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        // Packet records are 12 bytes each from byte 17, with the length first. OUT data follows
        // the last record, at byte 41 for two packets.
        lengths[i] = rd32(p + 17 + 12 * i);
        total += lengths[i];
    }
    const bool in = endpoint == 0x84;
    if (!in)
    {
        const uint8_t* data = p + 17 + 12 * n;
        isoOut_.assign(data, data + (request->payloadLength - 17 - 12 * n));
    }
    // Data region with one slot per packet (each as long as its packet).
    MsgPtr reply = replyTo(request, MsgType::IsoTransferAck, 12 + 12 * n + (in ? total : 0));
    uint8_t* r = payloadOf(reply);
    wr32(r, 0);
    wr32(r + 4, 0);
    // The reply reports a frame one later than the one requested.
    wr32(r + 8, startFrame + 1);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        // Halving rounds down, so an IN packet of 101 bytes at index 1 returns 50.
        const uint32_t actual = in && (i % 2 == 1) ? lengths[i] / 2 : lengths[i];
        wr32(r + 12 + 12 * i, lengths[i]);
        wr32(r + 12 + 12 * i + 4, actual);
        wr32(r + 12 + 12 * i + 8, 0);
        // The pattern identifies packet and position, modulo 256: byte 3 of packet 2 is 2 * 16 + 3
        // = 35.
        if (in)
            for (uint32_t j = 0; j < actual; ++j)
                r[12 + 12 * n + slot + j] = static_cast<uint8_t>(i * 16 + j);
        // Advances by the requested length, not the actual one. With three 100-byte packets the
        // data starts at 0, 100 and 200, even though packet 1 fills only 50 bytes.
        slot += lengths[i];
    }
    return reply;
}

void LoopbackDevice::setLateReplyAfterUnlink(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lateReplyAfterUnlink_ = on;
}

size_t LoopbackDevice::heldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

uint32_t LoopbackDevice::configuration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays 0 until a SET_CONFIGURATION is accepted.
    return configuration_;
}

std::vector<uint8_t> LoopbackDevice::isoOutData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, holding the data of the latest isochronous OUT only, as
    // each one replaces the last.
    return isoOut_;
}

} // namespace fakekernel
