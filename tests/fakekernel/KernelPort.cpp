/*
 * Plays the kernel's end of one USB/IP connection: it sends submit and unlink requests and checks
 * and stores the replies. Callers write under writeMutex_ while one reader thread parses what
 * comes back; the two sides meet in outstanding_, unlinks_ and replies_, guarded by mutex_, with
 * condition_ waking the waiters. A request is entered in its table before its bytes leave, and its
 * reply is matched by seqnum. When the stream ends or can no longer be followed, the reader marks
 * the port closed and then calls onClosed_.
 */
#include "tests/fakekernel/KernelPort.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fakekernel {

namespace {

// The fake kernel's own big-endian packing (kept apart from the client's).
void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Skips the two header bytes and reads little-endian 16-bit units: 06 03 41 00 42 00 gives "AB". A
// unit above 0xff becomes '?', and an odd last byte is ignored.
std::string asciiOfStringDescriptor(const std::vector<uint8_t>& d)
{
    std::string s;
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        s.push_back(d[i + 1] == 0 ? static_cast<char>(d[i]) : '?');
    return s;
}

} // namespace

KernelPort::KernelPort(int fd, int port, uint32_t devid, int speed, std::atomic<uint32_t>* seqnums,
                       uint32_t nonIsoPackets, std::function<void(KernelPort*)> onClosed)
    : fd_(fd), port_(port), devid_(devid), speed_(speed), seqnums_(seqnums), nonIsoPackets_(nonIsoPackets),
      onClosed_(std::move(onClosed))
{
    reader_ = std::thread(&KernelPort::readerRoutine, this);
}

KernelPort::~KernelPort()
{
    disconnect();
}

// shutdown() makes the reader's blocking recv() return, and disconnecting_ lets go a reader held
// by pauseReading(). fd_ is closed only after the join, as its number could otherwise be reused
// while the reader still reads from it. Do not call this from the reader thread, which would join
// itself, or while holding a lock that onClosed_ needs.
void KernelPort::disconnect()
{
    std::lock_guard<std::mutex> once(disconnectMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnecting_ = true;
    }
    condition_.notify_all();
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable())
        reader_.join();
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ >= 0)
    {
        close(fd_);
        fd_ = -1;
    }
}

// Takes mutex_, so code that already holds it, as parts of readerRoutine() do, appends to errors_
// directly.
void KernelPort::error(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back("port " + std::to_string(port_) + ": " + text);
}

