/*
 * Emulates a small USB device in memory and answers transfers with the completions they cause.
 * submit() sends endpoint 0 to control() and gates other endpoints through haltFlag(), which
 * depends on the chosen configuration. A loop read can outlive its call: it waits in held_ until a
 * later write, whose call then returns the read's completion. Public methods that use changing
 * state take mutex_, while the private helpers expect it to be held already. Data endpoints stall
 * until a SET_CONFIGURATION request selects configuration 1 or 2.
 */
#include "tests/testserver/LoopbackModel.h"

#include <algorithm>
#include <cstring>

namespace zvts {

using zvtest::UsbCompletion;
using zvtest::UsbTransfer;
namespace usbstatus = zvtest::usbstatus;

namespace {

// The length field 0x43 (67) includes kConfig1Tail: 9 + 9 + 5 * 7 = 53 bytes here plus 14 there.
// The endpoint count of 7 spans both arrays too, so neither array is complete alone.
const uint8_t kConfig1[] = {
    0x09, 0x02, 0x43, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration 1, 67 bytes, one interface
    0x09, 0x04, 0x00, 0x00, 0x07, 0xff, 0x00, 0x00, 0x00, // interface 0, 7 endpoints, vendor class
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,             // bulk IN 0x81 (loop)
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,             // bulk OUT 0x02 (loop)
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,             // interrupt IN 0x83
    0x07, 0x05, 0x84, 0x05, 0x00, 0x04, 0x01,             // isochronous IN 0x84
    0x07, 0x05, 0x05, 0x05, 0x00, 0x04, 0x01,             // isochronous OUT 0x05
};
const uint8_t kConfig1Tail[] = {
    0x07, 0x05, 0x86, 0x02, 0x00, 0x02, 0x00, // bulk IN 0x86 (source)
    0x07, 0x05, 0x07, 0x02, 0x00, 0x02, 0x00, // bulk OUT 0x07 (sink)
};
// Complete by itself: 9 + 9 + 2 * 7 = 32, the 0x20 in the length field.
const uint8_t kConfig2[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x02, 0x00, 0x80, 0x32, // configuration 2, 32 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x88, 0x02, 0x00, 0x02, 0x00, // bulk IN 0x88
    0x07, 0x05, 0x09, 0x03, 0x08, 0x00, 0x04, // interrupt OUT 0x09
};

// The defaults suit a stall, which carries no bytes. Callers that pass data work out the actual
// length before moving the buffer in, because a moved-from vector can no longer be asked for its
// size.
UsbCompletion completion(uint32_t tag, int32_t status, uint32_t actual = 0, std::vector<uint8_t> data = {})
{
    UsbCompletion c;
    c.tag = tag;
    c.status = status;
    c.actualLength = actual;
    c.data = std::move(data);
    return c;
}

std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    // Two header bytes, then one UTF-16LE unit per character with its high byte left zero, which
    // suits ASCII text. "LOOP0001" gives 2 + 2 * 8 = 18 bytes. The length must fit one byte, so
    // text can have at most 126 characters.
    std::vector<uint8_t> d(2 + 2 * text.size(), 0);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 0x03;
    for (size_t i = 0; i < text.size(); ++i)
        d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

} // namespace

LoopbackModel::LoopbackModel(uint8_t speedCode) : speed_(speedCode) {}

std::vector<uint8_t> LoopbackModel::deviceDescriptor() const
{
    // From code 3 up the descriptor reports USB 3.0, where the control packet size is an exponent
    // (9 means 512 bytes). Below that the field is the plain size, 64.
    const bool super = speed_ >= 3;
    return {0x12, 0x01, 0x00, static_cast<uint8_t>(super ? 0x03 : 0x02), 0xff, 0x00, 0x00,
            static_cast<uint8_t>(super ? 0x09 : 0x40), kVendorId & 0xff, kVendorId >> 8, kProductId & 0xff,
            kProductId >> 8, 0x00, 0x01, 0x01, 0x02, 0x03, 0x02};
}

// The index counts from 0 but SET_CONFIGURATION values count from 1, so index 0 describes
// configuration 1. An unknown index gives an empty vector, which control() turns into a stall.
std::vector<uint8_t> LoopbackModel::configurationDescriptor(uint8_t index) const
{
    if (index == 0)
    {
        std::vector<uint8_t> d(std::begin(kConfig1), std::end(kConfig1));
        d.insert(d.end(), std::begin(kConfig1Tail), std::end(kConfig1Tail));
        return d;
    }
    if (index == 1)
        return std::vector<uint8_t>(std::begin(kConfig2), std::end(kConfig2));
    return {};
}

// The parts follow each other without padding: 18 + 67 + 32 = 117 bytes. The loop bound must match
// the configuration count in the device descriptor's last byte.
std::vector<uint8_t> LoopbackModel::descriptors() const
{
    std::vector<uint8_t> d = deviceDescriptor();
    for (uint8_t i = 0; i < 2; ++i)
    {
        const std::vector<uint8_t> c = configurationDescriptor(i);
        d.insert(d.end(), c.begin(), c.end());
    }
    return d;
}

bool LoopbackModel::endpointExists(uint8_t endpoint) const
{
    // These lists repeat the endpoint addresses of the descriptor tables and must change with
    // them. An endpoint that is described but not listed here would stall.
    static const uint8_t config1[] = {0x81, 0x02, 0x83, 0x84, 0x05, 0x86, 0x07};
    static const uint8_t config2[] = {0x88, 0x09};
    if (configuration_ == 1)
        return std::find(std::begin(config1), std::end(config1), endpoint) != std::end(config1);
    if (configuration_ == 2)
        return std::find(std::begin(config2), std::end(config2), endpoint) != std::end(config2);
    return false;
}

// Maps an address to its slot in halted_: 0x02 uses slot 2, 0x81 uses 1 + 16 = 17. Null means
// endpoint 0 or an endpoint outside the current configuration. The pointer leads into shared
// state, so use it only while mutex_ is held.
bool* LoopbackModel::haltFlag(uint8_t endpoint)
{
    if ((endpoint & 0x0f) == 0 || !endpointExists(endpoint))
        return nullptr;
    return &halted_[(endpoint & 0x0f) + ((endpoint & 0x80) ? 16 : 0)];
}

// The result is empty when a loop read is parked, and holds several completions when a write
// releases parked reads. Callers must therefore match completions to transfers by tag.
std::vector<UsbCompletion> LoopbackModel::submit(UsbTransfer transfer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbCompletion> done;
    if (transfer.endpoint == 0)
    {
        done.push_back(control(transfer));
        return done;
    }
    const uint8_t ep = transfer.endpoint;
    bool* halt = haltFlag(ep);
    if (!halt || *halt)
    {
        done.push_back(completion(transfer.tag, usbstatus::kStall));
        return done;
    }
    const uint32_t outLength = static_cast<uint32_t>(transfer.data.size());
    switch (ep)
    {
    case 0x02:
        loop_.insert(loop_.end(), transfer.data.begin(), transfer.data.end());
        done.push_back(completion(transfer.tag, usbstatus::kOk, outLength));
        // Between calls loop_ and held_ are never both non-empty: this drains until one runs out,
        // and a read is parked only when loop_ is empty. So a new read cannot overtake a parked
        // one. With two parked reads of 4 bytes, a 6-byte write yields its own completion, then
        // reads of 4 and 2 bytes.
        while (!held_.empty() && !loop_.empty())
        {
            done.push_back(readLoop(held_.front()));
            held_.pop_front();
        }
        break;
    case 0x81:
        if (loop_.empty())
            held_.push_back(Held{transfer.tag, transfer.length});
        else
            done.push_back(readLoop(Held{transfer.tag, transfer.length}));
        break;
    case 0x83:
    {
        // The counter advances even if the transfer is too short to carry all eight bytes, and
        // wraps to 0 after 255.
        std::vector<uint8_t> in = {interruptCounter_++, 1, 2, 3, 4, 5, 6, 7};
        in.resize(std::min<size_t>(in.size(), transfer.length));
        const uint32_t n = static_cast<uint32_t>(in.size());
        done.push_back(completion(transfer.tag, usbstatus::kOk, n, std::move(in)));
        break;
    }
    case 0x86:
    {
        // The pattern is cached up to the longest read so far. Growing it keeps the old bytes
        // valid because each depends only on its index, and each read starts again at byte 0. Byte
        // 300 is 2100 + 1, which is 53 modulo 256.
        if (source_.size() < transfer.length)
        {
            const size_t from = source_.size();
            source_.resize(transfer.length);
            for (size_t k = from; k < source_.size(); ++k)
                source_[k] = sourceByte(static_cast<uint32_t>(k));
        }
        done.push_back(completion(transfer.tag, usbstatus::kOk, transfer.length,
                                  std::vector<uint8_t>(source_.begin(), source_.begin() + transfer.length)));
        break;
    }
    case 0x07:
    case 0x09:
        // Both OUT endpoints add to one total, so it spans configurations.
        sinkBytes_ += outLength;
        done.push_back(completion(transfer.tag, usbstatus::kOk, outLength));
        break;
    case 0x88:
    {
        std::vector<uint8_t> in = {'c', 'o', 'n', 'f', 'i', 'g', '2'};
        in.resize(std::min<size_t>(in.size(), transfer.length));
        const uint32_t n = static_cast<uint32_t>(in.size());
        done.push_back(completion(transfer.tag, usbstatus::kOk, n, std::move(in)));
        break;
    }
    default: // the isochronous endpoints take no bulk transfers
        done.push_back(completion(transfer.tag, usbstatus::kStall));
        break;
    }
    return done;
}

// Gives at most what is buffered, so a read may come back short but is not held for the rest.
// Callers make sure loop_ has data first.
UsbCompletion LoopbackModel::readLoop(const Held& held)
{
    const size_t n = std::min<size_t>(held.length, loop_.size());
    std::vector<uint8_t> in(loop_.begin(), loop_.begin() + static_cast<std::ptrdiff_t>(n));
    loop_.erase(loop_.begin(), loop_.begin() + static_cast<std::ptrdiff_t>(n));
    return completion(held.tag, usbstatus::kOk, static_cast<uint32_t>(n), std::move(in));
}

// Only a parked loop read can be cancelled, since other transfers complete inside submit(). True
// means the read is gone and no completion will follow for its tag.
bool LoopbackModel::cancel(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [tag](const Held& h) { return h.tag == tag; });
    if (it == held_.end())
        return false;
    held_.erase(it);
    return true;
}

