#include "lookup/ReliableUdpHost.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lookup/ReliableUdpDatagram.h"
#include "payloads/ByteOrder.h"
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
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ENetHost* host = wake && initialiseLibrary() ? enet_host_create(nullptr, 1, 1, 0, 0) : nullptr;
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
    return std::unique_ptr<ReliableUdpHost>(
        new ReliableUdpHost(host, std::move(wake), local, expectedPeerAddress));
}

ReliableUdpHost::ReliableUdpHost(ENetHost* host, UniqueFd wake, const sockaddr_in& localAddress,
                                 const sockaddr_in& expectedPeer)
    : host_(host), wake_(std::move(wake)), localAddress_(localAddress), expectedPeer_(expectedPeer)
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
    lastSystemSequence_ = 0;
    return enet_host_connect(host_, &address, 1, 0);
}

int ReliableUdpHost::service(ENetEvent& event, uint32_t timeoutMs, bool deliver)
{
    event = ENetEvent{};
    std::unique_lock<std::mutex> lock(mutex_);
    if (host_ == nullptr)
        return -1;
    serviceThread_ = std::this_thread::get_id();
    const uint32_t deadline = enet_time_get() + timeoutMs;
    for (;;)
    {
        const int result = serviceOnce(event, deliver);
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
        uint32_t wait = ENET_TIME_DIFFERENCE(deadline, now);
        if (const std::optional<uint32_t> timer = nextTimer())
            // At least 1 ms, so that a time the library does not act on
            // cannot spin.
            wait = std::min(wait, ENET_TIME_LESS_EQUAL(*timer, now) ? 1 : std::max<uint32_t>(*timer - now, 1));
        pollfd entries[2] = {{host_->socket, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        waiting_ = true;
        waitUntil_ = now + wait;
        lock.unlock();
        const int ready = ::poll(entries, 2, static_cast<int>(wait));
        lock.lock();
        waiting_ = false;
        if (host_ == nullptr)
            return -1;
        if (ready > 0 && (entries[1].revents & POLLIN) != 0)
        {
            uint64_t count;
            while (::read(wake_.get(), &count, sizeof count) > 0)
            {
            }
            return 0;
        }
    }
}

void ReliableUdpHost::wake()
{
    const uint64_t one = 1;
    // Fails only when the counter is full, which wakes the wait as well.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

int ReliableUdpHost::serviceOnce(ENetEvent& event, bool deliver)
{
    servicingHost = this;
    int result;
    // Each call sends before it reads (noted at the first datagram) and
    // after.
    sendsNoted_ = false;
    if (deliver)
        result = enet_host_service(host_, &event, 0);
    else
    {
        // Without an event the library runs the protocol and keeps what
        // arrives; a peer that is gone is still reported (a zombie peer's
        // first event is its disconnect).
        result = enet_host_service(host_, nullptr, 0);
        noteSends();
        sendsNoted_ = false;
        if (result >= 0 && host_->peers[0].state == ENET_PEER_STATE_ZOMBIE)
            result = enet_host_service(host_, &event, 0);
    }
    noteSends();
    servicingHost = nullptr;
    if (peerPinged_)
    {
        peerPinged_ = false;
        if (result >= 0)
            pingAlong();
    }
    if (packetsFreed_)
    {
        packetsFreed_ = false;
        room_.notify_all();
    }
    return result;
}

void ReliableUdpHost::pingAlong()
{
    ENetPeer& peer = host_->peers[0];
    if (peer.state != ENET_PEER_STATE_CONNECTED || !enet_list_empty(&peer.sentReliableCommands) ||
        !enet_list_empty(&peer.outgoingCommands))
        return;
    if (ENET_TIME_DIFFERENCE(enet_time_get(), peer.lastReceiveTime) + kPingSlackMs < peer.pingInterval)
        return;
    enet_peer_ping(&peer);
    enet_host_flush(host_);
    noteSends();
}

void ReliableUdpHost::noteSends()
{
    sendsNoted_ = true;
    sentSpare_.clear();
    if (host_ != nullptr)
    {
        // Moves the entries of commands still outstanding into the spare
        // map; what stays behind was acknowledged or dropped.
        auto note = [this](const ENetOutgoingCommand& command) {
            const uint32_t key = rudp::sentKey(command.command.header.channelID, command.reliableSequenceNumber);
            auto node = sent_.extract(key);
            std::vector<uint16_t>& times =
                node.empty() ? sentSpare_[key] : sentSpare_.insert(std::move(node)).position->second;
            const auto time = static_cast<uint16_t>(command.sentTime);
            if (times.empty() || times.back() != time)
                times.push_back(time);
        };
        ENetPeer& peer = host_->peers[0];
        for (ENetListIterator at = enet_list_begin(&peer.sentReliableCommands);
             at != enet_list_end(&peer.sentReliableCommands); at = enet_list_next(at))
            note(*reinterpret_cast<const ENetOutgoingCommand*>(at));
        // Timed-out commands wait at the front of the queue for their
        // resend; the library looks for an acknowledged command among them
        // up to the first reliable one never sent.
        for (ENetListIterator at = enet_list_begin(&peer.outgoingCommands); at != enet_list_end(&peer.outgoingCommands);
             at = enet_list_next(at))
        {
            const auto& command = *reinterpret_cast<const ENetOutgoingCommand*>(at);
            if ((command.command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) == 0)
                continue;
            if (command.sendAttempts < 1)
                break;
            note(command);
        }
    }
    sent_.swap(sentSpare_);
    sentSpare_.clear();
}

std::optional<uint32_t> ReliableUdpHost::nextTimer() const
{
    const ENetPeer& peer = host_->peers[0];
    std::optional<uint32_t> timer;
    auto earliest = [&timer](uint32_t time) {
        if (!timer || ENET_TIME_LESS(time, *timer))
            timer = time;
    };
    if (!enet_list_empty(&peer.sentReliableCommands))
    {
        // The library looks for commands to resend once its next time-out
        // has come, and resends those whose own time-out has passed.
        std::optional<uint32_t> command;
        for (ENetListIterator at = enet_list_begin(&peer.sentReliableCommands);
             at != enet_list_end(&peer.sentReliableCommands); at = enet_list_next(at))
        {
            const auto* sent = reinterpret_cast<const ENetOutgoingCommand*>(at);
            const uint32_t due = sent->sentTime + sent->roundTripTimeout;
            if (!command || ENET_TIME_LESS(due, *command))
                command = due;
        }
        earliest(ENET_TIME_GREATER(*command, peer.nextTimeout) ? *command : peer.nextTimeout);
    }
    else if (!enet_list_empty(&peer.outgoingCommands))
        // Left unsent although nothing is in flight: the socket took no
        // more. Try again soon.
        earliest(host_->serviceTime + 10);
    else if (peer.state == ENET_PEER_STATE_CONNECTED)
        // Late by the slack, so that the peer's ping, due about as often,
        // usually comes first and takes this side's along.
        earliest(peer.lastReceiveTime + peer.pingInterval + kPingSlackMs);
    // The bandwidth limit that follows a connect.
    if (host_->recalculateBandwidthLimits)
        earliest(host_->bandwidthThrottleEpoch + ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL);
    return timer;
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
    if (host_ == nullptr)
        return;
    enet_host_flush(host_);
    noteSends();
    // What was just sent may need resending before the service call's wait
    // ends.
    const std::optional<uint32_t> timer = nextTimer();
    if (waiting_ && timer && ENET_TIME_LESS(*timer, waitUntil_))
        wake();
}

void ReliableUdpHost::resetPeer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ != nullptr)
        enet_peer_reset(&host_->peers[0]);
    lastSystemSequence_ = 0;
    sent_.clear();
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
    sent_.clear();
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
        const ENetPeer& peer = host_->peers[0];
        counters.roundTripTime = peer.roundTripTime;
        counters.packetThrottle = peer.packetThrottle;
        counters.waitingBytes = peer.totalWaitingData;
        counters.peerIncomingBandwidth = peer.incomingBandwidth;
        counters.peerOutgoingBandwidth = peer.outgoingBandwidth;
        counters.windowSize = peer.windowSize;
        counters.throttleInterval = peer.packetThrottleInterval;
        counters.throttleAcceleration = peer.packetThrottleAcceleration;
        counters.throttleDeceleration = peer.packetThrottleDeceleration;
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
    const ENetPeer& peer = host->peers[0];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED)
        self->lastSystemSequence_ = 0; // a new session starts with its connect
    rudp::SessionView view;
    view.peerId = peer.incomingPeerID;
    view.active = peer.state != ENET_PEER_STATE_DISCONNECTED && peer.state != ENET_PEER_STATE_ZOMBIE;
    view.connected = peer.state == ENET_PEER_STATE_CONNECTED || peer.state == ENET_PEER_STATE_DISCONNECT_LATER;
    view.sessionKnown = peer.outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID;
    view.sessionId = peer.incomingSessionID;
    view.lastSystemSequence = self->lastSystemSequence_;
    view.connecting = peer.state == ENET_PEER_STATE_CONNECTING;
    // The library puts the connect id on the wire in its own byte order.
    uint8_t connectId[sizeof peer.connectID];
    std::memcpy(connectId, &peer.connectID, sizeof connectId);
    view.connectId = byteorder::be32(connectId);
    if (!self->sendsNoted_)
        self->noteSends();
    view.sent = &self->sent_;
    const rudp::Judgement judgement = rudp::judgeDatagram(host->receivedData, host->receivedDataLength, view);
    switch (judgement.forged)
    {
    case rudp::Forgery::None:
        break;
    case rudp::Forgery::Reset:
        ++self->counters_.forgedDatagrams;
        self->noteDropped("would end or reset the link, not of this session");
        return 1;
    case rudp::Forgery::Acknowledgement:
        ++self->counters_.forgedAcknowledgements;
        self->noteDropped("acknowledges a send that never was");
        return 1;
    case rudp::Forgery::Setting:
        ++self->counters_.forgedSettings;
        self->noteDropped("a bandwidth or throttle setting out of sequence");
        return 1;
    }
    self->lastSystemSequence_ = judgement.lastSystemSequence;
    self->peerPinged_ = self->peerPinged_ || judgement.ping;

    const rudp::DatagramFault fault = rudp::checkDatagram(host->receivedData, host->receivedDataLength,
                                                          host->maximumPacketSize);
    if (fault != rudp::DatagramFault::None)
    {
        // The library ignores what it cannot read; this only tells.
        ++self->counters_.malformedDatagrams;
        self->noteDropped(rudp::faultText(fault));
    }
    if (!judgement.edits.empty())
    {
        host->receivedDataLength = rudp::applyEdits(host->receivedData, host->receivedDataLength, judgement.edits);
        self->counters_.staleAcknowledgements += judgement.staleAcknowledgements;
        self->counters_.repeatedSettings += judgement.repeatedSettings;
    }
    return 0;
}

