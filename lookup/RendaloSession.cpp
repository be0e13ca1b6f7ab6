/*
 * Turns an open UDP path into a reliable-UDP link that is read and written like a stream of
 * packets. open() gives the socket to a host, waits for the connect and starts the service thread,
 * which moves arriving packets into the receive queue. read() takes them from there, while write()
 * sends through the host on the caller's own thread. A null queue entry marks the end of the
 * stream. open() consumes the socket, so it can succeed only once, and stop() may come before,
 * during or after it.
 */
#include "lookup/RendaloSession.h"

#include <wx/log.h>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "payloads/Base58.h"
#include "payloads/UniqueFd.h"

namespace {

// Any other address family gives an all-zero result.
sockaddr_in ipv4(const sockaddr_storage& address)
{
    sockaddr_in out{};
    if (address.ss_family == AF_INET)
        std::memcpy(&out, &address, sizeof out);
    return out;
}

} // namespace

bool RendaloSession::startThread(std::thread& thread, std::function<void()> routine)
{
    try
    {
        thread = std::thread(std::move(routine));
        return true;
    }
    catch (const std::system_error& e)
    {
        wxLogMessage("Rendalo link thread cannot be started (%s)", e.what());
        return false;
    }
}

RendaloSession::RendaloSession(const RendaloPath& path) : path_(path), socket_(path.socket)
{
}

RendaloSession::~RendaloSession()
{
    // Joins the service thread first, so that it cannot append to the queue while the loop below
    // frees the packets.
    stop();
    if (currentPacket_)
        enet_packet_destroy(currentPacket_);
    for (ENetPacket* packet : receiveQueue_)
        if (packet)
            enet_packet_destroy(packet);
}

wxString RendaloSession::peerIdText() const
{
    return wxString(base58Encode(path_.peerId.data(), path_.peerId.size()));
}

// Must not lock `stateMutex_`, because open() also calls it with that mutex held. Before a host
// exists it only passes the text through.
wxString RendaloSession::fail(const wxString& text)
{
    if (ReliableUdpHost* host = host_.load())
    {
        if (!path_.clientMode)
            host->resetPeer();
        host->destroy();
    }
    return text;
}

wxString RendaloSession::open(std::chrono::milliseconds timeout, const ThreadStarter& starter)
{
    const wxString timedOut =
        wxString::Format(path_.clientMode ? "(Client Mode) Connection to Rendalo peer %s timed out"
                                          : "(Server Mode) Connection to Rendalo peer %s timed out",
                         peerIdText());
    const wxString closed = wxString::Format("Connection to Rendalo peer %s closed while connecting", peerIdText());
    if (stopRequested_.load())
        return closed;
    if (path_.remoteAddress.ss_family != AF_INET)
        return wxString::Format("Rendalo peer %s has no IPv4 address", peerIdText());

    // The exchange gives the descriptor to exactly one of open() and stop(), which may run at the
    // same time; the one that gets -1 must leave it alone.
    const int socket = socket_.exchange(-1);
    if (socket == -1)
        return closed;
    std::unique_ptr<ReliableUdpHost> host =
        ReliableUdpHost::create(socket, ipv4(path_.localAddress), ipv4(path_.remoteAddress));
    if (!host)
        return timedOut; // the host logged why; the socket is closed
    host_.store(host.get());
    hostOwner_ = std::move(host);
    ReliableUdpHost* link = host_.load();

    // Only server mode sends a connect from here; in client mode the loop below waits for the
    // peer's.
    if (!path_.clientMode && link->connect() == nullptr)
        return fail(timedOut);

    // One wait for the connect, in slices so that a close ends it early;
    // the layer resends its connect meanwhile.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    bool connected = false;
    while (!stopRequested_.load())
    {
        // Rounded up, so that a remaining 0.4 ms still counts as 1 ms and does not end the wait
        // early. With a timeout of 250 ms and no events, the slices are about 100, 100 and 50 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        ENetEvent event;
        const int result = link->service(event, static_cast<uint32_t>(std::min<int64_t>(left.count(), 100)));
        if (result < 0)
            break;
        // The first event decides: anything but a connect fails the open, and a packet that came
        // with it is freed here because nobody else will.
        if (result > 0)
        {
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
            connected = event.type == ENET_EVENT_TYPE_CONNECT;
            break;
        }
    }
    if (!connected)
        return fail(stopRequested_.load() ? closed : timedOut);

    // Checking the flag and starting the thread under one lock leaves stop() two outcomes: it sets
    // the flag first and no thread starts, or it finds `serviceThreadRunning_` set and joins the
    // thread.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopRequested_.load())
        return fail(closed);
    if (!starter(serviceThread_, [this] { serviceThreadRoutine(); }))
        return fail(wxString::Format("Rendalo link to peer %s cannot run: its thread could not be started",
                                     peerIdText()));
    serviceThreadRunning_ = true;
    return wxString();
}

