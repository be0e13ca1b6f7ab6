// Discovery against a stock multicast DNS responder (Debian's avahi-daemon):
// the responder and the test servers run in this test's network namespace,
// the client in a second one joined to it by a veth pair. The responder
// gets its own configuration, service directory and host list in a mount
// namespace of its own; nothing of the machine's is used or changed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BlackBoxClient.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::runProgram;
using zvtest::waitUntil;

constexpr const char* kAvahi = "/usr/sbin/avahi-daemon";
constexpr const char* kClientNamespace = "zvmdns";
constexpr const char* kResponderLink = "zvmd0";
constexpr const char* kClientLink = "zvmd1";
constexpr const char* kResponderIPv4 = "10.77.0.1";
constexpr const char* kClientIPv4 = "10.77.0.2";
// An address of the responder's namespace off the link (on its loopback
// interface), reached by the client through kResponderIPv4: the responder
// does not publish it for its own host name, so a host list line may name
// it.
constexpr const char* kRoutedIPv4 = "10.78.0.1";
constexpr const char* kWork = "/tmp/zvmdns";

bool shell(const std::string& command, std::string* output = nullptr)
{
    std::string out, err;
    const int code = runProgram({"/bin/sh", "-c", command}, &out, &err);
    if (output)
        *output = out + err;
    return code == 0;
}

// The veth pair between this namespace (the responder's side, kResponderLink)
// and the client's namespace (kClientLink), with IPv4 addresses, the
// interfaces' own link-local IPv6 addresses, and optionally a routable
// (unique local) IPv6 address on each side.
class Link
{
public:
    ~Link()
    {
        shell(std::string("ip netns del ") + kClientNamespace + " 2>/dev/null; ip link del " + kResponderLink +
              " 2>/dev/null; ip addr del " + kRoutedIPv4 + "/32 dev lo 2>/dev/null");
    }

    // False, with the reason, when this machine cannot make the link.
    bool up(bool routableIPv6, std::string* why)
    {
        const std::string ns = kClientNamespace;
        const std::string r = kResponderLink;
        const std::string c = kClientLink;
        // Addresses usable at once (no duplicate detection), so that the
        // responder publishes them and the client can use them.
        std::string script = "set -e\n"
                             "ip netns add " + ns + "\n"
                             "ip link add " + r + " type veth peer name " + c + " netns " + ns + "\n"
                             "echo 0 > /proc/sys/net/ipv6/conf/" + r + "/accept_dad\n"
                             "nsenter --net=/run/netns/" + ns + " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/" + c +
                             "/accept_dad'\n"
                             "ip addr add " + kResponderIPv4 + "/24 dev " + r + "\n"
                             "ip -n " + ns + " addr add " + kClientIPv4 + "/24 dev " + c + "\n";
        if (routableIPv6)
            script += "ip addr add fd00:7a76::1/64 dev " + r + "\nip -n " + ns + " addr add fd00:7a76::2/64 dev " +
                      c + "\n";
        script += "ip link set " + r + " up\nip -n " + ns + " link set " + c + " up\nip -n " + ns +
                  " link set lo up\n";
        if (!shell(script, why))
            return false;
        responderLinkLocal_ = linkLocalOf(r);
        if (responderLinkLocal_.empty())
        {
            *why = "no IPv6 link-local address on " + r;
            return false;
        }
        return true;
    }

    const std::string& responderLinkLocal() const { return responderLinkLocal_; }

    // Puts kRoutedIPv4 on this namespace's loopback interface and a route
    // to it into the client's namespace.
    bool routeToLoopbackAddress(std::string* why)
    {
        return shell(std::string("set -e\nip addr add ") + kRoutedIPv4 + "/32 dev lo\nip -n " + kClientNamespace +
                         " route add " + kRoutedIPv4 + "/32 via " + kResponderIPv4 + "\n",
                     why);
    }

private:
    static std::string linkLocalOf(const std::string& interface)
    {
        std::string found;
        waitUntil([&] {
            ifaddrs* list = nullptr;
            if (::getifaddrs(&list) != 0)
                return false;
            for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
            {
                if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || interface != entry->ifa_name)
                    continue;
                const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr))
                    continue;
                char text[INET6_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
                found = text;
            }
            ::freeifaddrs(list);
            return !found.empty();
        });
        return found;
    }

    std::string responderLinkLocal_;
};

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

