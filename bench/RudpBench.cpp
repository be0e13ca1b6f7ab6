// zvrudpbench: the reliable-UDP link against TCP over the same impaired
// path. Two network namespaces joined by TUN devices and a forwarder that
// drops, reorders and delays their IP packets with a fixed seed (TunPair);
// in each, one end of a reliable-UDP link (the product's host on both sides,
// each with its service thread, the sender with a writer thread as the
// transport has) and one end of a TCP connection. For each loss level:
//
//   goodput: 64 KiB messages as fast as the path takes them, one direction
//   latency: 64-byte request, 64-byte answer, one at a time
//
// Each figure is the median of several rounds; in a round the two protocols
// take turns on fresh paths with the same seed, so that load from elsewhere
// on the machine weighs on both alike.
//
// Run as root: build/bench/zvrudpbench [--seconds S] [--round-trips N]
//   [--delays-us D1,D2,...] [--rounds N] [--seed N]

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/TunPair.h"
#include "lookup/ReliableUdpHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The unit of the goodput runs: the writers send whole messages of this size, and the TCP reader
// counts its bytes in steps of it.
constexpr size_t kBulkMessage = 64 * 1024;
constexpr size_t kSmallMessage = 64;
// Both UDP ports are fixed because each host is created with the other's address. The connecting
// TCP end is not bound, so the kernel picks its port.
constexpr uint16_t kUdpPortA = 40001;
constexpr uint16_t kUdpPortB = 40002;
constexpr uint16_t kTcpPort = 40003;

// Settings for the whole run. main fills them from the command line, then rewrites delayUs before
// each table, so the measuring functions see a single delay.
struct Options
{
    double seconds = 2;
    int roundTrips = 200;
    std::vector<int> delaysUs = {0, 1000, 5000};
    int delayUs = 0; // the one being measured
    int rounds = 3;
    uint32_t seed = 1;
};

struct Goodput
{
    // Millions of bytes per second. It stays at -1 when the link could not be opened.
    double megabytesPerSecond = -1;
    uint32_t roundTripTime = 0; // the sender's view at the end, ms
    uint32_t packetThrottle = 0;
};

struct Latency
{
    double median = 0;
    double p99 = 0;
    bool ok = false;
};

// Takes its own copy because it sorts. Both figures are picked by index without interpolation: of
// 200 sorted samples, the median is number 100 and p99 number 198, counted from 0. No samples give
// zeros with ok false.
Latency summarise(std::vector<double> samples)
{
    Latency out;
    if (samples.empty())
        return out;
    std::sort(samples.begin(), samples.end());
    out.median = samples[samples.size() / 2];
    out.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    out.ok = true;
    return out;
}

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Binds fd and hands the same descriptor back, so that it can wrap the call that makes the socket.
// A failed socket (negative fd) or a failed bind ends the program, so callers need not check the
// result.
int boundSocket(int fd, const char* address, uint16_t port)
{
    const sockaddr_in local = ipv4Address(address, port);
    // SO_REUSEADDR lets a port be bound again while an earlier TCP connection on it still lingers
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

// ---- the reliable-UDP link: A connects, B waits ----

class UdpEnd
{
public:
    // The thread starts in the body, when every member is already initialised, since it uses the
    // mutex, the condition and the counters at once.
    UdpEnd(std::unique_ptr<ReliableUdpHost> host, bool echo) : host_(std::move(host)), echo_(echo)
    {
        thread_ = std::thread([this] { serviceThreadRoutine(); });
    }
    ~UdpEnd() { stop(); }

    // Ends the service thread, which destroys the host: writers find no peer.
    void stop()
    {
        // The loop looks at the flag only between two service calls, so the join lasts until the
        // current call returns. A second call, as from the destructor, finds nothing to join.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // The reference stays valid after stop(): the service thread calls destroy() on the host, but
    // host_ keeps the object until this end itself goes.
    ReliableUdpHost& host() { return *host_; }
    bool waitConnected()
    {
        // connected_ is set once and never cleared, so a connection made before this call is seen
        // at once. False means 30 seconds passed without one.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return connected_; });
    }
    uint64_t bytes() const { return bytes_; }
    // Waits for the next received packet.
    bool waitPacket(uint64_t seen)
    {
        // `seen` must be a packets() value read before the request went out. An answer that
        // arrives before this wait begins has then already raised the count, and the wait returns
        // at once instead of missing it.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return packets_ > seen; });
    }
    uint64_t packets()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }

private:
    void serviceThreadRoutine()
    {
        while (!stop_)
        {
            ENetEvent event;
            const int result = host_->service(event, 100);
            // A negative result ends the loop just as stop() does, and the host is destroyed below
            // either way.
            if (result < 0)
                break;
            if (result == 0)
                continue;
            if (event.type == ENET_EVENT_TYPE_CONNECT)
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connected_ = true;
                changed_.notify_all();
            }
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                bytes_ += event.packet->dataLength;
                // The echo goes out from the service thread before the packet is destroyed,
                // because send() reads the packet's own data.
                if (echo_ && host_->send(event.packet->data, event.packet->dataLength) ==
                                 ReliableUdpHost::SendResult::Queued)
                    host_->flush();
                // A received ENet packet belongs to the receiver, which must free it, echoed or
                // not.
                enet_packet_destroy(event.packet);
                std::lock_guard<std::mutex> lock(mutex_);
                ++packets_;
                changed_.notify_all();
            }
        }
        host_->destroy();
    }

    std::unique_ptr<ReliableUdpHost> host_;
    const bool echo_;
    std::atomic<bool> stop_{false};
    // Atomic, since the measuring thread reads it without the mutex while the service thread adds
    // to it. packets_ and connected_ are guarded by mutex_ because changed_ waits on them.
    std::atomic<uint64_t> bytes_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    uint64_t packets_ = 0;
    std::thread thread_;
};

