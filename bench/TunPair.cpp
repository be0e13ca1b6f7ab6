/*
 * Builds two hosts inside one process and relays IPv4 packets between them over a simulated bad
 * link. create() makes each namespace and TUN device on a short-lived thread, then starts the
 * forwarder, which reads packets from both devices, hands them to the Impairment and writes each
 * to the opposite device once it is due. The descriptors are set before the forwarder starts and
 * closed after it is joined, so it reads them without a lock.
 */
#include "bench/TunPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Reads the current flags first, because SIOCSIFFLAGS replaces the whole set and would clear those
// not passed.
bool setFlags(int control, const char* name, short flags)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags |= flags;
    return ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

// Serves both SIOCSIFADDR and SIOCSIFNETMASK: address and netmask share one union in ifreq, so
// ifr_addr fills either.
bool setAddress(int control, const char* name, unsigned long command, const char* address)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return ::ioctl(control, command, &request) == 0;
}

// On a thread of its own (a network namespace belongs to a thread): a new
// namespace, its loopback up, and a TUN device "zvtun" at `address`/24.
void makeNamespace(const char* address, int& namespaceFd, int& tunFd)
{
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0)
        {
            std::perror("unshare(CLONE_NEWNET)");
            return;
        }
        // The open descriptor keeps the namespace alive after this thread ends. /proc/self would
        // name the main thread's namespace instead.
        namespaceFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // Opened after unshare, so the device lands in the new namespace. O_NONBLOCK lets the
        // forwarder read until nothing is left.
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        std::strncpy(request.ifr_name, "zvtun", IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0)
        {
            std::perror("TUN device");
            if (tun >= 0)
                ::close(tun);
            return;
        }
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq queue{};
        std::strncpy(queue.ifr_name, "zvtun", IFNAMSIZ - 1);
        queue.ifr_qlen = 1000;
        ::ioctl(control, SIOCSIFTXQLEN, &queue);
        const bool ok = setFlags(control, "lo", IFF_UP) && setAddress(control, "zvtun", SIOCSIFADDR, address) &&
                        setAddress(control, "zvtun", SIOCSIFNETMASK, "255.255.255.0") &&
                        setFlags(control, "zvtun", IFF_UP | IFF_RUNNING);
        ::close(control);
        if (!ok)
        {
            std::perror("TUN address");
            ::close(tun);
            return;
        }
        tunFd = tun;
    }).join();
}

} // namespace

sockaddr_in ipv4Address(const char* address, uint16_t port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

TunPair::TunPair(const zvtest::ImpairmentSettings& settings) : impairment_(settings) {}

std::unique_ptr<TunPair> TunPair::create(const zvtest::ImpairmentSettings& settings)
{
    std::unique_ptr<TunPair> pair(new TunPair(settings));
    makeNamespace(kAddressA, pair->namespaceA_, pair->tunA_);
    makeNamespace(kAddressB, pair->namespaceB_, pair->tunB_);
    pair->wake_ = ::eventfd(0, EFD_CLOEXEC);
    // A makeNamespace that gave up leaves its tun descriptor at -1. Returning destroys the pair,
    // which closes whatever was opened.
    if (pair->tunA_ < 0 || pair->tunB_ < 0 || pair->wake_ < 0)
        return nullptr;
    pair->forwarder_ = std::thread(&TunPair::forwardThreadRoutine, pair.get());
    return pair;
}

TunPair::~TunPair()
{
    // Wakes the forwarder out of ppoll and joins it before the closing below, or it could use
    // closed descriptors.
    if (forwarder_.joinable())
    {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        forwarder_.join();
    }
    for (int fd : {tunA_, tunB_, namespaceA_, namespaceB_, wake_})
        if (fd >= 0)
            ::close(fd);
}

int TunPair::socketIn(int namespaceFd, int type)
{
    int fd = -1;
    // setns moves only the calling thread, hence a throwaway one; the socket stays in that
    // namespace after the thread ends.
    std::thread([&] {
        if (::setns(namespaceFd, CLONE_NEWNET) == 0)
            fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    }).join();
    return fd;
}

void TunPair::forwardThreadRoutine()
{
    std::vector<uint8_t> packet(65536);
    for (;;)
    {
        timespec wait{};
        timespec* timeout = nullptr;
        if (auto due = impairment_.nextDue())
        {
            // An overdue packet gives 0, so ppoll returns at once; it would refuse a negative
            // time. With 2.25 s left the wait is 2 s and 250000000 ns. With nothing due, the null
            // timeout waits for a packet or the wake-up.
            const auto left = std::max(*due - zvtest::Impairment::Clock::now(), zvtest::Impairment::Clock::duration(0));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = ns / 1000000000;
            wait.tv_nsec = ns % 1000000000;
            timeout = &wait;
        }
        pollfd entries[3] = {{tunA_, POLLIN, 0}, {tunB_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::ppoll(entries, 3, timeout, nullptr);
        if (entries[2].revents != 0)
            return;
        // Lane 0 carries A's packets to B, lane 1 B's to A.
        for (int lane = 0; lane < 2; ++lane)
        {
            const int fd = lane == 0 ? tunA_ : tunB_;
            ssize_t n;
            // IPv4 only: the devices' own IPv6 chatter would take random
            // draws from the measured traffic.
            while ((n = ::read(fd, packet.data(), packet.size())) > 0)
                if ((packet[0] >> 4) == 4)
                    impairment_.push(lane, packet.data(), static_cast<size_t>(n), zvtest::Impairment::Clock::now());
        }
        // Sends everything due by now; later packets stay in the Impairment and set the next wait
        // through nextDue().
        int lane;
        std::vector<uint8_t> due;
        while (impairment_.pop(zvtest::Impairment::Clock::now(), lane, due))
            (void)!::write(lane == 0 ? tunB_ : tunA_, due.data(), due.size());
    }
}
