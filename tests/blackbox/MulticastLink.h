#pragma once

// A link between two network namespaces for tests of servers found by
// multicast DNS: this test's namespace (the responder's side, where the
// test servers listen) and the client's namespace, joined by a veth pair;
// a stock multicast DNS responder (Debian's avahi-daemon) on this side,
// with its own configuration, service directory and host list in a mount
// namespace of its own; the real program in the client's namespace.
// Nothing of the machine's is used or changed.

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

// Skips a test that cannot run on this machine for want of a package or a
// kernel feature. The reason's first words mark it so: the CI test command
// fails on such a skip, while skips by design (a sanitizer build) pass.
#define ZV_SKIP_MISSING_PREREQUISITE() GTEST_SKIP() << "missing prerequisite: "

namespace zvtest::mdnslink {

using zvtest::BlackBoxClient;
using zvtest::runProgram;
using zvtest::waitUntil;

inline constexpr const char* kAvahi = "/usr/sbin/avahi-daemon";
inline constexpr const char* kClientNamespace = "zvmdns";
inline constexpr const char* kResponderLink = "zvmd0";
inline constexpr const char* kClientLink = "zvmd1";
inline constexpr const char* kResponderIPv4 = "10.77.0.1";
inline constexpr const char* kClientIPv4 = "10.77.0.2";
// An address of the responder's namespace off the link (on its loopback
// interface), reached by the client through kResponderIPv4: the responder
// does not publish it for its own host name, so a host list line may name
// it.
inline constexpr const char* kRoutedIPv4 = "10.78.0.1";
inline constexpr const char* kWork = "/tmp/zvmdns";

inline bool shell(const std::string& command, std::string* output = nullptr)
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
        {
            *why += " (the link needs `ip` and `nsenter`, from iproute2 and util-linux, and a kernel with veth "
                    "support: Debian's kernel loads its veth module when asked; in a container the host must "
                    "have loaded it, and the container may make network namespaces)";
            return false;
        }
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
inline std::unique_ptr<zvts::TestServer> hubServer(const std::string& address, const std::string& serial, uint8_t id,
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
inline std::unique_ptr<BlackBoxClient> startClient(std::map<std::string, std::string> settings,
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
inline std::shared_ptr<zvts::Session> loggedIn(const zvts::TestServer& server, size_t from = 0)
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

} // namespace zvtest::mdnslink
