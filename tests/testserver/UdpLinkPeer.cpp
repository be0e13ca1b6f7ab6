/*
 * Runs one ENet host with a single peer on its own thread and moves data between that link and
 * either packet queues or an attached stream socket. Each pass of run() takes a disconnect
 * request, queued packets, stream input, ENet events and stream output in that order, then polls
 * briefly. Other threads reach it through atomics and mutex-guarded members, and a byte in a pipe
 * ends the poll early. The stream members have no lock, so the stream is attached before the
 * thread starts.
 */
#include "tests/testserver/UdpLinkPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/LoopbackUdp.h"
#include "tests/testserver/WireCodec.h"

namespace zvts {

namespace {

void initialiseLibrary()
{
    // The static initialiser runs once per process, however many peers are made, and the clean-up
    // is registered only if it succeeded.
    static const bool done = [] {
        if (enet_initialize() != 0)
            return false;
        std::atexit(enet_deinitialize);
        return true;
    }();
    (void)done;
}

} // namespace

UdpLinkPeer::UdpLinkPeer(int socket, Options options) : options_(options)
{
    initialiseLibrary();
    int pipeFds[2];
    // Both ends are non-blocking, so draining stops at an empty pipe and notify() never waits on a
    // full one. If pipe2 fails, the thread still finds new work when its poll times out.
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0)
    {
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
    }
    if (socket == -1)
        socket = zvtest::openLoopbackUdp();
    // On this return, or when the host cannot be created, host_ stays null: ok() is false and
    // start() does nothing.
    if (socket == -1)
        return;
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (host_ == nullptr)
    {
        ::close(socket);
        return;
    }
    // The link runs on the socket through which the client is reachable.
    enet_socket_destroy(host_->socket);
    host_->socket = socket;
    // ENet had set these options on the socket it made itself, so the replacement needs them too;
    // a blocking socket could hang enet_host_service.
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_RCVBUF, ENET_HOST_RECEIVE_BUFFER_SIZE);
    enet_socket_set_option(socket, ENET_SOCKOPT_SNDBUF, ENET_HOST_SEND_BUFFER_SIZE);
    socklen_t length = sizeof address_;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address_), &length);
    // ENet keeps the host in network byte order but the port in host order, so only the port is
    // converted.
    host_->address.host = address_.sin_addr.s_addr;
    host_->address.port = ntohs(address_.sin_port);
}

UdpLinkPeer::~UdpLinkPeer()
{
    kill();
    if (wakeRead_ != -1)
        ::close(wakeRead_);
    if (wakeWrite_ != -1)
        ::close(wakeWrite_);
}

void UdpLinkPeer::attachStream(int fd, Framing framing)
{
    streamFd_ = fd;
    framing_ = framing;
    streamOpen_ = fd != -1;
    // pumpStreamIn reads until EAGAIN; a blocking socket would stall the whole link there.
    if (fd != -1)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void UdpLinkPeer::start()
{
    // kill() leaves host_ null, so a killed peer cannot be started again.
    if (host_ != nullptr && !thread_.joinable())
        thread_ = std::thread(&UdpLinkPeer::run, this);
}

void UdpLinkPeer::notify()
{
    if (wakeWrite_ != -1)
    {
        // A write that fails on a full pipe can be ignored: the unread bytes already wake the
        // thread.
        const char byte = 0;
        (void)!::write(wakeWrite_, &byte, 1);
    }
}

void UdpLinkPeer::sendPacket(std::vector<uint8_t> bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.push_back(std::move(bytes));
    }
    notify();
}

std::vector<std::vector<uint8_t>> UdpLinkPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool UdpLinkPeer::waitReceived(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool UdpLinkPeer::waitConnected(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connected_; });
}

bool UdpLinkPeer::waitDisconnected(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // disconnected_ is never reset, so this also returns true for a link that was lost and came
    // back.
    return changed_.wait_for(lock, timeout, [&] { return disconnected_; });
}

bool UdpLinkPeer::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

bool UdpLinkPeer::disconnected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
}

void UdpLinkPeer::disconnect(uint32_t data)
{
    // Stored before the flag is raised, because run() reads the data once it has seen the flag.
    disconnectData_ = data;
    disconnectRequested_ = true;
    notify();
}

void UdpLinkPeer::kill()
{
    // The thread is joined before the host and stream are closed, as it uses both without a lock.
    // A second call, such as the destructor's, finds nothing left to do.
    stop_ = true;
    notify();
    if (thread_.joinable())
        thread_.join();
    if (host_ != nullptr)
    {
        enet_host_destroy(host_); // closes the socket, sends nothing
        host_ = nullptr;
    }
    if (streamFd_ != -1)
    {
        ::close(streamFd_);
        streamFd_ = -1;
    }
}

void UdpLinkPeer::sendNow(const uint8_t* bytes, size_t count)
{
    // ENet copies the bytes, so the caller may reuse its buffer at once. A successful send hands
    // the packet to ENet; after a failed one it must be freed here.
    ENetPacket* packet = enet_packet_create(bytes, count, ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr && enet_peer_send(peer_, 0, packet) != 0)
        enet_packet_destroy(packet);
}

