// The real client reaching the test server's device hub through the
// rendezvous road only: the rendezvous server and the registered server of
// the test server's rendezvous role, the client's own rendezvous core, the
// reliable-UDP link and, with a CA file, TLS over it. The client knows the
// server by its rendezvous address alone.
#include <atomic>
#include <mutex>

#include "payloads/Base58.h"
#include "tests/blackbox/BridgeHarness.h"
#include "tests/support/LoopbackUdp.h"
#include "tests/support/LossyUdpRelay.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/RendezvousRole.h"

namespace bridgetest {
namespace {

const zvts::Certificates& certs()
{
    return zvts::Certificates::get();
}

class RendezvousRoad : public BridgeHarness
{
protected:
    // A device hub (plain, or TLS with this certificate; `silent`: it takes
    // the link and never answers) reachable through the rendezvous role.
    void startRoad(zvts::RendezvousRoleOptions roleOptions = {}, const std::string& cert = "",
                   const std::string& key = "", bool silent = false)
    {
        zvts::DeviceHubOptions options;
        options.server.listen = false;
        options.server.silent = silent;
        if (!cert.empty())
        {
            options.server.tls = true;
            options.server.tlsOptions.certFile = cert;
            options.server.tlsOptions.keyFile = key;
        }
        options.hubInfo.rendaloId = roleOptions.id;
        options.hubInfo.rendaloPin = roleOptions.pin;
        hub = std::make_unique<zvts::DeviceHub>(options);
        ASSERT_TRUE(hub->server().tlsOk()) << hub->server().tlsError();
        pin = roleOptions.pin;
        role = std::make_unique<zvts::RendezvousRole>(hub->server(), roleOptions);
        ASSERT_TRUE(role->ok());
        ASSERT_TRUE(role->waitRegistered());
        // The fixture's own Base58 agrees with the program's.
        ASSERT_EQ(role->rendezvousAddress(), base58Encode(roleOptions.id.data(), roleOptions.id.size()) + "-" +
                                                 base58Encode(roleOptions.pin.data(), roleOptions.pin.size()));
    }

    // The client with only the rendezvous address in its server list.
    void startRoadClient(const std::string& address, const std::string& caFile = "")
    {
        zvtest::BlackBoxClient::Options options;
        options.settings["/General/AutoFind"] = "0";
        options.settings["/General/ReverseLookup"] = "0";
        options.settings["/General/SSLReverseLookup"] = "0";
        options.settings["/Transport/RendaloHostname"] = role->rendezvousHost();
        options.settings["/Transport/RendaloPort"] = std::to_string(role->rendezvousPort());
        options.settings["/Settings/ManualHubs"] = address;
        if (!caFile.empty())
            options.settings["/General/SSLCAFile"] = caFile;
        client = std::make_unique<zvtest::BlackBoxClient>(options);
        ASSERT_TRUE(client->start()) << client->process().err() << client->log();
    }

    bool waitAllListed()
    {
        for (uint32_t address : added)
            if (!waitListed(address))
                return false;
        return true;
    }

    // The server's end of the first link.
    zvts::TestServer::LinkedSession firstLink()
    {
        EXPECT_TRUE(zvtest::waitUntil([&] { return !hub->server().linkedSessions().empty(); }, 20s));
        const auto links = hub->server().linkedSessions();
        return links.empty() ? zvts::TestServer::LinkedSession{} : links[0];
    }

    // Bulk data through the loopback device: OUT, then the same back IN.
    void loopData(KernelPort& port, size_t rounds, uint32_t seed)
    {
        for (size_t i = 0; i < rounds; ++i)
        {
            const std::vector<uint8_t> data = randomBytes(1 + (i * 997 + seed) % 8192, seed + static_cast<uint32_t>(i));
            ASSERT_EQ(transfer(port, bulkOut(2, data)).actualLength, data.size()) << "round " << i;
            ASSERT_TRUE(transfer(port, bulkIn(1, static_cast<uint32_t>(data.size()))).data == data) << "round " << i;
        }
    }

    void TearDown() override
    {
        // The role hands paths to the hub's server: it goes first.
        role.reset();
        BridgeHarness::TearDown();
        std::lock_guard<std::mutex> lock(relayMutex);
        relay.reset();
    }