std::vector<std::string> KernelPort::errors()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool KernelPort::sendRaw(const void* data, size_t length)
{
    // Held until the whole message is out, so that requests from several threads do not mix their
    // bytes.
    std::lock_guard<std::mutex> lock(writeMutex_);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length)
    {
        if (fd_ < 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Returns the seqnum to wait for, or 0 when sending failed. The message is a 48-byte header, then
// the data of an OUT request, then 16 bytes for each isochronous packet. With isoLengths {100,
// 200} and no length given, an IN request asks for 300 bytes and its packets get the offsets 0 and
// 100.
uint32_t KernelPort::submit(const Submit& request)
{
    const bool iso = !request.isoLengths.empty();
    const uint32_t packets = static_cast<uint32_t>(request.isoLengths.size());
    uint32_t length = request.length;
    if (request.direction == 0 && length == 0)
        length = static_cast<uint32_t>(request.out.size());
    if (iso && length == 0)
        for (uint32_t l : request.isoLengths)
            length += l;

    std::vector<uint8_t> bytes(48, 0);
    // FakeVhci starts the counter at 0 and shares it among its ports; incrementing first makes 1
    // the first number, which leaves 0 free to mean failure.
    const uint32_t seqnum = ++*seqnums_;
    put32(&bytes[0], 1);
    put32(&bytes[4], seqnum);
    put32(&bytes[8], devid_);
    put32(&bytes[12], request.direction);
    put32(&bytes[16], request.ep);
    put32(&bytes[20], request.transferFlags);
    put32(&bytes[24], length);
    put32(&bytes[28], request.startFrame);
    put32(&bytes[32], iso ? packets : nonIsoPackets_);
    put32(&bytes[36], request.interval);
    std::memcpy(&bytes[40], request.setup, 8);
    if (request.direction == 0)
        bytes.insert(bytes.end(), request.out.begin(), request.out.end());
    uint32_t offset = 0;
    for (uint32_t l : request.isoLengths)
    {
        uint8_t d[16] = {};
        put32(d, offset);
        put32(d + 4, l);
        bytes.insert(bytes.end(), d, d + 16);
        offset += l;
    }
    {
        // Entered before sending, because the reply can reach the reader before sendRaw() returns
        // and would then be taken for an unknown seqnum, which ends the connection.
        std::lock_guard<std::mutex> lock(mutex_);
        Outstanding o;
        o.direction = request.direction;
        o.ep = request.ep;
        o.length = length;
        o.packets = packets;
        o.iso = iso;
        outstanding_[seqnum] = o;
    }
    if (!sendRaw(bytes.data(), bytes.size()))
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outstanding_.erase(seqnum);
        return 0;
    }
    return seqnum;
}

uint32_t KernelPort::unlink(uint32_t victim)
{
    uint8_t bytes[48] = {};
    const uint32_t seqnum = ++*seqnums_;
    uint32_t direction = 0, ep = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = outstanding_.find(victim);
        // A victim that is no longer outstanding is still named in the request, with direction and
        // endpoint left at 0.
        if (it != outstanding_.end())
        {
            direction = it->second.direction;
            ep = it->second.ep;
        }
        unlinks_[seqnum] = victim;
    }
    put32(bytes, 2);
    put32(bytes + 4, seqnum);
    put32(bytes + 8, devid_);
    put32(bytes + 12, direction);
    put32(bytes + 16, ep);
    put32(bytes + 20, victim);
    return sendRaw(bytes, sizeof(bytes)) ? seqnum : 0;
}

bool KernelPort::waitReply(uint32_t seqnum, Reply* reply, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The end of the connection wakes the waiter too, hence the second look below: a reply that
    // came before the end is still handed out. It stays stored here, while takeReply() removes it.
    if (!condition_.wait_for(lock, timeout, [&] { return replies_.count(seqnum) || closed_; }))
        return false;
    auto it = replies_.find(seqnum);
    if (it == replies_.end())
        return false;
    if (reply)
        *reply = it->second;
    return true;
}

bool KernelPort::takeReply(uint32_t seqnum, Reply* reply, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [&] { return replies_.count(seqnum) || closed_; }))
        return false;
    auto it = replies_.find(seqnum);
    if (it == replies_.end())
        return false;
    if (reply)
        *reply = std::move(it->second);
    replies_.erase(it);
    return true;
}

bool KernelPort::hasReply(uint32_t seqnum)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.count(seqnum) != 0;
}

bool KernelPort::waitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [&] { return closed_; });
}