void ReliableUdpHost::noteDropped(const char* last)
{
    if (!dropLines_.due(0))
        return;
    std::string counts = std::to_string(counters_.foreignDatagrams - loggedForeign_) +
                         " datagram(s) from other addresses dropped, " +
                         std::to_string(counters_.malformedDatagrams - loggedMalformed_) +
                         " malformed datagram(s) ignored";
    if (counters_.forgedDatagrams != loggedForged_)
        counts += ", " + std::to_string(counters_.forgedDatagrams - loggedForged_) +
                  " datagram(s) that would end or reset the link without belonging to it dropped";
    if (counters_.forgedAcknowledgements != loggedForgedAcknowledgements_)
        counts += ", " + std::to_string(counters_.forgedAcknowledgements - loggedForgedAcknowledgements_) +
                  " datagram(s) acknowledging a send that never was dropped";
    if (counters_.forgedSettings != loggedForgedSettings_)
        counts += ", " + std::to_string(counters_.forgedSettings - loggedForgedSettings_) +
                  " datagram(s) with a bandwidth or throttle setting out of sequence dropped";
    wxLogMessage("Reliable-UDP link with %s: %s (last: %s)", addressText(expectedPeer_), counts, last);
    loggedForeign_ = counters_.foreignDatagrams;
    loggedMalformed_ = counters_.malformedDatagrams;
    loggedForged_ = counters_.forgedDatagrams;
    loggedForgedAcknowledgements_ = counters_.forgedAcknowledgements;
    loggedForgedSettings_ = counters_.forgedSettings;
}

void ReliableUdpHost::packetFreed(ENetPacket* packet)
{
    // Under the host mutex: the library frees packets only inside calls
    // made with it held.
    auto* self = static_cast<ReliableUdpHost*>(packet->userData);
    self->queuedBytes_ -= packet->dataLength;
    self->packetsFreed_ = true;
}