    std::unique_ptr<zvts::RendezvousRole> role;
    std::mutex relayMutex;
    std::unique_ptr<zvtest::LossyUdpRelay> relay;
    zvts::rdv::Pin pin{};
};

// Who connects on the link is decided by the hello exchange: the server's
// hello alone makes the client wait (client mode), the server's answer
// alone makes it connect (server mode).
TEST_F(RendezvousRoad, ReachesTheServerWaitingOrConnecting)
{
    struct Row
    {
        const char* name;
        zvts::RendezvousPeerOptions::Style style;
        bool serverConnects;
    } rows[] = {
        {"client mode", zvts::RendezvousPeerOptions::Style::HelloOnly, true},
        {"server mode", zvts::RendezvousPeerOptions::Style::AnswerOnly, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        zvts::RendezvousRoleOptions options;
        options.style = row.style;
        startRoad(options);
        addLoopback(2);
        startRoadClient(role->rendezvousAddress());
        ASSERT_TRUE(waitAllListed()) << list() << client->log();
        const auto link = firstLink();
        ASSERT_NE(link.link, nullptr);
        EXPECT_EQ(link.link->connects(), row.serverConnects);
        EXPECT_TRUE(hub->waitLoggedIn(1));
        // Connected: later refresh cycles leave the address alone.
        EXPECT_EQ(role->pathCount(), 1u);
        TearDown();
        added.clear();
    }
}

TEST_F(RendezvousRoad, DeviceUsedThroughTheRoad)
{
    startRoad();
    uint32_t address = 0;
    auto model = addLoopback(2, &address);
    startRoadClient(role->rendezvousAddress());
    ASSERT_TRUE(waitListed(address)) << list() << client->log();

    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info)) << client->log();
    EXPECT_EQ(info.idVendor, zvts::LoopbackModel::kVendorId);
    loopData(*port, 20, 1);

    std::string out;
    EXPECT_EQ(client->control("STOP USING," + qualified(address), &out), 0) << out;
    EXPECT_EQ(out.rfind("OK", 0), 0u) << out;
    EXPECT_TRUE(vhci().waitForDetach(port->port(), 20s)) << client->log();
    EXPECT_TRUE(vhci().waitPortFree(port->port(), 10s));
    EXPECT_TRUE(hub->waitBound(address, false));
}

// Every datagram of the link crosses a relay that drops 5 % of them and
// repeats and reorders some; the USB data still arrives byte-exact.
TEST_F(RendezvousRoad, FramesCrossALossyRelayByteExact)
{
    const zvtest::ImpairmentSettings impairment = zvtest::lossyPath(31);
    zvts::RendezvousRoleOptions options;
    // The relay takes over the server's end of the path, so the client keeps
    // talking to the address the hello exchange gave it.
    // Runs on the role's thread.
    options.interpose = [&](const zvts::RendezvousPath& path, sockaddr_in* linkClient) {
        std::lock_guard<std::mutex> lock(relayMutex);
        relay = std::make_unique<zvtest::LossyUdpRelay>(impairment, path.socket);
        *linkClient = relay->facingB();
        const int linkSocket = zvtest::openLoopbackUdp();
        relay->start(path.remote, zvtest::addressOf(linkSocket));
        return linkSocket;
    };
    startRoad(options);
    uint32_t address = 0;
    addLoopback(2, &address);
    startRoadClient(role->rendezvousAddress());
    ASSERT_TRUE(waitListed(address)) << list() << client->log();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info)) << client->log();
    loopData(*port, 100, 7);

    std::lock_guard<std::mutex> lock(relayMutex);
    ASSERT_TRUE(relay);
    const auto counters = relay->counters();
    EXPECT_GT(counters.dropped, 0u);
    EXPECT_GT(counters.duplicated, 0u);
    EXPECT_GT(counters.reordered, 0u);
}