bool KernelPort::closed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Runs on the reader thread, and disconnect() changes fd_ only after joining that thread, so fd_
// is read without a lock. A stream that ends in the middle of a block counts as failure.
bool KernelPort::readExact(void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (length)
    {
        const ssize_t n = recv(fd_, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void KernelPort::pauseReading(bool paused)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readingPaused_ = paused;
    }
    condition_.notify_all();
}

void KernelPort::readerRoutine()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The pause takes hold only between replies: a reader already waiting in readExact()
            // still processes the next reply first.
            condition_.wait(lock, [this] { return !readingPaused_ || disconnecting_; });
        }
        uint8_t h[48];
        if (!readExact(h, sizeof(h)))
            break;
        Reply r;
        r.arrival = ++arrivals_;
        r.command = get32(h);
        r.seqnum = get32(h + 4);
        r.devid = get32(h + 8);
        r.direction = get32(h + 12);
        r.ep = get32(h + 16);
        r.status = static_cast<int32_t>(get32(h + 20));
        r.actualLength = get32(h + 24);
        r.startFrame = get32(h + 28);
        r.numberOfPackets = get32(h + 32);
        r.errorCount = get32(h + 36);
        if (r.devid != devid_)
            error("reply " + std::to_string(r.seqnum) + " carries devid " + std::to_string(r.devid));

        if (r.command == 4)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = unlinks_.find(r.seqnum);
            if (it == unlinks_.end())
            {
                errors_.push_back("RET_UNLINK for unknown seqnum " + std::to_string(r.seqnum));
            }
            else
            {
                // Status -104 is taken to mean that the unlink took effect. The victim then gets
                // no reply of its own, and cancelled_ remembers it to tell a late reply from one
                // for a seqnum that never existed. With another status its entry is left as it is.
                if (r.status == -104)
                {
                    cancelled_.insert(it->second);
                    outstanding_.erase(it->second);
                }
                unlinks_.erase(it);
            }
            replies_[r.seqnum] = r;
            condition_.notify_all();
            continue;
        }
        if (r.command != 3)
        {
            error("unknown reply command " + std::to_string(r.command));
            // The length of an unknown message cannot be told, so the next header could not be
            // found.
            break;
        }

        Outstanding o;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = outstanding_.find(r.seqnum);
            if (it == outstanding_.end())
            {
                errors_.push_back(cancelled_.count(r.seqnum)
                                      ? "RET_SUBMIT after RET_UNLINK for " + std::to_string(r.seqnum)
                                      : "RET_SUBMIT for unknown seqnum " + std::to_string(r.seqnum));
                break; // vhci drops the connection here
            }
            // A copy, so that mutex_ is free during the blocking reads below. The entry itself
            // stays until the reply is complete.
            o = it->second;
        }
        if (r.direction != o.direction || r.ep != o.ep)
            error("reply " + std::to_string(r.seqnum) + " does not echo direction/ep");
        // Checked before the buffer is sized, so that a reply cannot make it larger than the
        // request asked for.
        if (r.actualLength > o.length)
        {
            error("reply " + std::to_string(r.seqnum) + " actual_length " + std::to_string(r.actualLength) +
                  " above the request's " + std::to_string(o.length));
            break;
        }
        // Only an IN reply is followed by data. The request's direction decides this, not the one
        // echoed in the reply.
        if (o.direction == 1 && r.actualLength)
        {
            r.data.resize(r.actualLength);
            if (!readExact(r.data.data(), r.data.size()))
                break;
        }
        if (o.iso)
        {
            if (r.numberOfPackets != o.packets)
                error("reply " + std::to_string(r.seqnum) + " has " + std::to_string(r.numberOfPackets) +
                      " packets, the request " + std::to_string(o.packets));
            // The count comes from the request, so even after a differing count in the reply 2
            // requested packets take 2 * 16 = 32 bytes.
            std::vector<uint8_t> d(o.packets * 16u);
            if (!readExact(d.data(), d.size()))
                break;
            // 64 bits wide, so that a sum of 32-bit lengths cannot wrap round and match by
            // accident.
            uint64_t total = 0;
            for (uint32_t i = 0; i < o.packets; ++i)
            {
                IsoPacket p;
                p.offset = get32(&d[i * 16]);
                p.length = get32(&d[i * 16 + 4]);
                p.actualLength = get32(&d[i * 16 + 8]);
                p.status = static_cast<int32_t>(get32(&d[i * 16 + 12]));
                total += p.actualLength;
                r.packets.push_back(p);
            }
            if (total != r.actualLength)
                error("reply " + std::to_string(r.seqnum) + ": packet total " + std::to_string(total) +
                      " differs from actual_length " + std::to_string(r.actualLength));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        outstanding_.erase(r.seqnum);
        replies_[r.seqnum] = std::move(r);
        condition_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        condition_.notify_all();
    }
    // Called on the reader thread with mutex_ released, so the callback may query the port but
    // must not disconnect or destroy it.
    if (onClosed_)
        onClosed_(this);
}

