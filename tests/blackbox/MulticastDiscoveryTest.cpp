// Discovery against a stock multicast DNS responder (Debian's avahi-daemon):
// the responder and the test servers run in this test's network namespace,
// the client in a second one joined to it by a veth pair. The responder
// gets its own configuration, service directory and host list in a mount
// namespace of its own; nothing of the machine's is used or changed.

#include "tests/blackbox/MulticastLink.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

namespace {

using namespace zvtest::mdnslink;

// A multicast DNS socket on the client's side of the link, as any other
// program of the client's host may have: it hears what the responder
// multicasts there. Opened from a thread that enters the client's network
// namespace (the socket stays there).
class LinkListener
{
public:
    ~LinkListener() { close(); }

    bool open()
    {
        const int ns = ::open((std::string("/run/netns/") + kClientNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return false;
        std::thread([&] {
            if (::setns(ns, CLONE_NEWNET) != 0)
                return;
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(5353);
            ip_mreq membership{};
            ::inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
            ::inet_pton(AF_INET, kClientIPv4, &membership.imr_interface);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
                close();
        }).join();
        ::close(ns);
        return fd_ >= 0;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Waits for the moment a client's question about the host's services
    // gets an answer without the host's addresses but with every other
    // record: right after a response that names the instance `announced`
    // and carries an IPv4 address record, and 700 ms or more after the
    // responder last multicast anything naming the instance `other` (this
    // responder holds a record back for half a second after it multicast
    // it). A responder that reloads its service files announces its other
    // services once more, at times of its own; the moment waits for that
    // announcement of `other`, or for `settle` to pass without it.
    bool waitForAddressesApartFrom(const std::string& announced, const std::string& other,
                                   std::chrono::milliseconds settle, std::chrono::milliseconds timeout)
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point opened = Clock::now();
        std::optional<Clock::time_point> otherHeard;
        return waitUntil(
            [&] {
                pollfd wait{fd_, POLLIN, 0};
                if (::poll(&wait, 1, 50) != 1)
                    return false;
                uint8_t buffer[9000];
                const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
                if (got <= 12 || (buffer[2] & 0x80) == 0)
                    return false; // a question or a probe
                const std::string bytes(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
                const Clock::time_point now = Clock::now();
                if (bytes.find(labelOf(other)) != std::string::npos)
                {
                    otherHeard = now;
                    return false;
                }
                if (bytes.find(labelOf(announced)) == std::string::npos ||
                    !carriesIPv4Address(buffer, static_cast<size_t>(got)))
                    return false;
                if (otherHeard)
                    return now - *otherHeard >= std::chrono::milliseconds(700);
                return now - opened >= settle;
            },
            timeout);
    }

private:
    static std::string labelOf(const std::string& name) { return std::string(1, static_cast<char>(name.size())) + name; }

    // Whether a DNS message holds an A record in any section.
    static bool carriesIPv4Address(const uint8_t* data, size_t size)
    {
        size_t at = 12;
        // Past a name: labels up to the root, or up to a compression pointer.
        auto skipName = [&] {
            while (at < size)
            {
                const uint8_t length = data[at];
                if (length == 0)
                {
                    ++at;
                    return true;
                }
                if ((length & 0xC0) == 0xC0)
                {
                    at += 2;
                    return at <= size;
                }
                at += 1u + length;
            }
            return false;
        };
        auto count = [&](size_t field) { return static_cast<unsigned>(data[field] << 8 | data[field + 1]); };
        for (unsigned question = 0; question < count(4); ++question)
            if (!skipName() || (at += 4) > size)
                return false;
        const unsigned records = count(6) + count(8) + count(10);
        for (unsigned record = 0; record < records; ++record)
        {
            if (!skipName() || at + 10 > size)
                return false;
            const unsigned type = count(at);
            const size_t length = count(at + 8);
            at += 10 + length;
            if (at > size)
                return false;
            if (type == 1 && length == 4)
                return true;
        }
        return false;
    }

    int fd_ = -1;
};

class MulticastDiscovery : public ::testing::Test
{
protected:
    // Skips the test when the responder cannot run here.
    void SetUp() override
    {
        struct stat st{};
        if (::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE()
                << "avahi-daemon is not installed (scripts/install-deps installs it): the discovery tests "
                   "against a real responder are skipped";
    }

    void bringUp(bool routableIPv6)
    {
        std::string why;
        if (!link_.up(routableIPv6, &why))
            ZV_SKIP_MISSING_PREREQUISITE()
                << "no veth pair between network namespaces on this machine, the discovery tests against "
                   "a real responder are skipped: "
                << why;
    }

    void publish(const std::vector<Service>& services, const std::vector<std::string>& hostLines = {})
    {
        std::string why;
        if (!responder_.start(services, hostLines, &why))
            ZV_SKIP_MISSING_PREREQUISITE()
                << "the multicast DNS responder cannot run on this machine, the discovery tests against it "
                   "are skipped: "
                << why;
    }

    Link link_;
    Responder responder_;
};

} // namespace

TEST_F(MulticastDiscovery, ALonePlainServiceIsLoggedInTo)
{
    bringUp(false);
    auto server = hubServer("0.0.0.0", "SERIAL-1", 1);
    publish({{"Hub One", "_zvusb._tcp", server->port(), "SERIAL-1", ""}});
    auto client = startClient({});
    const auto session = loggedIn(*server);
    ASSERT_TRUE(session) << client->log() << responder_.log();
    EXPECT_EQ(session->peerAddress(), kClientIPv4);
}

// Both lookups ask at once; with multicast answers the responder answers
// both questions in one datagram, and every server in it is found.
TEST_F(MulticastDiscovery, TwoPlainAndATlsServiceOfOneHostAreAllLoggedInTo)
{
    bringUp(false);
    auto one = hubServer("0.0.0.0", "SERIAL-1", 1);
    auto two = hubServer("0.0.0.0", "SERIAL-3", 3);
    auto tls = hubServer("0.0.0.0", "SERIAL-2", 2, true);
    ASSERT_TRUE(tls->tlsOk()) << tls->tlsError();
    publish({{"Hub One", "_zvusb._tcp", one->port(), "SERIAL-1", ""},
             {"Hub Two", "_zvusb._tcp", two->port(), "SERIAL-3", ""},
             {"SSL Hub", "_ssl_zvusb._tcp", tls->port(), "SERIAL-2", ""}});
    for (const char* multicast : {"0", "1"})
    {
        SCOPED_TRACE(std::string("/General/AutoFindMulticastResponse=") + multicast);
        const size_t before[] = {one->sessions().size(), two->sessions().size(), tls->sessions().size()};
        auto client = startClient({{"/General/AutoFindMulticastResponse", multicast}});
        EXPECT_TRUE(loggedIn(*one, before[0])) << client->log();
        EXPECT_TRUE(loggedIn(*two, before[1])) << client->log();
        const auto secure = loggedIn(*tls, before[2]);
        ASSERT_TRUE(secure) << client->log();
        EXPECT_TRUE(secure->state().handshakeDone);
        EXPECT_TRUE(client->terminate());
    }
}

// The responder's host has only its link-local IPv6 address besides the
// IPv4 one: the link-local one is passed over.
TEST_F(MulticastDiscovery, WithIPv6PreferredALinkLocalAddressNextToAnIPv4OneLeadsToALogin)
{
    bringUp(false);
    auto server = hubServer("0.0.0.0", "SERIAL-1", 1);
    publish({{"Hub One", "_zvusb._tcp", server->port(), "SERIAL-1", ""}});
    auto client = startClient({}, {"-p"});
    const auto session = loggedIn(*server);
    ASSERT_TRUE(session) << client->log() << responder_.log();
    EXPECT_EQ(session->peerAddress(), kClientIPv4);
    EXPECT_EQ(client->log().find("Could not connect"), std::string::npos) << client->log();
}

// With a routable IPv6 address the client goes there first: a server that
// listens on both families is reached over IPv6, one that listens on IPv4
// only through the answer's IPv4 address. A host known only by a
// link-local address is reached through the interface the answer came in
// on.
TEST_F(MulticastDiscovery, WithIPv6PreferredTheIPv4AddressIsTriedAfterTheIPv6OneAndALinkLocalOneIsScoped)
{
    bringUp(true);
    auto dualStack = hubServer("::", "SERIAL-3", 3);
    auto ipv4Only = hubServer("0.0.0.0", "SERIAL-1", 1);
    auto linkLocal = hubServer("::", "SERIAL-4", 4);
    publish({{"Hub One", "_zvusb._tcp", ipv4Only->port(), "SERIAL-1", ""},
             {"Hub Two", "_zvusb._tcp", dualStack->port(), "SERIAL-3", ""},
             {"LL Hub", "_zvusb._tcp", linkLocal->port(), "SERIAL-4", "zvll.local"}},
            {link_.responderLinkLocal() + " zvll.local"});
    auto client = startClient({}, {"-p"});
    const auto viaIPv6 = loggedIn(*dualStack);
    ASSERT_TRUE(viaIPv6) << client->log() << responder_.log();
    EXPECT_EQ(viaIPv6->peerAddress(), "fd00:7a76::2");
    const auto viaIPv4 = loggedIn(*ipv4Only);
    ASSERT_TRUE(viaIPv4) << client->log() << responder_.log();
    EXPECT_EQ(viaIPv4->peerAddress(), kClientIPv4);
    const auto viaLinkLocal = loggedIn(*linkLocal);
    ASSERT_TRUE(viaLinkLocal) << client->log() << responder_.log();
    const std::string peer = viaLinkLocal->peerAddress();
    EXPECT_EQ(peer.rfind("fe80:", 0), 0u) << peer;
    EXPECT_NE(peer.find(std::string("%") + kResponderLink), std::string::npos) << peer;
}

// A responder multicasts no record again within a second of the last time:
// when a second service of the host is announced (with the host's
// addresses) right before the client asks, its multicast answer to the
// client's question leaves the addresses out. The client completes the
// service from another datagram of its lookup, or asks for the host's
// addresses at the end of it; both servers are found by the one lookup
// (no periodic refresh asks again), with unicast and with multicast
// answers.
TEST_F(MulticastDiscovery, AServiceWhoseAddressesCameJustBeforeTheQuestionIsFound)
{
    bringUp(false);
    auto plain = hubServer("0.0.0.0", "SERIAL-1", 1);
    auto tls = hubServer("0.0.0.0", "SERIAL-2", 2, true);
    ASSERT_TRUE(tls->tlsOk()) << tls->tlsError();
    publish({{"Hub One", "_zvusb._tcp", plain->port(), "SERIAL-1", ""}});
    const struct
    {
        const char* multicast;
        const char* tlsName; // a new instance per row, so that each is announced afresh
    } rows[] = {{"0", "SSL Hub"}, {"1", "SSL Hub Two"}};
    for (size_t row = 0; row < std::size(rows); ++row)
    {
        const char* multicast = rows[row].multicast;
        SCOPED_TRACE(std::string("/General/AutoFindMulticastResponse=") + multicast);
        const size_t before[] = {plain->sessions().size(), tls->sessions().size()};
        // The lookups wait for the command below.
        auto client = startClient({{"/General/AutoFindMulticastResponse", multicast},
                                   {"/General/AutoFind", "0"},
                                   {"/General/AutoRefreshLookupPeriod", "0"}});
        // A second service, announced now (the client asks right after one
        // of its announcements): the next multicast answer about the host
        // comes without its addresses. The responder, reloading its service
        // files, also announces the plain service once more; were that just
        // before the question, it would leave the plain service out of its
        // answer altogether, and only the next periodic lookup would find
        // it.
        LinkListener listener;
        ASSERT_TRUE(listener.open());
        ASSERT_TRUE(responder_.add(1 + row, {rows[row].tlsName, "_ssl_zvusb._tcp", tls->port(), "SERIAL-2", ""}))
            << responder_.log();
        ASSERT_TRUE(listener.waitForAddressesApartFrom(rows[row].tlsName, "Hub One", std::chrono::seconds(3),
                                                       std::chrono::seconds(15)));
        listener.close();
        std::string reply;
        ASSERT_EQ(client->control("AUTOFIND", &reply), 0) << reply;
        EXPECT_TRUE(loggedIn(*plain, before[0])) << client->log();
        const auto secure = loggedIn(*tls, before[1]);
        ASSERT_TRUE(secure) << client->log();
        EXPECT_TRUE(secure->state().handshakeDone);
        EXPECT_TRUE(client->terminate());
    }
}

// A service whose host has no address yet when the client asks (here: the
// responder publishes the host name only later): the answers name the host
// but give no address, so at the end of its lookup the client asks for the
// host's A and AAAA records, and the answer to that leads to the login.
// Unicast answers: the client hears nothing multicast, so only its own
// question can bring the address.
TEST_F(MulticastDiscovery, AHostWithoutAddressInTheAnswersIsAskedForAtTheEndOfTheLookup)
{
    bringUp(false);
    std::string why;
    ASSERT_TRUE(link_.routeToLoopbackAddress(&why)) << why;
    auto server = hubServer("0.0.0.0", "SERIAL-5", 5);
    publish({{"Late Hub", "_zvusb._tcp", server->port(), "SERIAL-5", "zvlate.local"}});
    // Eight quiet seconds before the lookup ends leave the responder time
    // to publish the host name, and end before the answer's records do
    // (unicast answers live ten seconds).
    auto client = startClient({{"/General/AutoFind", "0"},
                               {"/General/AutoRefreshLookupPeriod", "0"},
                               {"/General/BonjourLookupTimeout", "8"}});
    std::string reply;
    ASSERT_EQ(client->control("AUTOFIND", &reply), 0) << reply;
    ASSERT_TRUE(responder_.addHost(std::string(kRoutedIPv4) + " zvlate.local")) << responder_.log();
    const auto session = loggedIn(*server);
    ASSERT_TRUE(session) << client->log() << responder_.log();
    EXPECT_EQ(session->peerAddress(), kClientIPv4);
}
