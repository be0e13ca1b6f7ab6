#include "lookup/ReliableUdpHost.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lookup/ReliableUdpDatagram.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

namespace {

// The host whose service call runs on this thread: the library's receive
// intercept has no user pointer of its own.
thread_local ReliableUdpHost* servicingHost = nullptr;

bool initialiseLibrary()
{
    static const bool initialised = [] {
        if (enet_initialize() != 0)
            return false;
        std::atexit(enet_deinitialize);
        return true;
    }();
    return initialised;
}

std::string addressText(uint32_t networkAddress, uint16_t port)
{
    char text[INET_ADDRSTRLEN] = "?";
    in_addr address{};
    address.s_addr = networkAddress;
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

std::string addressText(const sockaddr_in& address)
{
    return addressText(address.sin_addr.s_addr, ntohs(address.sin_port));
}

// Datagrams larger than the protocol's largest MTU fail the library's
// receive call (it treats a truncated read as a socket failure), which would
// end a healthy link; the kernel drops them instead. The filter sees the UDP
// header and payload.
bool attachLengthFilter(int socket)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 8 + rudp::kMaximumDatagramSize, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    };
    sock_fprog program{};
    program.len = sizeof code / sizeof code[0];
    program.filter = code;
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

} // namespace

std::unique_ptr<ReliableUdpHost> ReliableUdpHost::create(int socket, const sockaddr_in& fallbackLocalAddress,
                                                         const sockaddr_in& expectedPeerAddress)
{
    UniqueFd owned(socket); // until the host has it
    ENetHost* host = initialiseLibrary() ? enet_host_create(nullptr, 1, 1, 0, 0) : nullptr;
    if (host == nullptr || enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1) != 0)
    {
        const int error = errno;
        wxLogMessage("Reliable-UDP host for %s not created, error %d (%s)", addressText(expectedPeerAddress), error,
                     syserr::text(error));
        if (host != nullptr)
            enet_host_destroy(host);
        return nullptr;
    }
    // The library made a socket of its own; the link uses the adopted one.
    enet_socket_destroy(host->socket);
    host->socket = owned.release();
    enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_RCVBUF, kSocketBufferSize);
    enet_socket_set_option(socket, ENET_SOCKOPT_SNDBUF, kSocketBufferSize);
    if (!attachLengthFilter(socket))
    {
        const int error = errno;
        wxLogMessage("Reliable-UDP host for %s: no length filter on its socket, error %d (%s)",
                     addressText(expectedPeerAddress), error, syserr::text(error));
    }

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        local = fallbackLocalAddress;
    host->address.host = local.sin_addr.s_addr;
    host->address.port = ntohs(local.sin_port);

    host->mtu = kMtu;
    host->maximumPacketSize = kMaximumPacketSize;
    host->maximumWaitingData = kMaximumWaitingData;
    host->checksum = nullptr;
    host->intercept = &ReliableUdpHost::intercept;
    // The peer took the library's default MTU when the host was made.
    enet_peer_reset(&host->peers[0]);
    return std::unique_ptr<ReliableUdpHost>(new ReliableUdpHost(host, local, expectedPeerAddress));
}

ReliableUdpHost::ReliableUdpHost(ENetHost* host, const sockaddr_in& localAddress, const sockaddr_in& expectedPeer)
    : host_(host), localAddress_(localAddress), expectedPeer_(expectedPeer)
{
}

ReliableUdpHost::~ReliableUdpHost()
{
    destroy();
}

ENetPeer* ReliableUdpHost::connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ == nullptr)
        return nullptr;
    ENetAddress address{};
    address.host = expectedPeer_.sin_addr.s_addr;
    address.port = ntohs(expectedPeer_.sin_port);
    return enet_host_connect(host_, &address, 1, 0);
}

int ReliableUdpHost::service(ENetEvent& event, uint32_t timeoutMs)
{
    event = ENetEvent{};
    std::unique_lock<std::mutex> lock(mutex_);
    if (host_ == nullptr)
        return -1;
    serviceThread_ = std::this_thread::get_id();
    const uint32_t deadline = enet_time_get() + timeoutMs;
    for (;;)
    {
        const int result = serviceOnce(event);
        if (result < 0)
        {
            const int error = errno;
            wxLogMessage("Reliable-UDP link with %s: a socket call failed, error %d (%s)", addressText(expectedPeer_),
                         error, syserr::text(error));
        }
        if (result != 0)
            return result;
        const uint32_t now = enet_time_get();
        if (ENET_TIME_GREATER_EQUAL(now, deadline))
            return 0;
        // The library's own wait would hold the mutex and sleep past
        // retransmissions; this one releases it and wakes when the protocol
        // has work.
        pollfd entry{host_->socket, POLLIN, 0};
        const uint32_t wait = std::min<uint32_t>(ENET_TIME_DIFFERENCE(deadline, now), waitBudget(now));
        lock.unlock();
        ::poll(&entry, 1, static_cast<int>(wait));
        lock.lock();
        if (host_ == nullptr)
            return -1;
    }
}

