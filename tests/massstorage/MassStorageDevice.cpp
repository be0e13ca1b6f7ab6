/*
 * Plays the device end of USB bulk-only transport: submit() answers control requests at once and
 * queues bulk transfers per endpoint, and pump() completes queued ones for as long as the current
 * phase can use them. A command goes from Command through an optional DataIn or DataOut to Status
 * and back, with command() weighing what the host announced against what the disk plans. A
 * malformed command block leads to NeedsReset, which the bulk-only reset, a SET_CONFIGURATION or
 * reset() ends. Public calls that touch changing state hold one mutex; the private helpers take no
 * lock themselves.
 */
#include "tests/massstorage/MassStorageDevice.h"

#include <algorithm>

namespace zvtest {

namespace {

// Standard requests.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint16_t kFeatureEndpointHalt = 0;

// Bulk-only transport class requests (to interface 0).
constexpr std::uint8_t kGetMaxLun = 0xfe;
constexpr std::uint8_t kBulkOnlyReset = 0xff;

constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorQualifier = 6;
constexpr std::uint8_t kDescriptorOtherSpeed = 7;

constexpr std::uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr std::uint32_t kCswSignature = 0x53425355; // "USBS"
constexpr std::size_t kCbwSize = 31;
constexpr std::size_t kCswSize = 13;
constexpr std::uint8_t kCswPhaseError = 2;

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Stores the low 16 bits and ignores the rest, which putLe32() relies on when it passes the whole
// value for the lower half.
void putLe16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

UsbCompletion stalled(const UsbTransfer& transfer)
{
    UsbCompletion c;
    c.tag = transfer.tag;
    c.status = usbstatus::kStall;
    return c;
}

} // namespace

MassStorageDevice::MassStorageDevice() : MassStorageDevice(Options()) {}

MassStorageDevice::MassStorageDevice(const Options& options) : options_(options), disk_(options.disk) {}

std::vector<std::uint8_t> MassStorageDevice::deviceDescriptor() const
{
    std::vector<std::uint8_t> d = {18, kDescriptorDevice, 0x00, 0x02, // USB 2.0
                                   0, 0, 0,                            // class given per interface
                                   64, 0, 0, 0, 0, 0, 0,
                                   1, 2, 3, // manufacturer, product, serial strings
                                   1};      // one configuration
    // Offsets 8 to 13 were left zero above and take the three configurable 16-bit fields, low byte
    // first.
    putLe16(&d[8], options_.vendorId);
    putLe16(&d[10], options_.productId);
    putLe16(&d[12], options_.deviceRelease);
    return d;
}

// The total length of 32 is 9 + 9 + 7 + 7 and must follow any descriptor added here. The packet
// size of 512 is split into 0 and 2, low byte first. control() patches this layout by fixed
// offsets for the other-speed descriptor.
std::vector<std::uint8_t> MassStorageDevice::configurationDescriptor() const
{
    return {9, kDescriptorConfiguration, 32, 0, 1, 1, 0, 0x80, 50, // bus powered, 100 mA
            9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,                     // mass storage, SCSI, bulk-only
            7, 5, kBulkIn, 2, kMaxPacket & 0xff, kMaxPacket >> 8, 0,
            7, 5, kBulkOut, 2, kMaxPacket & 0xff, kMaxPacket >> 8, 0};
}

std::uint8_t MassStorageDevice::configuration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

std::uint64_t MassStorageDevice::imageSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return disk_.imageSize();
}

std::vector<std::uint8_t> MassStorageDevice::readImage(std::uint64_t offset, std::size_t size) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the subtraction below, which would wrap round for an offset past the end.
    // With an image of 1024 bytes, offset 1000 and size 100 give 24 bytes.
    if (offset >= disk_.imageSize())
        return {};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, disk_.imageSize() - offset));
    std::vector<std::uint8_t> out(size);
    disk_.readImage(offset, out.data(), size);
    return out;
}