int32_t LoopbackModel::clearHalt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Endpoint 0 has no halt flag, so haltFlag() would return null and this would stall; both of
    // its directions succeed here instead.
    if ((endpoint & 0x7f) == 0)
        return usbstatus::kOk;
    bool* halt = haltFlag(endpoint);
    if (!halt)
        return usbstatus::kStall;
    *halt = false;
    return usbstatus::kOk;
}

// Returns to the unconfigured state and drops parked reads without completing them. The sink
// total, the interrupt counter and the last isochronous OUT data survive.
void LoopbackModel::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = 0;
    loop_.clear();
    held_.clear();
    vendorData_.clear();
    std::fill(std::begin(halted_), std::end(halted_), false);
}

IsoResult LoopbackModel::iso(const IsoRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    IsoResult result;
    result.startFrame = request.startFrame + 1;
    result.packets.resize(request.packetLengths.size());
    const bool in = request.endpoint == 0x84;
    // The packet list was sized beforehand, so even a stalled result has one entry per requested
    // packet.
    if (!endpointExists(request.endpoint) || (request.endpoint != 0x84 && request.endpoint != 0x05))
    {
        result.status = usbstatus::kStall;
        return result;
    }
    if (!in)
        isoOut_ = request.data;
    size_t offset = 0;
    for (size_t i = 0; i < request.packetLengths.size(); ++i)
    {
        const uint32_t length = request.packetLengths[i];
        IsoPacketResult& packet = result.packets[i];
        if (in)
        {
            // For lengths of 7 and 7, packet 0 returns 7 bytes and packet 1 returns 3, as the
            // division rounds down.
            packet.actualLength = (i % 2 == 1) ? length / 2 : length;
            packet.data.resize(packet.actualLength);
            for (uint32_t j = 0; j < packet.actualLength; ++j)
                packet.data[j] = static_cast<uint8_t>(i * 16 + j);
        }
        else
        {
            // Packets consume the data in order and the last ones may find too little: lengths
            // 100, 100, 100 with 150 bytes give 100, 50 and 0. The test against offset keeps the
            // unsigned subtraction from wrapping.
            const size_t left = offset < request.data.size() ? request.data.size() - offset : 0;
            packet.actualLength = static_cast<uint32_t>(std::min<size_t>(length, left));
        }
        offset += length;
    }
    return result;
}