int ReliableUdpHost::serviceOnce(ENetEvent& event)
{
    servicingHost = this;
    const int result = enet_host_service(host_, &event, 0);
    servicingHost = nullptr;
    if (packetsFreed_)
    {
        packetsFreed_ = false;
        room_.notify_all();
    }
    return result;
}

uint32_t ReliableUdpHost::waitBudget(uint32_t now) const
{
    uint32_t budget = kMaximumWaitMs;
    const ENetPeer& peer = host_->peers[0];
    uint32_t due;
    if (!enet_list_empty(&peer.sentReliableCommands))
        due = peer.nextTimeout; // the library's next retransmission check
    else if (peer.state == ENET_PEER_STATE_CONNECTED)
        due = peer.lastReceiveTime + peer.pingInterval;
    else
        return budget;
    // At least 1 ms, so that a time the library does not act on cannot spin.
    const uint32_t left = ENET_TIME_LESS_EQUAL(due, now) ? 1 : std::max<uint32_t>(due - now, 1);
    return std::min(budget, left);
}

ReliableUdpHost::SendResult ReliableUdpHost::send(const void* data, size_t length)
{
    if (length > kMaximumPacketSize)
        return peer() != nullptr ? SendResult::Refused : SendResult::NoPeer;
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    std::unique_lock<std::mutex> lock(mutex_);
    // The service thread itself never waits: it is the one that makes room.
    room_.wait(lock, [&] {
        return host_ == nullptr || host_->peers[0].state != ENET_PEER_STATE_CONNECTED || queuedBytes_ == 0 ||
               queuedBytes_ + length <= kSendQueueLimit || std::this_thread::get_id() == serviceThread_;
    });
    SendResult result = SendResult::NoPeer;
    if (host_ != nullptr && packet != nullptr)
    {
        result = enet_peer_send(&host_->peers[0], 0, packet) == 0 ? SendResult::Queued : SendResult::Refused;
        if (result == SendResult::Queued)
        {
            // The library frees the packet when its last fragment is
            // acknowledged, or when it drops the peer's queues.
            packet->userData = this;
            packet->freeCallback = &ReliableUdpHost::packetFreed;
            queuedBytes_ += length;
            return result;
        }
    }
    lock.unlock();
    if (packet != nullptr)
        enet_packet_destroy(packet);
    return result;
}

void ReliableUdpHost::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ != nullptr)
        enet_host_flush(host_);
}

void ReliableUdpHost::resetPeer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ != nullptr)
        enet_peer_reset(&host_->peers[0]);
    room_.notify_all();
}

void ReliableUdpHost::destroy()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ != nullptr)
    {
        enet_host_destroy(host_);
        host_ = nullptr;
    }
    room_.notify_all();
}

ENetPeer* ReliableUdpHost::peer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return host_ != nullptr ? &host_->peers[0] : nullptr;
}

ReliableUdpHost::Counters ReliableUdpHost::counters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Counters counters = counters_;
    counters.queuedBytes = queuedBytes_;
    if (host_ != nullptr)
    {
        counters.roundTripTime = host_->peers[0].roundTripTime;
        counters.packetThrottle = host_->peers[0].packetThrottle;
    }
    return counters;
}

// Runs inside the library's receive pass, under the host mutex.
int ReliableUdpHost::intercept(ENetHost* host, ENetEvent*)
{
    ReliableUdpHost* self = servicingHost;
    if (self == nullptr)
        return 0;
    const ENetAddress& from = host->receivedAddress;
    if (from.host != self->expectedPeer_.sin_addr.s_addr || from.port != ntohs(self->expectedPeer_.sin_port))
    {
        ++self->counters_.foreignDatagrams;
        self->noteDropped(addressText(from.host, from.port).c_str());
        return 1;
    }
    const rudp::DatagramFault fault = rudp::checkDatagram(host->receivedData, host->receivedDataLength,
                                                          host->maximumPacketSize);
    if (fault != rudp::DatagramFault::None)
    {
        // The library ignores what it cannot read; this only tells.
        ++self->counters_.malformedDatagrams;
        self->noteDropped(rudp::faultText(fault));
    }
    return 0;
}

void ReliableUdpHost::noteDropped(const char* last)
{
    const uint32_t now = enet_time_get();
    if (dropLogged_ && ENET_TIME_DIFFERENCE(now, lastDropLog_) < 1000)
        return;
    wxLogMessage("Reliable-UDP link with %s: %llu datagram(s) from other addresses dropped, %llu malformed "
                 "datagram(s) ignored (last: %s)",
                 addressText(expectedPeer_),
                 static_cast<unsigned long long>(counters_.foreignDatagrams - loggedForeign_),
                 static_cast<unsigned long long>(counters_.malformedDatagrams - loggedMalformed_), last);
    loggedForeign_ = counters_.foreignDatagrams;
    loggedMalformed_ = counters_.malformedDatagrams;
    lastDropLog_ = now;
    dropLogged_ = true;
}

void ReliableUdpHost::packetFreed(ENetPacket* packet)
{
    // Under the host mutex: the library frees packets only inside calls
    // made with it held.
    auto* self = static_cast<ReliableUdpHost*>(packet->userData);
    self->queuedBytes_ -= packet->dataLength;
    self->packetsFreed_ = true;
}