TEST_F(RendezvousRoad, TlsChecksTheServerAgainstTheConfiguredCa)
{
    struct Row
    {
        const char* name;
        std::string cert, key, ca;
        bool silent;
        std::string logged; // empty: the devices are listed
    } rows[] = {
        {"server of the CA", certs().serverCert, certs().serverKey, certs().caCert, false, ""},
        // The server's name is never compared with the certificate.
        {"other name, same CA", certs().wrongNameCert, certs().wrongNameKey, certs().caCert, false, ""},
        {"server of another CA", certs().otherServerCert, certs().otherServerKey, certs().caCert, false,
         "Rendalo SSL Error -0x2700 during SSL handshake when connecting"},
        {"silent server", certs().serverCert, certs().serverKey, certs().caCert, true,
         "Rendalo SSL Error -0x6800 during SSL handshake when connecting"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        startRoad({}, row.cert, row.key, row.silent);
        addLoopback(2);
        startRoadClient(role->rendezvousAddress(), row.ca);
        if (row.logged.empty())
        {
            ASSERT_TRUE(waitAllListed()) << list() << client->log();
            const auto link = firstLink();
            ASSERT_NE(link.session, nullptr);
            EXPECT_TRUE(link.session->isTls());
            EXPECT_TRUE(link.session->waitForHandshake());
        }
        else
        {
            EXPECT_TRUE(client->waitForLog(row.logged, 30s)) << client->log();
            EXPECT_EQ(list().find("testhub"), std::string::npos);
        }
        TearDown();
        added.clear();
    }
}

TEST_F(RendezvousRoad, ManualHubRemoveEndsTheConnection)
{
    startRoad();
    uint32_t address = 0;
    addLoopback(2, &address);
    startRoadClient(role->rendezvousAddress());
    ASSERT_TRUE(waitListed(address)) << list() << client->log();
    const auto link = firstLink();
    ASSERT_NE(link.link, nullptr);

    std::string out;
    EXPECT_EQ(client->control("MANUAL HUB REMOVE," + role->rendezvousAddress(), &out), 0) << out;
    EXPECT_EQ(out.rfind("OK", 0), 0u) << out;
    EXPECT_TRUE(zvtest::waitUntil([&] { return list().find("testhub") == std::string::npos; }, 20s)) << list();
    // The server learns of it by its link's time-out: the client sends no
    // word when it ends the link.
    EXPECT_TRUE(link.link->waitDisconnected(20s));
    EXPECT_EQ(client->configText().find(role->rendezvousAddress()), std::string::npos) << client->configText();
    // And nothing brings it back.
    EXPECT_EQ(role->pathCount(), 1u);
}

// A stale entry with the server's id and a wrong PIN is removed; the
// connection opened through the right address stays.
TEST_F(RendezvousRoad, RemovingAStaleEntryKeepsTheConnection)
{
    startRoad();
    uint32_t address = 0;
    addLoopback(2, &address);
    startRoadClient(role->rendezvousAddress());
    ASSERT_TRUE(waitListed(address)) << list() << client->log();
    zvts::rdv::Pin wrong = pin;
    wrong[3] ^= 1;
    const std::string id = role->rendezvousAddress().substr(0, role->rendezvousAddress().find('-'));
    const std::string stale = id + "-" + base58Encode(wrong.data(), wrong.size());

    std::string out;
    EXPECT_EQ(client->control("MANUAL HUB REMOVE," + stale, &out), 0) << out;
    // The removal was handled before the LIST that follows it.
    EXPECT_NE(list().find("(" + qualified(address) + ")"), std::string::npos) << list();
    auto port = use(address);
    ASSERT_TRUE(port) << client->log();
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info)) << client->log();
    loopData(*port, 5, 3);
    EXPECT_NE(list().find("(" + qualified(address) + ")"), std::string::npos) << list();
    EXPECT_EQ(role->pathCount(), 1u);
}

// A TLS server, and a client without /General/SSLCAFile: the client speaks
// plain, the server ends each connection. One line says why, however many
// refresh cycles try again.
TEST_F(RendezvousRoad, TlsServerWithoutACaFileIsToldOnce)
{
    startRoad({}, certs().serverCert, certs().serverKey);
    addLoopback(2);
    startRoadClient(role->rendezvousAddress());
    const std::string told = "Rendalo: " + role->rendezvousAddress() +
                             ": the server closed the connection before it answered the login; if it uses TLS, "
                             "set /General/SSLCAFile";
    ASSERT_TRUE(client->waitForLog(told, 40s)) << client->log();
    // Three refresh cycles, each with a path and a connection that ends.
    ASSERT_TRUE(role->waitForPaths(4, 90s)) << client->log();
    const std::string log = client->log();
    size_t lines = 0;
    for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(list().find("testhub"), std::string::npos);
}

TEST_F(RendezvousRoad, WrongPinRemovesTheAddress)
{
    startRoad();
    zvts::rdv::Pin wrong = pin;
    wrong[3] ^= 1;
    const std::string id = role->rendezvousAddress().substr(0, role->rendezvousAddress().find('-'));
    const std::string address = id + "-" + base58Encode(wrong.data(), wrong.size());
    startRoadClient(address);
    EXPECT_TRUE(client->waitForLog(address + " is no longer a valid Rendalo address, removing...", 30s))
        << client->log();
    EXPECT_TRUE(zvtest::waitUntil([&] { return client->configText().find(address) == std::string::npos; }, 10s))
        << client->configText();
    EXPECT_EQ(role->pathCount(), 0u);
}

} // namespace
} // namespace bridgetest