// Branches fill the reply and set ok; whatever leaves ok false becomes a stall at the end. The
// 16-bit setup fields are little-endian, so bytes 0x02, 0x03 make value 0x0302, which asks for
// string 2.
UsbCompletion LoopbackModel::control(const UsbTransfer& transfer)
{
    const auto& s = transfer.setup;
    const uint8_t type = s[0], request = s[1];
    const uint16_t value = static_cast<uint16_t>(s[2] | (s[3] << 8));
    const uint16_t index = static_cast<uint16_t>(s[4] | (s[5] << 8));
    const uint16_t wLength = static_cast<uint16_t>(s[6] | (s[7] << 8));

    std::vector<uint8_t> in;
    bool ok = false;
    uint32_t outAccepted = 0;
    if (type == 0x80 && request == 6) // GET_DESCRIPTOR
    {
        const uint8_t kind = static_cast<uint8_t>(value >> 8), number = static_cast<uint8_t>(value);
        if (kind == 1)
            in = deviceDescriptor();
        else if (kind == 2)
            in = configurationDescriptor(number);
        else if (kind == 3 && number == 0)
            in = {0x04, 0x03, 0x09, 0x04};
        else if (kind == 3 && number >= 1 && number <= 3)
            in = stringDescriptor(number == 1 ? kManufacturer : number == 2 ? kProduct : kSerial);
        else if (kind == 6 && speed_ == 2)
            in = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 2, 0};
        else if (kind == 0x0f && speed_ >= 3)
            in = {0x05, 0x0f, 0x16, 0x00, 0x02, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,
                  0x0a, 0x10, 0x03, 0x00, 0x0e, 0x00, 0x01, 0x0a, 0xff, 0x07};
        ok = !in.empty();
    }
    else if (type == 0x00 && request == 9) // SET_CONFIGURATION
    {
        // Value 0 is accepted and unconfigures the device. A new configuration starts with all
        // halts cleared, since slots are shared by endpoint number.
        if (value <= 2)
        {
            configuration_ = static_cast<uint8_t>(value);
            std::fill(std::begin(halted_), std::end(halted_), false);
            ok = true;
        }
    }
    else if (type == 0x80 && request == 8) // GET_CONFIGURATION
    {
        in = {configuration_};
        ok = true;
    }
    else if ((type & 0x9f) == 0x80 && request == 0) // GET_STATUS
    {
        in = {0x00, 0x00};
        if ((type & 0x1f) == 2)
        {
            bool* halt = haltFlag(static_cast<uint8_t>(index));
            if (halt)
                in[0] = *halt ? 1 : 0;
            else if ((index & 0x7f) != 0)
                in.clear();
        }
        ok = !in.empty();
    }
    else if ((type == 0x02) && (request == 1 || request == 3) && value == 0) // CLEAR/SET_FEATURE(ENDPOINT_HALT)
    {
        bool* halt = haltFlag(static_cast<uint8_t>(index));
        if (halt)
        {
            *halt = request == 3;
            ok = true;
        }
    }
    else if (type == 0x40 && request == 0x01)
    {
        // Replaces earlier data instead of appending. Reading it back succeeds even when nothing
        // was stored, giving zero bytes.
        vendorData_ = transfer.data;
        outAccepted = static_cast<uint32_t>(transfer.data.size());
        ok = true;
    }
    else if (type == 0xc0 && request == 0x02)
    {
        in = vendorData_;
        ok = true;
    }
    if (!ok)
        return completion(transfer.tag, usbstatus::kStall);
    // The host may ask for less than there is: with wLength 8, the 18-byte device descriptor is
    // cut to its first 8 bytes.
    if (in.size() > wLength)
        in.resize(wLength);
    const uint32_t actual = in.empty() ? outAccepted : static_cast<uint32_t>(in.size());
    return completion(transfer.tag, usbstatus::kOk, actual, std::move(in));
}

// Lets a test confirm that a read is parked before it writes or cancels.
size_t LoopbackModel::heldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

uint8_t LoopbackModel::configuration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

// Returns a copy of the latest isochronous OUT request's data, not a running total.
std::vector<uint8_t> LoopbackModel::isoOutData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isoOut_;
}

uint64_t LoopbackModel::sinkBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sinkBytes_;
}

} // namespace zvts