struct UdpLink
{
    std::unique_ptr<UdpEnd> a, b;
};

// Creates both hosts, starts the connection from A, and only then gives each host its service
// thread, so connect() runs while no other thread uses the host. Returns true once both ends have
// seen the connection; on false the caller's link stops whatever was started.
bool openUdpLink(TunPair& pair, bool echo, UdpLink& link)
{
    const sockaddr_in addressA = ipv4Address(TunPair::kAddressA, kUdpPortA);
    const sockaddr_in addressB = ipv4Address(TunPair::kAddressB, kUdpPortB);
    auto hostA = ReliableUdpHost::create(boundSocket(pair.socketA(SOCK_DGRAM), TunPair::kAddressA, kUdpPortA),
                                         addressA, addressB);
    auto hostB = ReliableUdpHost::create(boundSocket(pair.socketB(SOCK_DGRAM), TunPair::kAddressB, kUdpPortB),
                                         addressB, addressA);
    if (!hostA || !hostB || hostA->connect() == nullptr)
        return false;
    link.b = std::make_unique<UdpEnd>(std::move(hostB), echo);
    link.a = std::make_unique<UdpEnd>(std::move(hostA), false);
    return link.a->waitConnected() && link.b->waitConnected();
}

Goodput udpGoodput(TunPair& pair, const Options& options)
{
    UdpLink link;
    if (!openUdpLink(pair, false, link))
        return {};
    // The writer uses `stop` and `link` by reference, so it must be joined before this function
    // returns.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::vector<uint8_t> message(kBulkMessage, 0x42);
        while (!stop)
        {
            if (link.a->host().send(message.data(), message.size()) != ReliableUdpHost::SendResult::Queued)
                return;
            link.a->host().flush();
        }
    });
    std::this_thread::sleep_for(500ms); // warm-up
    // Bytes are counted where they arrive, at B, so messages still queued at A do not raise the
    // figure. For example, 250,000,000 bytes in 2 s give 125 MB/s.
    const uint64_t start = link.b->bytes();
    const auto begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    Goodput out;
    out.megabytesPerSecond =
        (link.b->bytes() - start) / std::chrono::duration<double>(Clock::now() - begun).count() / 1e6;
    // Read before link.a->stop(), which destroys the host these counters come from.
    const auto counters = link.a->host().counters();
    out.roundTripTime = counters.roundTripTime;
    out.packetThrottle = counters.packetThrottle;
    stop = true;
    link.a->stop(); // releases a writer that waits for room
    writer.join();
    return out;
}

Latency udpLatency(TunPair& pair, const Options& options)
{
    UdpLink link;
    if (!openUdpLink(pair, true, link))
        return {};
    const std::vector<uint8_t> request(kSmallMessage, 0x17);
    std::vector<double> samples;
    for (int i = 0; i < options.roundTrips; ++i)
    {
        // Taken before the send, so that even the quickest answer counts as new for waitPacket.
        const uint64_t seen = link.a->packets();
        const auto sent = Clock::now();
        if (link.a->host().send(request.data(), request.size()) != ReliableUdpHost::SendResult::Queued)
            return {};
        link.a->host().flush();
        // One answer missing for 30 seconds drops the whole run, including the samples already
        // taken.
        if (!link.a->waitPacket(seen))
            return {};
        samples.push_back(millis(Clock::now() - sent));
    }
    return summarise(samples);
}

