/*
 * Keeps one connection at a time open to the client's listener and sends frames over it in the
 * pattern the options pick. The thread begun by start() connects, waits for the login
 * acknowledgement to raise loginAcks_, hands the session to one behaviour method, stops it when
 * that method returns, and connects again. Message handlers pass word to the thread through
 * atomics, while the figures in counts_ are guarded by mutex_. The behaviour methods do their long
 * waits in sleepWhileOpen(), which is how a stop or a closed session ends them.
 */
#include "bench/StrangerServer.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/testserver/HubMessages.h"
#include "tests/testserver/HubScript.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

zvts::ServerOptions connectingOnly()
{
    zvts::ServerOptions options;
    options.listen = false;
    options.keepMessages = false;
    return options;
}

} // namespace

// The body reads options_, since the parameter has been moved from by then. The handlers capture
// this, so the object must stay where it is; its copy operations are deleted.
StrangerServer::StrangerServer(Options options) : options_(std::move(options)), server_(connectingOnly())
{
    zvts::HubScript script;
    script.hubInfo.serverName = "stranger" + std::to_string(options_.index);
    script.hubInfo.serverSerial = "ST-" + std::to_string(1000 + options_.index);
    script.hubInfo.hostname = script.hubInfo.serverName;
    script.hubInfo.uuid[0] = 0x5E;
    // The index is split over two bytes to give each stranger its own uuid: index 258 (0x0102)
    // puts 1 here and 2 in the last byte. Indexes that differ only above the low 16 bits would
    // share a uuid.
    script.hubInfo.uuid[14] = static_cast<uint8_t>(options_.index >> 8);
    script.hubInfo.uuid[15] = static_cast<uint8_t>(options_.index);
    // Once a frame is announced every byte sent is its body: a ping answer
    // would be read as one.
    script.pingPolicy = zvts::PingPolicy::Ignore;
    script.answerUse = !options_.reportsDevice;
    script.answerStopUsing = !options_.reportsDevice;
    zvts::installHubScript(server_, script);
    if (options_.behaviour == Behaviour::ComeBack)
    {
        // A serial of its own on every connection: the client closes one
        // that claims the serial of a connection it still has.
        zvts::HubInfoFields fields = script.hubInfo;
        // The fields are captured by value because script is local to the constructor. With index
        // 3 the serials run ST-1003-1, ST-1003-2 and so on.
        server_.setHandler(zvts::kHubLogin, [this, fields](zvts::Session& session, const zvts::Message&) {
            zvts::HubInfoFields mine = fields;
            mine.serverSerial += "-" + std::to_string(++serials_);
            session.send(zvts::hubInfoMessage(mine));
        });
    }
    server_.setHandler(zvts::kHubInfoAck, [this](zvts::Session& session, const zvts::Message&) {
        // (Before its frames: they begin once the login is counted.)
        if (options_.reportsDevice)
            session.send(zvts::deviceInfoMessage(zvts::freeDevice(1)));
        // run() polls this counter to learn that the login went through.
        ++loginAcks_;
    });
    server_.setHandler(zvts::kServerPingAck, [this](zvts::Session&, const zvts::Message&) { ++pingAcks_; });
}

StrangerServer::~StrangerServer() { stop(); }

void StrangerServer::start()
{
    // Call this once: assigning over a thread that is still joinable ends the program. stop_ is
    // never cleared, so a thread started after stop() would leave run() at once.
    thread_ = std::thread([this] { run(); });
}