void UdpLinkPeer::handle(const ENetEvent& event)
{
    switch (event.type)
    {
    case ENET_EVENT_TYPE_CONNECT:
        peer_ = event.peer;
        // With these limits ENet gives up a client that stops acknowledging after about 1 to 3
        // seconds.
        if (options_.quickTimeouts)
            enet_peer_timeout(peer_, 32, 1000, 3000);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
        }
        changed_.notify_all();
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        // toStream_ is used by this thread alone and needs no lock, unlike received_.
        if (streamOpen_)
            toStream_.insert(toStream_.end(), event.packet->data, event.packet->data + event.packet->dataLength);
        else
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        }
        enet_packet_destroy(event.packet);
        changed_.notify_all();
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        peer_ = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
            disconnected_ = true;
        }
        changed_.notify_all();
        // The session sees the client go as the end of its stream.
        if (streamFd_ != -1)
            ::shutdown(streamFd_, SHUT_WR);
        break;
    default:
        break;
    }
}

bool UdpLinkPeer::pumpStreamIn()
{
    bool open = true;
    uint8_t buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(streamFd_, buffer, sizeof buffer);
        if (n > 0)
        {
            fromStream_.insert(fromStream_.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the stream, while EAGAIN only means nothing more for now. Even at the
        // end, complete units already read are still sent below if the client is connected.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        break;
    }
    if (peer_ == nullptr)
        return open;
    size_t at = 0;
    for (;;)
    {
        const size_t left = fromStream_.size() - at;
        const uint8_t* unit = fromStream_.data() + at;
        if (framing_ == Framing::Frames)
        {
            if (left < kFrameHeaderSize)
                break;
            const uint32_t compressed = getU32(unit);
            // A non-zero first word is the body size, else the second word is: words 0 and 100
            // give a body of 100, words 40 and 100 one of 40.
            const size_t body = compressed != 0 ? compressed : getU32(unit + 4);
            if (left < kFrameHeaderSize + body)
                break;
            // As a server writes a frame: the header, then the body.
            sendNow(unit, kFrameHeaderSize);
            if (body > 0)
                sendNow(unit + kFrameHeaderSize, body);
            at += kFrameHeaderSize + body;
        }
        else
        {
            constexpr size_t kRecordHeader = 5;
            if (left < kRecordHeader)
                break;
            // A TLS record holds its body length in bytes 3 and 4, high byte first: 0x01, 0x2C is
            // 300, so 305 bytes are sent as one packet.
            const size_t record = kRecordHeader + ((size_t{unit[3]} << 8) | unit[4]);
            if (left < record)
                break;
            sendNow(unit, record);
            at += record;
        }
    }
    // An incomplete unit stays at the front until later reads complete it.
    fromStream_.erase(fromStream_.begin(), fromStream_.begin() + static_cast<std::ptrdiff_t>(at));
    return open;
}

void UdpLinkPeer::pumpStreamOut()
{
    while (!toStream_.empty())
    {
        // MSG_NOSIGNAL makes a closed session an error return instead of a SIGPIPE, which would by
        // default end the process.
        const ssize_t n = ::send(streamFd_, toStream_.data(), toStream_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            toStream_.erase(toStream_.begin(), toStream_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        toStream_.clear(); // the session is gone
        return;
    }
}

void UdpLinkPeer::run()
{
    if (options_.connect)
    {
        ENetAddress to{};
        to.host = options_.client.sin_addr.s_addr;
        to.port = ntohs(options_.client.sin_port);
        enet_host_connect(host_, &to, 1, 0);
    }
    while (!stop_)
    {
        if (disconnectRequested_.exchange(false) && peer_ != nullptr)
            enet_peer_disconnect(peer_, disconnectData_);
        // Packets wait in outgoing_ until the client is connected. Swapping the queue out keeps
        // the lock short, so senders are not held up by ENet.
        if (peer_ != nullptr)
        {
            std::deque<std::vector<uint8_t>> packets;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                packets.swap(outgoing_);
            }
            for (const auto& packet : packets)
                sendNow(packet.data(), packet.size());
        }
        if (streamOpen_ && !pumpStreamIn())
        {
            // The session ended: so does the link, cleanly.
            streamOpen_ = false;
            // Unlike a plain disconnect, this lets the packets already queued go out first.
            if (peer_ != nullptr)
                enet_peer_disconnect_later(peer_, 0);
        }
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0)
            handle(event);
        if (streamOpen_)
            pumpStreamOut();
        enet_host_flush(host_);

        // poll skips a negative descriptor. POLLOUT is asked for only while bytes are waiting; a
        // writable stream would otherwise end every poll at once and spin the loop.
        pollfd fds[3] = {{host_->socket, POLLIN, 0},
                         {streamOpen_ ? streamFd_ : -1,
                          static_cast<short>(POLLIN | (toStream_.empty() ? 0 : POLLOUT)), 0},
                         {wakeRead_, POLLIN, 0}};
        // Short, so that resends and pings go out in time.
        ::poll(fds, 3, 5);
        // Unread bytes would end each later poll at once. Work is queued before its byte is
        // written, so the next pass finds whatever a drained byte announced.
        if (fds[2].revents & POLLIN)
        {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0)
            {
            }
        }
    }
}

} // namespace zvts