struct Service
{
    std::string name; // the instance
    std::string type; // "_zvusb._tcp" or "_ssl_zvusb._tcp"
    uint16_t port = 0;
    std::string serial;
    std::string host; // empty: the responder's own host name
};

// avahi-daemon on kResponderLink, publishing the services (and host names
// of its own, "address name" lines), with no D-Bus, in its own mount
// namespace where its service directory and host list are ours.
class Responder
{
public:
    ~Responder()
    {
        if (process_.running())
        {
            process_.signal(SIGTERM);
            process_.wait(std::chrono::seconds(10));
        }
    }

    bool start(const std::vector<Service>& services, const std::vector<std::string>& hostLines, std::string* why)
    {
        const std::string dir = kWork;
        shell("rm -rf " + dir + " && mkdir -p " + dir + "/services");
        std::ofstream(dir + "/avahi-daemon.conf")
            << "[server]\nhost-name=zvresp\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
            << "allow-interfaces=" << kResponderLink << "\nenable-dbus=no\n"
            << "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
            << "[wide-area]\nenable-wide-area=no\n"
            << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        std::vector<std::string> expected;
        for (size_t i = 0; i < services.size(); ++i)
            expected.push_back(writeService(i, services[i]));
        std::ofstream hosts(dir + "/hosts");
        for (const std::string& line : hostLines)
        {
            hosts << line << "\n";
            expected.push_back("Static host name \"" + line.substr(line.find(' ') + 1) +
                               "\" successfully established.");
        }
        hosts.close();

        const std::string inner = "mount --bind " + dir + "/services /etc/avahi/services && mount --bind " + dir +
                                  "/hosts /etc/avahi/hosts && exec " + kAvahi + " -f " + dir +
                                  "/avahi-daemon.conf --no-chroot --no-drop-root --no-rlimits --no-proc-title";
        if (!process_.start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", inner}))
        {
            *why = "could not run unshare";
            return false;
        }
        const bool ready = waitUntil(
            [&] {
                if (!process_.running())
                    return true;
                const std::string log = process_.err();
                for (const std::string& line : expected)
                    if (log.find(line) == std::string::npos)
                        return false;
                return true;
            },
            std::chrono::seconds(30));
        if (!ready || !process_.running())
        {
            *why = "avahi-daemon did not come up:\n" + process_.err();
            return false;
        }
        return true;
    }

    // Publishes one more service while the responder runs (it watches its
    // service directory); true once it says the service is established,
    // which it says as it sends the first announcement.
    bool add(size_t index, const Service& service)
    {
        const std::string established = writeService(index, service);
        auto said = [&] { return process_.err().find(established) != std::string::npos; };
        if (waitUntil(said, std::chrono::seconds(10)))
            return true;
        process_.signal(SIGHUP); // a responder that does not watch reloads on this
        return waitUntil(said, std::chrono::seconds(30));
    }

    // Adds a line to the responder's host list ("address name") and waits
    // until it says the name is established.
    bool addHost(const std::string& line)
    {
        std::ofstream(std::string(kWork) + "/hosts", std::ios::app) << line << "\n";
        process_.signal(SIGHUP);
        const std::string established =
            "Static host name \"" + line.substr(line.find(' ') + 1) + "\" successfully established.";
        return waitUntil([&] { return process_.err().find(established) != std::string::npos; },
                         std::chrono::seconds(30));
    }

    std::string log() const { return process_.err(); }

private:
    // Writes the service's file; returns the line the responder logs once
    // the service is established.
    static std::string writeService(size_t index, const Service& s)
    {
        // Written beside the directory and moved in whole: the responder
        // sees one complete file.
        const std::string file = std::to_string(index) + ".service";
        const std::string draft = std::string(kWork) + "/" + file;
        std::ofstream(draft) << "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>" << s.name
                             << "</name>\n  <service>\n    <type>" << s.type << "</type>\n"
                             << (s.host.empty() ? "" : "    <host-name>" + s.host + "</host-name>\n") << "    <port>"
                             << s.port << "</port>\n    <txt-record>" << s.serial
                             << "</txt-record>\n  </service>\n</service-group>\n";
        std::rename(draft.c_str(), (std::string(kWork) + "/services/" + file).c_str());
        return "Service \"" + s.name + "\" (/etc/avahi/services/" + file + ") successfully established.";
    }

    zvtest::ChildProcess process_;
};

// A scripted server listening on `address` (all IPv4 addresses, or all
// addresses with "::"), with hub information of its own.
std::unique_ptr<zvts::TestServer> hubServer(const std::string& address, const std::string& serial, uint8_t id,
                                            bool tls = false)
{
    zvts::ServerOptions options;
    options.bindAddress = address;
    if (tls)
    {
        options.tls = true;
        zvts::Certificates::get().makeServerCertificate(kResponderIPv4, &options.tlsOptions.certFile,
                                                        &options.tlsOptions.keyFile);
    }
    auto server = std::make_unique<zvts::TestServer>(options);
    zvts::HubScript script;
    script.hubInfo.serverName = "Hub " + serial;
    script.hubInfo.serverSerial = serial;
    script.hubInfo.hostname = "hub" + std::to_string(id);
    script.hubInfo.uuid[15] = id;
    zvts::installHubScript(*server, script);
    return server;
}

// The client, in the client namespace.
std::unique_ptr<BlackBoxClient> startClient(std::map<std::string, std::string> settings,
                                            std::vector<std::string> args = {})
{
    BlackBoxClient::Options options;
    options.commandPrefix = {"/usr/bin/nsenter", std::string("--net=/run/netns/") + kClientNamespace, "--"};
    options.settings = std::move(settings);
    options.settings["/General/SSLCAFile"] = zvts::Certificates::get().caCert;
    options.args = std::move(args);
    auto client = std::make_unique<BlackBoxClient>(options);
    EXPECT_TRUE(client->start()) << client->process().err();
    return client;
}

// The first session from `from` on that acknowledged the hub information
// (the login done), within the deadline; null when none did.
std::shared_ptr<zvts::Session> loggedIn(const zvts::TestServer& server, size_t from = 0)
{
    std::shared_ptr<zvts::Session> found;
    waitUntil(
        [&] {
            const auto sessions = server.sessions();
            for (size_t i = from; i < sessions.size(); ++i)
                for (const auto& message : sessions[i]->received())
                    if (message.type == zvts::kHubInfoAck)
                    {
                        found = sessions[i];
                        return true;
                    }
            return false;
        },
        std::chrono::seconds(30));
    return found;
}

class MulticastDiscovery : public ::testing::Test
{
protected:
    // Skips the test when the responder cannot run here.
    void SetUp() override
    {
        struct stat st{};
        if (::stat(kAvahi, &st) != 0)
            GTEST_SKIP() << "avahi-daemon is not installed (scripts/install-deps installs it): the discovery tests "
                            "against a real responder are skipped";
    }

    void bringUp(bool routableIPv6)
    {
        std::string why;
        if (!link_.up(routableIPv6, &why))
            GTEST_SKIP() << "no veth pair between network namespaces on this machine, the discovery tests against "
                            "a real responder are skipped: "
                         << why;
    }

    void publish(const std::vector<Service>& services, const std::vector<std::string>& hostLines = {})
    {
        std::string why;
        if (!responder_.start(services, hostLines, &why))
            GTEST_SKIP() << "the multicast DNS responder cannot run on this machine, the discovery tests against it "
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