void StrangerServer::stop()
{
    // The flag has to be set before the join, or run() would go on reconnecting and the join would
    // never return. The joinable test lets the destructor call this again after an explicit
    // stop(), or without any start().
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

StrangerServer::Counts StrangerServer::counts() const
{
    // The copy is made under the lock because the thread may be appending to heldSeconds.
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::shared_ptr<zvts::Session> StrangerServer::connectIn()
{
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(options_.listenerPort);
    // inet_pton returns 1 only for a well-formed address. A malformed source address therefore
    // gives null on every try, and run() keeps retrying until it is stopped.
    if (::inet_pton(AF_INET, options_.sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr) != 1)
        return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Binding before connecting is what makes the client see the stranger's own loopback address;
    // the source port is left 0, so the kernel picks a free one. Until adoptStream() takes the
    // descriptor, a failure has to close it here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    return server_.adoptStream(fd);
}

bool StrangerServer::sessionEnded(const zvts::Session& session) const
{
    const zvts::Session::State state = session.state();
    return state.peerClosed || state.finished || !state.writeError.empty();
}

bool StrangerServer::sleepWhileOpen(zvts::Session& session, Clock::time_point until)
{
    for (;;)
    {
        // Tested before the deadline, so a session that has ended gives false even when the time
        // is already up. A deadline in the past returns true without sleeping.
        if (stop_.load() || sessionEnded(session))
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return true;
        // Sleeping in slices of at most 20 ms bounds how late a stop or a close is noticed: a 50
        // ms wait sleeps about 20, 20 and 10 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 20ms));
    }
}

void StrangerServer::run()
{
    while (!stop_.load())
    {
        // Read before connecting, so that an acknowledgement arriving right after the connect
        // still shows as a change. One counter is enough because a stranger has one session at a
        // time.
        const uint64_t acksBefore = loginAcks_.load();
        std::shared_ptr<zvts::Session> session = connectIn();
        if (!session)
        {
            // Keeps the loop from spinning while the listener is not up or refuses the connection.
            std::this_thread::sleep_for(100ms);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.connections;
        }
        // The login: the client's acknowledgement of the hub information.
        while (!stop_.load() && !sessionEnded(*session) && loginAcks_.load() == acksBefore)
            std::this_thread::sleep_for(5ms);
        // The wait above also ends on a stop or a close, so the counter is compared again to tell
        // a login from those.
        if (loginAcks_.load() != acksBefore)
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_.loggedIn;
            }
            if (options_.behaviour == Behaviour::Withhold)
                withhold(*session);
            else if (options_.behaviour == Behaviour::Trickle)
                trickle(*session);
            else if (options_.behaviour == Behaviour::Drip)
                drip(*session);
            else if (options_.behaviour == Behaviour::Stream)
                stream(*session);
            else if (options_.behaviour == Behaviour::Regain)
                regain(*session);
            else
                keepPace(*session, options_.behaviour == Behaviour::ComeBack);
        }
        // A stranger that comes back ended the connection itself.
        if (!stop_.load() && !(options_.behaviour == Behaviour::ComeBack && !sessionEnded(*session)))
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.closedByClient;
        }
        // For ComeBack this is what ends a connection that is still open; the next pass then makes
        // the new one.
        session->stop();
    }
}

void StrangerServer::withhold(zvts::Session& session)
{
    if (!sleepWhileOpen(session, Clock::now() + options_.announceDelay))
        return;
    session.sendRaw(options_.header);
    const Clock::time_point announced = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.announced;
    }
    // Each true means one more second with the connection open. A close is noticed within about 20
    // ms, which is also how far a held time may run over.
    while (sleepWhileOpen(session, Clock::now() + 1s))
    {
    }
    // A stop is not a close by the client, so it leaves no sample in heldSeconds.
    if (stop_.load())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.heldSeconds.push_back(std::chrono::duration<double>(Clock::now() - announced).count());
}

void StrangerServer::trickle(zvts::Session& session)
{
    // The pointer is not checked: every behaviour but Withhold needs options_.frame to be set.
    const std::vector<uint8_t>& frame = *options_.frame;
    Clock::time_point next = Clock::now();
    size_t offset = 0;
    for (;;)
    {
        if (offset == 0)
        {
            // The header at once, the body paced.
            session.sendRaw(std::vector<uint8_t>(frame.begin(), frame.begin() + zvts::kFrameHeaderSize));
            offset = zvts::kFrameHeaderSize;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.announced;
        }
        next += options_.tick;
        if (!sleepWhileOpen(session, next))
            return;
        // A client that does not read holds the stranger back: what it has
        // not taken is not added to. No catching up afterwards either.
        if (session.unsentBytes() >= options_.chunk)
        {
            next = std::max(next, Clock::now());
            continue;
        }
        // The last piece is cut to what is left: a body of 100000 bytes with the default chunk
        // goes out as 65536 and then 34464.
        const size_t count = std::min(options_.chunk, frame.size() - offset);
        session.sendRaw(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                                             frame.begin() + static_cast<std::ptrdiff_t>(offset + count)));
        offset += count;
        if (offset == frame.size())
        {
            offset = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.framesDone;
        }
        // Limits the lag to one tick. With a 10 ms tick, if next is 100 and the time is 135, next
        // becomes 125 and the following step makes it 135: one chunk goes at once, instead of a
        // burst for every tick missed.
        next = std::max(next, Clock::now() - options_.tick);
    }
}

void StrangerServer::drip(zvts::Session& session)
{
    const std::vector<uint8_t>& frame = *options_.frame;
    Clock::time_point next = Clock::now();
    size_t offset = 0;
    for (;;)
    {
        const bool header = offset == 0;
        // A frame of 12 bytes goes out as 9 bytes, then 3 single bytes a tick apart.
        const size_t count = header ? zvts::kFrameHeaderSize + 1 : 1;
        session.sendRaw(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                                             frame.begin() + static_cast<std::ptrdiff_t>(offset + count)));
        offset += count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_.announced += header;
            if (offset == frame.size())
                ++counts_.framesDone;
        }
        // A frame whole: the next one at once.
        if (offset == frame.size())
        {
            offset = 0;
            continue;
        }
        // Deadlines advance from the previous one and are not pulled forward to the present, so
        // bytes that fell due during a delay follow without a wait.
        next += options_.tick;
        if (!sleepWhileOpen(session, next))
            return;
    }
}