// ---- TCP: A connects to B ----

struct TcpLink
{
    // -1 means not open; the destructor closes only what was opened. Threads that use these
    // descriptors must be joined before the link goes.
    int a = -1;
    int b = -1;
    ~TcpLink()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

// One thread can do both ends: the kernel completes the handshake for a listening socket, so
// connect() returns before accept() is called. Closing the listener leaves the accepted connection
// open.
bool openTcpLink(TunPair& pair, TcpLink& link)
{
    const int listener = boundSocket(pair.socketB(SOCK_STREAM), TunPair::kAddressB, kTcpPort);
    ::listen(listener, 1);
    link.a = pair.socketA(SOCK_STREAM);
    const sockaddr_in to = ipv4Address(TunPair::kAddressB, kTcpPort);
    const bool connected = ::connect(link.a, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (connected)
        link.b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // Without TCP_NODELAY the kernel may hold back small segments until earlier data is
    // acknowledged, which would distort the 64-byte round trips.
    const int one = 1;
    for (int fd : {link.a, link.b})
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connected && link.b >= 0;
}

// A stream keeps no message borders and read() may return less than asked, so this loops until
// `size` bytes are there. False means an error or the peer's end of stream, perhaps after part of
// the data.
bool readAll(int fd, uint8_t* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole benchmark.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Goodput tcpGoodput(TunPair& pair, const Options& options)
{
    TcpLink link;
    if (!openTcpLink(pair, link))
        return {};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::thread writer([&] {
        const std::vector<uint8_t> message(kBulkMessage, 0x42);
        while (!stop && writeAll(link.a, message.data(), message.size()))
        {
        }
        ::shutdown(link.a, SHUT_RDWR);
    });
    std::thread reader([&] {
        std::vector<uint8_t> buffer(kBulkMessage);
        while (readAll(link.b, buffer.data(), buffer.size()))
            bytes += buffer.size();
    });
    std::this_thread::sleep_for(500ms);
    const uint64_t start = bytes;
    const auto begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const double goodput = (bytes - start) / std::chrono::duration<double>(Clock::now() - begun).count();
    // The flag alone cannot wake a writer blocked in send() or a reader blocked in read().
    // Shutting down both sockets does, and the descriptors stay open until ~TcpLink, after both
    // joins.
    stop = true;
    ::shutdown(link.a, SHUT_RDWR);
    ::shutdown(link.b, SHUT_RDWR);
    writer.join();
    reader.join();
    Goodput out;
    out.megabytesPerSecond = goodput / 1e6;
    return out;
}

Latency tcpLatency(TunPair& pair, const Options& options)
{
    TcpLink link;
    if (!openTcpLink(pair, link))
        return {};
    // Sends each full request back until the shutdown of A's end below makes its read return 0;
    // without that, the join would wait forever.
    std::thread echo([&] {
        uint8_t buffer[kSmallMessage];
        while (readAll(link.b, buffer, sizeof buffer) && writeAll(link.b, buffer, sizeof buffer))
        {
        }
    });
    uint8_t buffer[kSmallMessage] = {};
    std::vector<double> samples;
    for (int i = 0; i < options.roundTrips; ++i)
    {
        const auto sent = Clock::now();
        // A failure ends the loop, and the round trips measured so far are still summarised.
        if (!writeAll(link.a, buffer, sizeof buffer) || !readAll(link.a, buffer, sizeof buffer))
            break;
        samples.push_back(millis(Clock::now() - sent));
    }
    ::shutdown(link.a, SHUT_RDWR);
    echo.join();
    return summarise(samples);
}

zvtest::ImpairmentSettings settingsFor(double loss, const Options& options, uint32_t seed)
{
    zvtest::ImpairmentSettings settings;
    settings.loss = loss;
    settings.reorder = loss;
    settings.delay = std::chrono::microseconds(options.delayUs);
    // A reordered packet is held back by half the delay plus 1 ms, so there is a hold even without
    // delay: 0 gives 1 ms, 1000 gives 1.5 ms, 5000 gives 3.5 ms. main repeats this formula in the
    // heading it prints, so change both together.
    settings.reorderDelay = std::chrono::microseconds(options.delayUs / 2 + 1000);
    settings.seed = seed;
    return settings;
}

// Builds a path, measures on it and tears it down. The pair outlives the link, which is local to
// `measure`. Result has to be named by the caller, as it cannot be deduced from the arguments.
template <typename Result, typename Measure>
Result onFreshPath(double loss, const Options& options, uint32_t seed, Measure measure)
{
    auto pair = TunPair::create(settingsFor(loss, options, seed));
    if (!pair)
        std::exit(1);
    return measure(*pair, options);
}

// Median of one figure over the rounds, with `field` picking it from each result. An even count
// takes the upper of the two middle values: 4, 7, 9, 12 gives 9.
template <typename T, typename Field>
double median(const std::vector<T>& values, Field field)
{
    std::vector<double> v;
    for (const T& value : values)
        v.push_back(field(value));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads a comma-separated list: "0,1000,5000" gives three numbers. An empty entry counts as 0, and
// reading stops at the first other character, so "12x,5" gives only 12.
std::vector<int> numbers(const char* text)
{
    std::vector<int> out;
    for (const char* p = text; *p != '\0';)
    {
        char* end = nullptr;
        out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Options come as name and value pairs; a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--seconds")
            options.seconds = std::atof(argv[i + 1]);
        else if (name == "--round-trips")
            options.roundTrips = std::atoi(argv[i + 1]);
        else if (name == "--delays-us")
            options.delaysUs = numbers(argv[i + 1]);
        else if (name == "--rounds")
            options.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--seed")
            options.seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("reordering share = loss share; goodput over %.1f s after 0.5 s; %d round trips; median of %d "
                "rounds; seed %u\n",
                options.seconds, options.roundTrips, options.rounds, options.seed);
    for (const int delay : options.delaysUs)
    {
        options.delayUs = delay;
        std::printf("\none-way delay %.1f ms (held back %.1f ms more when reordered)\n", delay / 1000.0,
                    (delay / 2 + 1000) / 1000.0);
        std::printf("%-5s | %-9s | %-9s | %-5s | %-17s | %-15s | %-15s | %-5s\n", "loss", "rUDP MB/s", "TCP MB/s",
                    "ratio", "rUDP RTT/throttle", "rUDP RTT ms", "TCP RTT ms", "ratio");
        std::printf("%-5s | %-9s | %-9s | %-5s | %-17s | %-15s | %-15s | %-5s\n", "", "", "", "", "(sender, end)",
                    "median / p99", "median / p99", "");
        // The first row, without loss or reordering, is the baseline for the other two.
        for (const double loss : {0.0, 0.01, 0.05})
        {
            std::vector<Goodput> udp, tcp;
            std::vector<Latency> udpRtt, tcpRtt;
            for (int round = 0; round < options.rounds; ++round)
            {
                // All four measurements of a round share this seed, and each round has its own:
                // --seed 1 with 3 rounds uses 1, 2 and 3.
                const uint32_t seed = options.seed + static_cast<uint32_t>(round);
                udp.push_back(onFreshPath<Goodput>(loss, options, seed, udpGoodput));
                tcp.push_back(onFreshPath<Goodput>(loss, options, seed, tcpGoodput));
                udpRtt.push_back(onFreshPath<Latency>(loss, options, seed, udpLatency));
                tcpRtt.push_back(onFreshPath<Latency>(loss, options, seed, tcpLatency));
            }
            // Each figure gets its own median, so the numbers in a row may come from different
            // rounds, and the ratios are ratios of medians. Above 1 favours reliable UDP for
            // goodput; below 1 does for round-trip time.
            const double u = median(udp, [](const Goodput& g) { return g.megabytesPerSecond; });
            const double t = median(tcp, [](const Goodput& g) { return g.megabytesPerSecond; });
            const double um = median(udpRtt, [](const Latency& l) { return l.median; });
            const double tm = median(tcpRtt, [](const Latency& l) { return l.median; });
            std::printf("%4.0f%% | %9.2f | %9.2f | %5.2f | %6.0f ms %3.0f/32 | %6.2f / %6.1f | %6.2f / %6.1f | %5.2f\n",
                        loss * 100, u, t, t > 0 ? u / t : 0,
                        median(udp, [](const Goodput& g) { return g.roundTripTime; }),
                        median(udp, [](const Goodput& g) { return g.packetThrottle; }), um,
                        median(udpRtt, [](const Latency& l) { return l.p99; }), tm,
                        median(tcpRtt, [](const Latency& l) { return l.p99; }), tm > 0 ? um / tm : 0);
            // Shows each row as soon as it is measured, even when the output goes to a pipe or
            // file and would otherwise be buffered.
            std::fflush(stdout);
        }
    }
    return 0;
}
