/*
 * Runs the two ends of a reliable UDP link, one through ReliableUdpHost and one on plain libenet,
 * and checks what crosses it. Each end sends a numbered series of messages whose sizes and bytes
 * follow from series and index alone, so the receiver can rebuild the expected message and
 * compare. Service threads report connects, receipts, sends, disconnects and errors into EndState,
 * where one mutex and one condition variable let the test thread wait for them. An end is
 * constructed first, which fixes its address, then started, and its threads are joined before it
 * goes.
 */
#include "tests/rudp/LinkEnds.h"

#include <arpa/inet.h>

#include <cstring>

#include "tests/rudp/UdpSockets.h"

namespace rudptest {

namespace {

constexpr std::chrono::seconds kWait(60);

} // namespace

// The 15 sizes repeat, except that the last of each 250 messages is 1 MiB: index 16 gives 2 bytes,
// index 249 gives 1 MiB in place of sizes[9], 1373.
size_t messageSize(size_t index)
{
    static const size_t sizes[] = {1, 2, 17, 100, 871, 872, 873, 1371, 1372, 1373, 1400, 4096, 9000, 16384, 65536};
    if (index % 250 == 249)
        return 1024 * 1024;
    return sizes[index % (sizeof sizes / sizeof sizes[0])];
}

// Sender and receiver both call this, so the seed may depend on nothing but series and index.
// Message 0 of series 0 starts from state 1, steps to 0x41C67EA6 and is the single byte 0x41.
std::vector<uint8_t> message(int series, size_t index)
{
    std::vector<uint8_t> data(messageSize(index));
    uint32_t state = static_cast<uint32_t>(series * 7919 + index * 104729 + 1);
    for (uint8_t& byte : data)
    {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of a generator modulo 2^32 repeat after a few
        // steps.
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

bool EndState::waitConnected()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return connected_ || !error_.empty(); }) && connected_;
}

bool EndState::waitReceived(size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An error or a disconnect ends the wait early, so the count is tested again, still under the
    // lock, to tell success from giving up.
    return changed_.wait_for(lock, kWait,
                             [&] { return received_ >= count || !error_.empty() || disconnected_.has_value(); }) &&
           received_ >= count;
}

bool EndState::waitSent(size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait,
                             [&] { return sent_ >= count || !error_.empty() || disconnected_.has_value(); }) &&
           sent_ >= count;
}

// A timeout of 0 merely polls. No value means no disconnect so far, which differs from a
// disconnect carrying 0; an error does not shorten this wait.
std::optional<uint32_t> EndState::waitDisconnected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return disconnected_.has_value(); });
    return disconnected_;
}

size_t EndState::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string EndState::error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

ENetAddress EndState::connectedFrom()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return from_;
}

void EndState::onConnect(const ENetAddress& from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    from_ = from;
    changed_.notify_all();
}

void EndState::onReceive(ENetPacket* packet, int series)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The running count serves as the index, so a lost, repeated or reordered message shows up as
    // a difference.
    const std::vector<uint8_t> expected = message(series, received_);
    if (error_.empty() &&
        (packet->dataLength != expected.size() || std::memcmp(packet->data, expected.data(), expected.size()) != 0))
        error_ = "message " + std::to_string(received_) + " of " + std::to_string(packet->dataLength) +
                 " bytes differs from the one sent (" + std::to_string(expected.size()) + " bytes)";
    ++received_;
    changed_.notify_all();
}

void EndState::onDisconnect(uint32_t data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_ = data;
    changed_.notify_all();
}

void EndState::onSent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
    changed_.notify_all();
}

void EndState::fail(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first error is kept, since later ones are often its consequences.
    if (error_.empty())
        error_ = text;
    changed_.notify_all();
}

AdapterEnd::AdapterEnd(const sockaddr_in& peer)
{
    const int fd = openLoopbackUdp();
    address_ = addressOf(fd);
    host_ = ReliableUdpHost::create(fd, address_, peer);
}

AdapterEnd::~AdapterEnd()
{
    stop();
}

void AdapterEnd::start(bool connect, int series, size_t count, std::optional<PeerTimeouts> timeouts)
{
    timeouts_ = timeouts;
    count_ = count;
    // The connect is made before the service thread exists, so the two cannot touch the host at
    // once.
    if (connect && host_->connect() == nullptr)
        fail("no peer slot for the connect");
    serviceThread_ = std::thread(&AdapterEnd::serviceThreadRoutine, this, connect, series);
}

void AdapterEnd::sendMore(size_t more)
{
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        // count_ is a total: after a start with 20, adding 20 makes the writer go on from index 20
        // up to 39.
        count_ += more;
    }
    countChanged_.notify_all();
}

void AdapterEnd::stop()
{
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        // Set under the mutex, or the writer could test its condition, miss the notification and
        // sleep on.
        stop_ = true;
    }
    countChanged_.notify_all();
    // The service thread goes first because it is the one that creates writerThread_; after this
    // join that member no longer changes.
    if (serviceThread_.joinable())
        serviceThread_.join();
    if (writerThread_.joinable())
        writerThread_.join();
}

void AdapterEnd::serviceThreadRoutine(bool, int series)
{
    while (!stop_)
    {
        ENetEvent event;
        const int result = host_->service(event, 100);
        if (result < 0)
        {
            fail("service failed");
            break;
        }
        if (result == 0)
            continue;
        switch (event.type)
        {
        case ENET_EVENT_TYPE_CONNECT:
            // Before the writer exists: nobody else touches the peer yet.
            if (timeouts_)
                enet_peer_timeout(event.peer, timeouts_->limit, timeouts_->minimum, timeouts_->maximum);
            onConnect(event.peer->address);
            writerThread_ = std::thread(&AdapterEnd::writerThreadRoutine, this, series);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            // The ends use series 0 and 1, so 1 - series is what the other end sends.
            onReceive(event.packet, 1 - series);
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            onDisconnect(event.data);
            break;
        default:
            break;
        }
    }
    // As the transport ends a session: the host goes, writers find no peer.
    host_->destroy();
}