void StrangerServer::stream(zvts::Session& session)
{
    const std::vector<uint8_t>& frame = *options_.frame;
    // sentBytes() belongs to one session, so the total from earlier connections is added to keep
    // bytesTaken running across reconnects.
    uint64_t takenBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takenBefore = counts_.bytesTaken;
    }
    size_t offset = 0;
    while (!stop_.load() && !sessionEnded(session))
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_.bytesTaken = takenBefore + session.sentBytes();
        }
        // The flag is looked at only between frames, so a frame under way is finished first. On a
        // connection made after stopStreaming(), the ping goes out with no frame before it.
        if (offset == 0 && !streaming_.load())
        {
            // The last frame is whole: a ping behind it tells when the
            // client has read it.
            const uint64_t acks = pingAcks_.load();
            session.send(zvts::makeMessage(zvts::kServerPing, zvts::Bytes(8, 0)));
            while (!stop_.load() && !sessionEnded(session) && pingAcks_.load() == acks)
                std::this_thread::sleep_for(5ms);
            // Stays false if a stop or a close came before the answer; the next connection then
            // tries again.
            streamDone_ = pingAcks_.load() != acks;
            // Holds the connection open and idle, since this deadline is never reached.
            sleepWhileOpen(session, Clock::time_point::max());
            return;
        }
        // With the default chunk, nothing is added while 131072 bytes or more are unsent, so the
        // queue stays below three chunks.
        if (session.unsentBytes() >= 2 * options_.chunk)
        {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (offset == 0)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.announced;
        }
        const size_t count = std::min(options_.chunk, frame.size() - offset);
        session.sendRaw(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                                             frame.begin() + static_cast<std::ptrdiff_t>(offset + count)));
        offset += count;
        if (offset == frame.size())
        {
            offset = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.framesDone;
        }
    }
}

void StrangerServer::sendPart(zvts::Session& session, size_t from, size_t to)
{
    const std::vector<uint8_t>& frame = *options_.frame;
    session.sendRaw(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(from),
                                         frame.begin() + static_cast<std::ptrdiff_t>(to)));
}

void StrangerServer::regain(zvts::Session& session)
{
    const size_t size = options_.frame->size();
    // Offset where the slow tail begins. A frame of 1008 bytes with keptBack 4 gives 1004; a
    // keptBack of 5000 is cut to 999 and gives 9, leaving the bulk part empty. The subtraction is
    // unsigned, so the frame must hold at least one body byte.
    const size_t held = size - std::min(options_.keptBack, size - zvts::kFrameHeaderSize - 1);
    for (;;)
    {
        sendPart(session, 0, zvts::kFrameHeaderSize + 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.announced;
        }
        if (!sleepWhileOpen(session, Clock::now() + options_.firstWait))
            return;
        // Queued whether the client reads or not: a place it lost is asked
        // for again by these bytes.
        sendPart(session, zvts::kFrameHeaderSize + 1, held);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.filled;
        }
        Clock::time_point next = Clock::now();
        for (size_t at = held; at < size; ++at)
        {
            next += options_.tick;
            if (!sleepWhileOpen(session, next))
                return;
            sendPart(session, at, at + 1);
        }
        // The lock is released at the end of this pass, before the next frame's waits.
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.framesDone;
    }
}

void StrangerServer::keepPace(zvts::Session& session, bool once)
{
    const size_t size = options_.frame->size();
    for (;;)
    {
        size_t at = std::min(size, zvts::kFrameHeaderSize + options_.atOnce);
        sendPart(session, 0, at);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.announced;
        }
        Clock::time_point next = Clock::now();
        while (at < size)
        {
            // No more queued than the client takes: it may hold this server
            // back while the frame waits for its turn, and the pace counts
            // from when it takes bytes again.
            while (session.unsentBytes() > 4 * options_.chunk)
            {
                if (!sleepWhileOpen(session, Clock::now() + 5ms))
                    return;
                next = Clock::now();
            }
            next += options_.tick;
            if (!sleepWhileOpen(session, next))
                return;
            const size_t count = std::min(options_.chunk, size - at);
            sendPart(session, at, at + count);
            at += count;
        }
        // Stopping the session with bytes still queued could cut the frame short. If the client
        // closes during this wait, the frame is not counted in framesDone; without once, a frame
        // counts as soon as its last chunk is queued.
        if (once)
        {
            // All of it out before the connection ends.
            while (session.unsentBytes() > 0)
                if (!sleepWhileOpen(session, Clock::now() + 5ms))
                    return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.framesDone;
        }
        if (once)
            return;
    }
}