// The 16-bit values go into the setup packet low byte first, so wValue 0x0100 becomes 00 01, and
// bit 7 of bmRequestType gives the direction. True means only that a reply came; the caller has to
// look at its status.
bool KernelPort::control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         uint16_t wLength, const std::vector<uint8_t>& out, Reply* reply,
                         std::chrono::milliseconds timeout)
{
    Submit s;
    s.direction = (bmRequestType & 0x80) ? 1 : 0;
    s.ep = 0;
    s.setup[0] = bmRequestType;
    s.setup[1] = bRequest;
    s.setup[2] = static_cast<uint8_t>(wValue);
    s.setup[3] = static_cast<uint8_t>(wValue >> 8);
    s.setup[4] = static_cast<uint8_t>(wIndex);
    s.setup[5] = static_cast<uint8_t>(wIndex >> 8);
    s.setup[6] = static_cast<uint8_t>(wLength);
    s.setup[7] = static_cast<uint8_t>(wLength >> 8);
    s.length = wLength;
    s.out = out;
    const uint32_t seqnum = submit(s);
    return seqnum && waitReply(seqnum, reply, timeout);
}

// Reads the descriptors, then configures the device. It gives up at the first failure, with info
// filled only as far as it got, and each request gets the full time-out.
bool KernelPort::enumerate(DeviceInfo* info, std::chrono::milliseconds timeout)
{
    Reply r;
    if (!control(0x80, 6, 0x0100, 0, 64, {}, &r, timeout) || r.status != 0 || r.data.size() < 8)
        return false;
    info->maxPacketSize0 = r.data[7];
    if (!control(0x80, 6, 0x0100, 0, 18, {}, &r, timeout) || r.status != 0 || r.data.size() != 18)
        return false;
    info->deviceDescriptor = r.data;
    info->idVendor = static_cast<uint16_t>(r.data[8] | (r.data[9] << 8));
    info->idProduct = static_cast<uint16_t>(r.data[10] | (r.data[11] << 8));
    const uint8_t iManufacturer = r.data[14], iProduct = r.data[15], iSerial = r.data[16];
    // The first 9 bytes hold the full length in bytes 2 and 3, low byte first: 0x20 0x00 is 32,
    // which the second request then asks for.
    if (!control(0x80, 6, 0x0200, 0, 9, {}, &r, timeout) || r.status != 0 || r.data.size() != 9)
        return false;
    const uint16_t total = static_cast<uint16_t>(r.data[2] | (r.data[3] << 8));
    if (!control(0x80, 6, 0x0200, 0, total, {}, &r, timeout) || r.status != 0 || r.data.size() != total)
        return false;
    info->configuration = r.data;
    const uint8_t configurationValue = r.data[5];
    if (!control(0x80, 6, 0x0300, 0, 255, {}, &r, timeout) || r.status != 0 || r.data.size() < 4)
        return false;
    const uint16_t language = static_cast<uint16_t>(r.data[2] | (r.data[3] << 8));
    const struct
    {
        uint8_t index;
        std::string* text;
    } strings[] = {{iProduct, &info->product}, {iManufacturer, &info->manufacturer}, {iSerial, &info->serial}};
    for (const auto& s : strings)
    {
        // Index 0 means that the device has no such string, and the field in info stays as it was.
        if (!s.index)
            continue;
        if (!control(0x80, 6, static_cast<uint16_t>(0x0300 | s.index), language, 255, {}, &r, timeout) ||
            r.status != 0)
            return false;
        *s.text = asciiOfStringDescriptor(r.data);
    }
    return control(0x00, 9, configurationValue, 0, 0, {}, &r, timeout) && r.status == 0;
}

} // namespace fakekernel