void AdapterEnd::writerThreadRoutine(int series)
{
    for (size_t i = 0;; ++i)
    {
        {
            std::unique_lock<std::mutex> lock(countMutex_);
            // Having sent everything asked for, the writer sleeps here until the total grows or
            // the end stops.
            countChanged_.wait(lock, [&] { return stop_ || i < count_; });
            if (stop_)
                return;
        }
        const std::vector<uint8_t> data = message(series, i);
        const ReliableUdpHost::SendResult result = host_->send(data.data(), data.size());
        if (result != ReliableUdpHost::SendResult::Queued)
        {
            // Once stopping, the host may already be destroyed, so a refused send is expected and
            // not reported.
            if (!stop_)
                fail("message " + std::to_string(i) + " not queued");
            return;
        }
        host_->flush();
        onSent();
    }
}

PlainEnd::PlainEnd()
{
    ENetAddress bind{};
    bind.host = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is read back from the socket below.
    bind.port = 0;
    host_ = enet_host_create(&bind, 1, 1, 0, 0);
    if (host_ != nullptr)
        address_ = addressOf(host_->socket);
}

PlainEnd::~PlainEnd()
{
    kill();
}

void PlainEnd::start(std::optional<sockaddr_in> connectTo, int series, size_t count,
                     std::optional<PeerTimeouts> timeouts)
{
    timeouts_ = timeouts;
    count_ = count;
    thread_ = std::thread(&PlainEnd::threadRoutine, this, connectTo, series);
}

void PlainEnd::disconnect(uint32_t data)
{
    disconnectData_ = data;
    // Raised after the data is stored, so the thread that takes the flag finds the data in place.
    // The library call is left to that thread, which alone services the host.
    disconnectRequested_ = true;
}

void PlainEnd::limitBandwidth(uint32_t incoming, uint32_t outgoing)
{
    incomingBandwidth_ = incoming;
    outgoingBandwidth_ = outgoing;
    bandwidthRequested_ = true;
}

void PlainEnd::configureThrottle(uint32_t interval, uint32_t acceleration, uint32_t deceleration)
{
    throttleInterval_ = interval;
    throttleAcceleration_ = acceleration;
    throttleDeceleration_ = deceleration;
    throttleRequested_ = true;
}

void PlainEnd::kill()
{
    stop_ = true;
    // The thread uses host_ until it ends, so the join must precede the destruction. Destroying
    // the host sends the peer no disconnect; it has to notice the silence itself.
    if (thread_.joinable())
        thread_.join();
    if (host_ != nullptr)
    {
        enet_host_destroy(host_);
        host_ = nullptr;
    }
}

void PlainEnd::threadRoutine(std::optional<sockaddr_in> connectTo, int series)
{
    ENetPeer* peer = nullptr;
    if (connectTo)
    {
        const ENetAddress to = enetAddress(*connectTo);
        peer = enet_host_connect(host_, &to, 1, 0);
        if (peer == nullptr)
            fail("no peer slot for the connect");
    }
    // Nothing counts as outstanding until the connect event resets this to 0.
    size_t queued = count_;
    while (!stop_)
    {
        // While paused the host is not serviced, so arriving datagrams wait in the socket and get
        // no answer.
        if (paused_)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The exchange takes each request once; one made before there is a peer is dropped.
        if (disconnectRequested_.exchange(false) && peer != nullptr)
            enet_peer_disconnect(peer, disconnectData_);
        if (bandwidthRequested_.exchange(false))
            enet_host_bandwidth_limit(host_, incomingBandwidth_, outgoingBandwidth_);
        if (throttleRequested_.exchange(false) && peer != nullptr)
            enet_peer_throttle_configure(peer, throttleInterval_, throttleAcceleration_, throttleDeceleration_);
        ENetEvent event;
        const int result = enet_host_service(host_, &event, 5);
        datagramsReceived_ = host_->totalReceivedPackets;
        // Copied out on quiet passes too, for readers on other threads. The cast wraps the number:
        // after 65535 comes 0.
        if (peer != nullptr)
            nextSystemSequence_ = static_cast<uint16_t>(peer->outgoingReliableSequenceNumber + 1);
        if (result < 0)
        {
            fail("plain service failed");
            break;
        }
        if (result == 0)
            continue;
        switch (event.type)
        {
        case ENET_EVENT_TYPE_CONNECT:
            peer = event.peer;
            if (timeouts_)
                enet_peer_timeout(peer, timeouts_->limit, timeouts_->minimum, timeouts_->maximum);
            onConnect(peer->address);
            queued = 0;
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            onReceive(event.packet, 1 - series);
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            onDisconnect(event.data);
            break;
        default:
            break;
        }
        // The plain end queues its whole series at once: the library's own
        // queue has no bound.
        while (queued < count_ && peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED)
        {
            const std::vector<uint8_t> data = message(series, queued);
            ENetPacket* packet = enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_RELIABLE);
            if (enet_peer_send(peer, 0, packet) != 0)
            {
                // The library takes over the packet only when the send succeeds; a refused one
                // still belongs to this code.
                enet_packet_destroy(packet);
                fail("plain send refused");
                break;
            }
            ++queued;
            onSent();
        }
    }
}

} // namespace rudptest