void RendaloSession::stop()
{
    // Releases a reader blocked in read() at once, before the join below, which may take a while.
    push(nullptr);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stopRequested_.store(true);
        if (serviceThreadRunning_)
        {
            // Moved out under the lock, so a second stop(), such as the destructor's, finds
            // nothing to join. The join itself runs without the lock; the service thread must
            // therefore never call stop().
            thread = std::move(serviceThread_);
            serviceThreadRunning_ = false;
        }
    }
    // Ends the wait of the service call now running, in open() or in the
    // service thread.
    if (ReliableUdpHost* host = host_.load())
        host->wake();
    if (thread.joinable())
        thread.join();
    // A close that comes before the link took its socket frees it now, not
    // when the transport is destroyed; the open that comes later finds none.
    UniqueFd(socket_.exchange(-1)).reset();
}

void RendaloSession::serviceThreadRoutine()
{
    ReliableUdpHost* host = host_.load();
    for (;;)
    {
        // The limit is tested before the packet is known, so the queue can overshoot it by one
        // packet: one byte below the limit, a 10-byte packet is still taken and leaves it 9 bytes
        // above.
        bool deliver;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            deliver = queuedBytes_ < kReceiveQueueLimit;
        }
        ENetEvent event;
        const int result = host->service(event, kServiceWaitMs, deliver);
        if (result < 0 || stopRequested_.load())
        {
            if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
            break;
        }
        if (result == 0)
            continue;
        // A disconnect queues the end marker behind the data already received, so the reader gets
        // that data first. The loop itself runs on until the service call fails or a stop is
        // requested.
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            push(event.packet);
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
            push(nullptr);
    }
    // From here on writes find no link. Nothing is sent to the peer.
    host->destroy();
    // However the loop ended, a reader waiting for data must learn of it.
    push(nullptr);
}

// Takes ownership of the packet. End markers add nothing to `queuedBytes_`.
void RendaloSession::push(ENetPacket* packet)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        receiveQueue_.push_back(packet);
        if (packet)
            queuedBytes_ += packet->dataLength;
    }
    itemAvailable_.notify_all();
}

size_t RendaloSession::queuedBytes()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queuedBytes_;
}

// Returns false only when `wait` is false and the queue is empty. True with a null `*packet` means
// the end marker; otherwise the caller owns the packet.
bool RendaloSession::pop(ENetPacket** packet, bool wait)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (wait)
        itemAvailable_.wait(lock, [this] { return !receiveQueue_.empty(); });
    else if (receiveQueue_.empty())
        return false;
    *packet = receiveQueue_.front();
    receiveQueue_.pop_front();
    if (*packet)
    {
        // The wake is sent only by the pop that crosses the limit, not by every pop below it.
        const bool wasFull = queuedBytes_ >= kReceiveQueueLimit;
        queuedBytes_ -= (*packet)->dataLength;
        // The service thread left packets with the link while the queue was
        // full; it takes them again now.
        if (wasFull && queuedBytes_ < kReceiveQueueLimit)
            if (ReliableUdpHost* host = host_.load())
                host->wake();
    }
    return true;
}

// Looks at the queue alone: an end marker counts as readable, the rest of a packet that read() has
// begun does not.
bool RendaloSession::waitReadable(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    return itemAvailable_.wait_for(lock, timeout, [this] { return !receiveQueue_.empty(); });
}

// A packet is read whole or in exactly two parts. From a 100-byte packet, a read of 4 must be
// followed by one of 96; a read of 50 instead fails with EMSGSIZE and the rest is lost. The
// partial-read state has no lock, so only one thread may read at a time.
int RendaloSession::read(void* buffer, size_t count, bool wait)
{
    if (count == 0)
        return 0;
    if (currentPacket_)
    {
        ENetPacket* packet = currentPacket_;
        currentPacket_ = nullptr;
        const bool fits = readOffset_ + count == packet->dataLength;
        if (fits)
            std::memcpy(buffer, packet->data + readOffset_, count);
        enet_packet_destroy(packet);
        if (!fits)
        {
            errno = EMSGSIZE;
            return -1;
        }
        return static_cast<int>(count);
    }
    // The end of the stream stays the end, also for later reads.
    if (ended_)
        return 0;
    ENetPacket* packet = nullptr;
    if (!pop(&packet, wait))
        return kWouldBlock;
    if (!packet)
    {
        ended_ = true;
        return 0;
    }
    // Asking for more than the packet holds discards it too; the next read starts with the
    // following packet.
    if (count > packet->dataLength)
    {
        enet_packet_destroy(packet);
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(buffer, packet->data, count);
    if (count == packet->dataLength)
        enet_packet_destroy(packet);
    else
    {
        currentPacket_ = packet;
        readOffset_ = count;
    }
    return static_cast<int>(count);
}

// Returns `count` once queued, 0 with ENOTCONN when there is no link or peer, and -1 when the host
// refuses the data; errno then tells an oversized packet from a missing connection.
int RendaloSession::write(const void* buffer, size_t count)
{
    ReliableUdpHost* host = host_.load();
    if (!host)
    {
        errno = ENOTCONN;
        return 0;
    }
    switch (host->send(buffer, count))
    {
    case ReliableUdpHost::SendResult::Queued:
        // Out before the write returns, not at the next service call.
        host->flush();
        return static_cast<int>(count);
    case ReliableUdpHost::SendResult::Refused:
        errno = count > ReliableUdpHost::kMaximumPacketSize ? EMSGSIZE : ENOTCONN;
        return -1;
    case ReliableUdpHost::SendResult::NoPeer:
        break;
    }
    errno = ENOTCONN;
    return 0;
}