// The lock is held for the whole call, so the completions of one transfer are worked out before
// another thread can move the protocol on.
std::vector<UsbCompletion> MassStorageDevice::submit(UsbTransfer transfer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbCompletion> done;
    if (transfer.endpoint == 0) {
        done.push_back(control(transfer));
        // A control request may have halted an endpoint or changed the phase, so held bulk
        // transfers can become due now and follow the control completion in the result.
        pump(done);
        return done;
    }
    // An unknown endpoint, or a bulk transfer before a configuration is set, stalls at once and is
    // never queued.
    if ((transfer.endpoint != kBulkIn && transfer.endpoint != kBulkOut) || configuration_ == 0) {
        done.push_back(stalled(transfer));
        return done;
    }
    if (transfer.endpoint == kBulkIn) {
        heldIn_.push_back(std::move(transfer));
    } else {
        transfer.length = static_cast<std::uint32_t>(transfer.data.size());
        heldOut_.push_back(std::move(transfer));
    }
    pump(done);
    return done;
}

// Completion and cancellation use the same lock, and a transfer leaves its queue when it is
// processed, so a tag is either completed or cancelled, not both. The IN queue is searched first
// and one match is removed.
bool MassStorageDevice::cancel(std::uint32_t tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* queue : {&heldIn_, &heldOut_}) {
        auto it = std::find_if(queue->begin(), queue->end(), [tag](const UsbTransfer& t) { return t.tag == tag; });
        if (it != queue->end()) {
            queue->erase(it);
            return true;
        }
    }
    return false;
}

// Locks and delegates, because control() needs the same work while submit() already holds the
// non-recursive mutex.
std::int32_t MassStorageDevice::clearHalt(std::uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clearHaltLocked(endpoint);
}

std::vector<UsbCompletion> MassStorageDevice::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbCompletion> dropped;
    for (auto* queue : {&heldIn_, &heldOut_}) {
        for (const UsbTransfer& t : *queue) {
            UsbCompletion c;
            c.tag = t.tag;
            c.status = usbstatus::kShutdown;
            dropped.push_back(c);
        }
        queue->clear();
    }
    configuration_ = 0;
    haltIn_ = haltOut_ = false;
    // Ends whatever command the disk had open; its status is discarded because no host will ask
    // for it. The tag, residue and byte counts can stay stale, as command() sets them again before
    // status() reads them.
    disk_.finish();
    phase_ = Phase::Command;
    return dropped;
}

// Gives a pointer into the device state so that callers can both read and set the halt. Null means
// that the endpoint has no flag, which covers endpoint 0 as well as unknown addresses.
bool* MassStorageDevice::haltFlag(std::uint8_t endpoint)
{
    if (endpoint == kBulkIn)
        return &haltIn_;
    if (endpoint == kBulkOut)
        return &haltOut_;
    return nullptr;
}

// Endpoint 0 cannot be halted here, so clearing it succeeds without effect. An unknown endpoint
// gives kStall, which control() turns into a stalled request.
std::int32_t MassStorageDevice::clearHaltLocked(std::uint8_t endpoint)
{
    if (endpoint == 0 || endpoint == 0x80)
        return usbstatus::kOk;
    bool* halt = haltFlag(endpoint);
    if (!halt)
        return usbstatus::kStall;
    // After an invalid command block both endpoints stay halted until the
    // host has sent the bulk-only reset (reset recovery).
    if (phase_ != Phase::NeedsReset)
        *halt = false;
    // Success is reported even when the halt was kept, so the host sees its next bulk transfer
    // stall again.
    return usbstatus::kOk;
}

bool MassStorageDevice::stringDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out) const
{
    if (index == 0) {
        out = {4, kDescriptorString, 0x09, 0x04}; // English (United States)
        return true;
    }
    const std::string* text = index == 1 ? &options_.manufacturer
                              : index == 2 ? &options_.product
                              : index == 3 ? &options_.serial
                                           : nullptr;
    if (!text)
        return false;
    // The length field is one byte: 126 characters make 2 + 252 = 254, the largest even size that
    // fits.
    const std::size_t chars = std::min<std::size_t>(text->size(), 126);
    out.assign(2 + 2 * chars, 0);
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = kDescriptorString;
    // Each input byte becomes the low half of a UTF-16 unit and the high half stays zero, so text
    // outside Latin-1 would not survive. The 12-character default serial gives 26 bytes.
    for (std::size_t i = 0; i < chars; ++i)
        out[2 + 2 * i] = static_cast<std::uint8_t>((*text)[i]);
    return true;
}

// Each branch sets ok only for a request it fully accepts, so whatever falls through, unknown
// requests included, ends as a stall. IN answers are collected in data and trimmed at the end.
UsbCompletion MassStorageDevice::control(const UsbTransfer& transfer)
{
    const auto& s = transfer.setup;
    const std::uint8_t type = s[0];
    const std::uint8_t request = s[1];
    const std::uint16_t value = static_cast<std::uint16_t>(s[2] | s[3] << 8);
    const std::uint16_t index = static_cast<std::uint16_t>(s[4] | s[5] << 8);
    const std::uint16_t length = static_cast<std::uint16_t>(s[6] | s[7] << 8);
    // The recipient is 0 for the device, 1 for an interface and 2 for an endpoint. Type 0x82 thus
    // means a standard IN request to an endpoint.
    const std::uint8_t recipient = type & 0x1f;
    const bool in = type & 0x80;

    std::vector<std::uint8_t> data;
    bool ok = false;
    if ((type & 0x60) == 0) { // standard
        switch (request) {
        case kGetStatus:
            if (!in)
                break;
            if (recipient == 2) {
                bool* halt = haltFlag(static_cast<std::uint8_t>(index));
                // Endpoint 0 has no halt flag but still gets a valid answer of "not halted".
                if (halt || index == 0 || index == 0x80) {
                    data = {static_cast<std::uint8_t>(halt && *halt ? 1 : 0), 0};
                    ok = true;
                }
            } else if (recipient <= 1) {
                data = {0, 0};
                ok = true;
            }
            break;
        case kClearFeature:
        case kSetFeature:
            if (in)
                break;
            if (recipient == 2 && value == kFeatureEndpointHalt) {
                if (request == kClearFeature) {
                    ok = clearHaltLocked(static_cast<std::uint8_t>(index)) == usbstatus::kOk;
                } else if (bool* halt = haltFlag(static_cast<std::uint8_t>(index))) {
                    *halt = true;
                    ok = true;
                }
            } else if (recipient == 0) {
                ok = true; // remote wake-up, test mode: nothing to do
            }
            break;
        case kSetAddress:
            // The address is accepted but not stored, since nothing in this class depends on it.
            ok = !in;
            break;
        case kGetDescriptor: {
            if (type != 0x80)
                break;
            const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
            const std::uint8_t number = static_cast<std::uint8_t>(value);
            if (kind == kDescriptorDevice) {
                data = deviceDescriptor();
                ok = true;
            } else if ((kind == kDescriptorConfiguration || kind == kDescriptorOtherSpeed) && number == 0) {
                data = configurationDescriptor();
                if (kind == kDescriptorOtherSpeed) { // the same device at full speed
                    data[1] = kDescriptorOtherSpeed;
                    // The IN endpoint descriptor starts at 9 + 9 = 18 and the OUT one at 25. Their
                    // packet sizes lie 4 bytes in, at 22 and 29, with the high bytes after them;
                    // 512 becomes 64.
                    data[22] = data[29] = 64;
                    data[23] = data[30] = 0;
                }
                ok = true;
            } else if (kind == kDescriptorString) {
                ok = stringDescriptor(number, data);
            } else if (kind == kDescriptorQualifier) {
                data = {10, kDescriptorQualifier, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
                ok = true;
            }
            break;
        }
        case kGetConfiguration:
            if (in) {
                data = {configuration_};
                ok = true;
            }
            break;
        case kSetConfiguration:
            // Value 0 unconfigures the device, after which submit() stalls new bulk transfers.
            // Choosing the current configuration again still clears the halts and abandons the
            // command in progress.
            if (!in && value <= 1) {
                configuration_ = static_cast<std::uint8_t>(value);
                haltIn_ = haltOut_ = false;
                disk_.finish();
                phase_ = Phase::Command;
                ok = true;
            }
            break;
        case kGetInterface:
            if (in && configuration_ != 0 && index == 0) {
                data = {0};
                ok = true;
            }
            break;
        case kSetInterface:
            if (!in && configuration_ != 0 && index == 0 && value == 0) {
                // Selecting the interface clears the halts, except after an invalid command block,
                // where both must last until reset recovery. The phase is left alone.
                haltIn_ = haltOut_ = phase_ == Phase::NeedsReset;
                ok = true;
            }
            break;
        default:
            break;
        }
    } else if (type == 0xa1 && request == kGetMaxLun) {
        if (value == 0 && index == 0 && length >= 1) {
            data = {0}; // one logical unit
            ok = true;
        }
    } else if (type == 0x21 && request == kBulkOnlyReset) {
        if (value == 0 && index == 0 && length == 0) {
            // Ready for the next command; halts stay until the host clears them.
            disk_.finish();
            // Leaving NeedsReset is what lets clearHaltLocked() really drop the halts; until the
            // host clears them, pump() goes on stalling both endpoints.
            phase_ = Phase::Command;
            ok = true;
        }
    }

    if (!ok)
        return stalled(transfer);
    UsbCompletion c;
    c.tag = transfer.tag;
    if (in) {
        // Hosts often ask for the first 9 bytes of a configuration to learn its total length. They
        // get those 9, with the full 32 still in the length field.
        if (data.size() > length)
            data.resize(length);
        c.actualLength = static_cast<std::uint32_t>(data.size());
        c.data = std::move(data);
    } else {
        c.actualLength = static_cast<std::uint32_t>(transfer.data.size());
    }
    return c;
}

// Halts are applied before every step, because a step may itself halt an endpoint that has
// transfers waiting. The loop ends because each successful step removes one transfer from a queue.
void MassStorageDevice::pump(std::vector<UsbCompletion>& done)
{
    do {
        if (haltIn_) {
            for (const UsbTransfer& t : heldIn_)
                done.push_back(stalled(t));
            heldIn_.clear();
        }
        if (haltOut_) {
            for (const UsbTransfer& t : heldOut_)
                done.push_back(stalled(t));
            heldOut_.clear();
        }
    } while (step(done));
}

// Tries to advance by one transfer and returns false when the phase has to wait. The phase alone
// decides which queue is used, so an IN queued ahead of its command stays held until DataIn or
// Status.
bool MassStorageDevice::step(std::vector<UsbCompletion>& done)
{
    auto take = [](std::deque<UsbTransfer>& queue) {
        UsbTransfer t = std::move(queue.front());
        queue.pop_front();
        return t;
    };
    switch (phase_) {
    case Phase::Command:
        if (heldOut_.empty())
            return false;
        done.push_back(command(take(heldOut_)));
        return true;
    case Phase::DataOut:
        if (heldOut_.empty())
            return false;
        done.push_back(dataOut(take(heldOut_)));
        return true;
    case Phase::DataIn:
        if (heldIn_.empty())
            return false;
        done.push_back(dataIn(take(heldIn_)));
        return true;
    case Phase::Status:
        if (heldIn_.empty())
            return false;
        done.push_back(status(take(heldIn_)));
        return true;
    case Phase::NeedsReset:
        return false;
    }
    return false;
}

UsbCompletion MassStorageDevice::command(const UsbTransfer& transfer)
{
    UsbCompletion c;
    c.tag = transfer.tag;
    c.actualLength = static_cast<std::uint32_t>(transfer.data.size());
    const std::uint8_t* cbw = transfer.data.data();
    // The size is checked before byte 14 is read, and again first in the condition below, so a
    // short block is never read past its end.
    const std::uint8_t cdbLength = transfer.data.size() == kCbwSize ? (cbw[14] & 0x1f) : 0;
    // The command bytes start at offset 15 and the block is 31 long, so a length of up to 16 stays
    // inside it.
    if (transfer.data.size() != kCbwSize || le32(cbw) != kCbwSignature || cdbLength == 0 || cdbLength > 16) {
        // Not a valid command block: refuse everything until reset recovery.
        phase_ = Phase::NeedsReset;
        haltIn_ = haltOut_ = true;
        return c;
    }
    // Kept for status(), which must echo it so that the host can match the status to its command.
    commandTag_ = le32(cbw + 4);
    const std::uint32_t hostLength = le32(cbw + 8);
    const bool hostIn = cbw[12] & 0x80;
    const std::uint8_t lun = cbw[13] & 0x0f;
    const ScsiDisk::Plan plan = disk_.start(lun, cbw + 15, cdbLength);

    // The thirteen cases of host and device expectations come down to: move
    // what both agree on, halt the endpoint the host wants to use when the
    // device has nothing for it, and flag a phase error when the device meant
    // to move more, or the other way.
    residue_ = hostLength;
    deviceLeft_ = hostLeft_ = 0;
    phaseError_ = false;
    if (hostLength == 0) {
        // With no data phase announced, the command goes straight to its status, and a disk that
        // wanted to move data in either direction is a phase error.
        phaseError_ = plan.direction != ScsiDisk::Direction::None;
        endCommand();
    } else if (hostIn) {
        if (plan.direction == ScsiDisk::Direction::In) {
            // If the host wants 512 bytes and the disk plans 1024, 512 are sent, the residue ends
            // at 0 and the phase error is set.
            deviceLeft_ = std::min(hostLength, plan.length);
            phaseError_ = plan.length > hostLength;
            phase_ = Phase::DataIn;
        } else {
            phaseError_ = plan.direction == ScsiDisk::Direction::Out;
            // The host's data IN stalls, and the status waits until the halt is cleared. A command
            // without data, or one that failed before its data, is not a phase error.
            haltIn_ = true;
            endCommand();
        }
    } else {
        // A write longer than the host announced is refused whole, with nothing written, while a
        // shorter one is accepted and the surplus swallowed.
        if (plan.direction == ScsiDisk::Direction::Out && plan.length <= hostLength) {
            deviceLeft_ = plan.length;
            hostLeft_ = hostLength;
            phase_ = Phase::DataOut;
        } else {
            phaseError_ = plan.direction != ScsiDisk::Direction::None;
            haltOut_ = true;
            endCommand();
        }
    }
    return c;
}

// Sends what fits both the transfer and the rest of the plan. If the host announced 255 bytes and
// the disk plans 36, one large transfer returns 36, leaves a residue of 219 and ends the data
// phase.
UsbCompletion MassStorageDevice::dataIn(const UsbTransfer& transfer)
{
    UsbCompletion c;
    c.tag = transfer.tag;
    const std::uint32_t n = std::min(transfer.length, deviceLeft_);
    c.data.resize(n);
    disk_.readData(c.data.data(), n);
    c.actualLength = n;
    deviceLeft_ -= n;
    residue_ -= n;
    if (deviceLeft_ == 0)
        endCommand();
    return c;
}

// Counts what the host sends apart from what the disk takes. With 1024 announced and 512 planned,
// the first 512 bytes are written, the next 512 are accepted and dropped, and the residue is 512.
UsbCompletion MassStorageDevice::dataOut(const UsbTransfer& transfer)
{
    UsbCompletion c;
    c.tag = transfer.tag;
    c.actualLength = static_cast<std::uint32_t>(transfer.data.size());
    const std::uint32_t taken = std::min(c.actualLength, hostLeft_);
    const std::uint32_t written = std::min(taken, deviceLeft_);
    disk_.writeData(transfer.data.data(), written);
    deviceLeft_ -= written;
    hostLeft_ -= taken;
    residue_ -= written;
    // Waits for the host's count, not the disk's; otherwise the surplus data would be taken for
    // the next command once the status is read.
    if (hostLeft_ == 0)
        endCommand();
    return c;
}

// Closes the command on the disk, so it must come after its last readData() or writeData(). The
// result is stored because the host may ask for it much later.
void MassStorageDevice::endCommand()
{
    commandStatus_ = disk_.finish();
    phase_ = Phase::Status;
}

UsbCompletion MassStorageDevice::status(const UsbTransfer& transfer)
{
    UsbCompletion c;
    c.tag = transfer.tag;
    // The phase stays at Status, so the result is not lost and a later IN with room for 13 bytes
    // can still fetch it.
    if (transfer.length < kCswSize) {
        c.status = usbstatus::kOverflow;
        return c;
    }
    c.data.resize(kCswSize);
    putLe32(&c.data[0], kCswSignature);
    putLe32(&c.data[4], commandTag_);
    putLe32(&c.data[8], residue_);
    // A phase error takes precedence over the disk's own status.
    c.data[12] = phaseError_ ? kCswPhaseError : commandStatus_;
    c.actualLength = kCswSize;
    // Only now can a command block held on the OUT endpoint be processed, which pump() does in the
    // same call.
    phase_ = Phase::Command;
    return c;
}

} // namespace zvtest
