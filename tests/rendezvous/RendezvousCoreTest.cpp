// The rendezvous client core against the test rendezvous server and the
// test server peer over loopback (the runner gives this namespace 127.0.0.2
// besides 127.0.0.1): registration, connect by id and PIN in both client-mode
// outcomes, wrong PIN, hellos from another id, keep-alives; and the receive
// step alone on datagrams built with the fixtures' own packet code.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lookup/RendaloRandom.h"
#include "lookup/RendaloRendezvous.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFlood.h"
#include "tests/testserver/RendezvousPeer.h"
#include "tests/testserver/RendezvousServer.h"

using namespace zvts;

namespace {

using Clock = std::chrono::steady_clock;

// Gives sixteen consecutive byte values, so idOf(0x10) is 0x10, 0x11 up to 0x1F. No two positions
// hold the same value, which makes a shifted or cut-off copy of an id fail a comparison.
rdv::Id idOf(uint8_t first)
{
    rdv::Id id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(first + i);
    return id;
}

// The ids used here start at 0x10, 0x60, 0xA0 and 0xB0. Their ranges do not overlap, so an id
// taken from the wrong side never passes for the right one.
const rdv::Id kClientId = idOf(0x10);
const rdv::Pin kClientPin{{0x01, 0x02, 0x03, 0x04}};
const rdv::Id kPeerId = idOf(0x60);
// The wrong-PIN test changes the last byte alone, 0x94 to 0x95, so a comparison that stopped early
// would accept the wrong PIN.
const rdv::Pin kPeerPin{{0x57, 0x2E, 0x47, 0x94}};

// Copies the leading bytes instead of casting the pointer. The family is not looked at: the caller
// must know that the storage holds an IPv4 address.
sockaddr_in asIpv4(const sockaddr_storage& storage)
{
    sockaddr_in address{};
    std::memcpy(&address, &storage, sizeof address);
    return address;
}

// Takes a copy of the core's raw byte pointers, so that the tests can keep and compare them after
// a callback has returned. N has to be named at the call, since a pointer does not carry its
// length; the caller vouches for N readable bytes.
template <size_t N>
std::array<uint8_t, N> arrayOf(const uint8_t* bytes)
{
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), bytes, N);
    return out;
}

// The log callback has no user pointer: one collector for the file.
std::mutex logMutex;
// Guarded by logMutex and shared by all tests. CoreRun and ReceiveStep clear it when they are
// constructed, so a count covers what was logged since the latest of them was made.
std::vector<std::string> logLines;

// May run on a thread of the core while the test counts lines, hence the lock. The text is copied,
// so the caller's buffer is not needed afterwards.
void collectLog(const char* text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.push_back(text);
}

// Counts lines, not occurrences: a line holding the fragment twice adds one. It takes logMutex
// itself and so must not be called with that mutex held. Calling it from a waitFor condition
// works, as the run's own mutex is a different one.
size_t logCount(const std::string& fragment)
{
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    for (const auto& line : logLines)
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

// A copy of what onConnectionAvailable delivered, kept beyond the callback. The socket is owned by
// the CoreRun that recorded it, whose destructor closes it; a test uses it but does not close it.
struct CorePath
{
    int socket = -1;
    sockaddr_in remote{};
    sockaddr_in local{};
    rdv::Id peerId{};
    std::string peerName;
    rdv::Key ownKey{};
    rdv::Key peerKey{};
    // True when the client is the side that waits for the peer, false when it is the side that
    // connects.
    bool clientMode = false;
};

struct RunOptions
{
    // Left empty, the run registers and sends no connect request.
    std::optional<std::pair<rdv::Id, rdv::Pin>> connectTo;
    // Has an effect only together with connectTo, because without a requested peer there is no id
    // to compare with.
    bool checkPeerId = true;
    // The tests about keep-alives and silence set this to 1, so that several periods fit into a
    // short test.
    uint8_t keepAliveSeconds = 10;
    uint8_t registrationValue[4] = {1, 2, 3, 4};
};

// One run of the core as the lookup service drives it: one exchange, then
// the run ends; the connect request goes out when registered.
class CoreRun
{
public:
    // Everything the core's thread reads, that is callbacks, identity, queue and server address,
    // is set before the thread starts on the last line. The context keeps a pointer to this
    // object, so a run has to stay where it was constructed.
    CoreRun(const RendezvousServer& server, RunOptions options) : options_(std::move(options))
    {
        {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.clear();
        }
        // Paired with the release at the very end of the destructor, so the random source is held
        // for as long as the context and its thread exist.
        rendaloRandom_acquire();
        c_ = new RendaloRendezvousContext();
        c_->keepAliveSeconds = options_.keepAliveSeconds;
        c_->user = this;
        c_->onLog = collectLog;
        // These callbacks are plain function pointers and cannot capture anything. The run comes
        // back through the user pointer, and the bytes are copied before the callback returns.
        c_->onWrongPin = [](const uint8_t id[16], const uint8_t pin[4], void* user) {
            auto* run = static_cast<CoreRun*>(user);
            run->record([&] { run->wrongPins_.push_back({arrayOf<16>(id), arrayOf<4>(pin)}); });
        };
        c_->onRegistered = [](void* user) {
            auto* run = static_cast<CoreRun*>(user);
            // The request is queued before registered_ is raised. A test that sees registered_ ==
            // 1 therefore knows that the connect request is already in the queue.
            if (run->options_.connectTo)
            {
                RendaloPacket connect = rendaloPacket_make(RendaloPacketType::ConnectRequest);
                // The request carries the token the context holds once registered; the connect
                // test compares it with the token the server has on record for this client.
                connect.token = run->c_->token;
                std::memcpy(connect.id, run->options_.connectTo->first.data(), 16);
                std::memcpy(connect.pin, run->options_.connectTo->second.data(), 4);
                rendaloRendezvous_enqueue(run->c_->queue,
                                          rendaloRendezvous_newItem(connect, run->c_->serverAddress, run->c_->ownKey));
            }
            run->record([&] { ++run->registered_; });
        };
        c_->onRendezvousEnded = [](void* user) {
            auto* run = static_cast<CoreRun*>(user);
            // The flag is set before the end marker is queued, so a thread that takes the marker
            // finds stop already true. ended_ is raised last, when the run has been told to
            // finish.
            run->c_->stop.store(true);
            rendaloRendezvous_enqueue(run->c_->queue, nullptr);
            run->record([&] { ++run->ended_; });
        };
        c_->onConnectionAvailable = [](int socket, const sockaddr_storage* remote, const sockaddr_storage* local,
                                       const uint8_t peerId[16], const uint8_t peerName[37], const uint8_t ownKey[32],
                                       const uint8_t peerKey[32], bool clientMode, void* user) {
            // The copy is put together without the lock; only the push into paths_ is done under
            // it, so a waiting test never sees a half-filled path.
            CorePath path;
            path.socket = socket;
            path.remote = asIpv4(*remote);
            path.local = asIpv4(*local);
            path.peerId = arrayOf<16>(peerId);
            // The name field is 37 bytes and is not assumed to end in a zero byte: strnlen stops
            // at the first zero or after 37. A field holding "client" and zeros gives a string of
            // six characters.
            path.peerName = std::string(reinterpret_cast<const char*>(peerName),
                                        strnlen(reinterpret_cast<const char*>(peerName), 37));
            path.ownKey = arrayOf<32>(ownKey);
            path.peerKey = arrayOf<32>(peerKey);
            path.clientMode = clientMode;
            auto* run = static_cast<CoreRun*>(user);
            run->record([&] { run->paths_.push_back(path); });
        };
        c_->getRoleName = [] { return "client"; };
        // Called for a refusal as well as for an acceptance: accepted arrives as 0 or 1 in the
        // tests below, and it is recorded without being judged here.
        c_->onNegotiated = [](void* user, uint8_t* value, uint8_t accepted) {
            auto* run = static_cast<CoreRun*>(user);
            run->record([&] { run->negotiated_.push_back({arrayOf<4>(value), accepted}); });
        };
        std::memcpy(c_->ownId, kClientId.data(), 16);
        std::memcpy(c_->ownPin, kClientPin.data(), 4);
        std::memcpy(c_->registrationValue, options_.registrationValue, 4);
        c_->queue = rendaloRendezvous_newQueue();
        // The id check is on only when a peer was requested, the same condition under which
        // expectedPeerId is filled below. Otherwise hellos would be compared with an id that
        // nobody asked for.
        c_->checkPeerId = options_.checkPeerId && options_.connectTo.has_value();
        if (options_.connectTo)
            std::memcpy(c_->expectedPeerId, options_.connectTo->first.data(), 16);
        // The context holds host and port as text in fixed arrays; snprintf limits the write to
        // the array and ends it with a zero byte.
        std::snprintf(c_->serverHost, sizeof c_->serverHost, "%s", server.host().c_str());
        std::snprintf(c_->serverPort, sizeof c_->serverPort, "%u", server.port());
        // Must stay last: starting the thread makes all earlier writes to the context visible to
        // it, while later ones would race with it.
        thread_ = std::thread(rendaloRendezvous_clientThreadRoutine, c_);
    }

    ~CoreRun()
    {
        // The order matters. The flag and the end marker let the thread finish, and join waits
        // until it has, because it uses the queue and the context that are freed next. The path
        // sockets are closed after that, when the joined thread no longer adds to paths_. A run
        // whose exchange has already ended goes through the same steps.
        c_->stop.store(true);
        rendaloRendezvous_enqueue(c_->queue, nullptr);
        thread_.join();
        rendaloRendezvous_freeQueue(c_->queue, rendaloRendezvous_freeItem);
        delete c_;
        for (const CorePath& path : paths_)
            ::close(path.socket);
        rendaloRandom_release();
    }

    // Waits until the condition holds; it is checked at every callback and
    // at least every 50 ms (it may look at the log too).
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        // The condition runs with mutex_ held. It may read the run's fields directly, but must not
        // call read(), which would lock the same mutex again. It is tested before the deadline, so
        // a condition that comes true during the last wait still counts as met.
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!condition())
        {
            if (Clock::now() >= deadline)
                return false;
            // The short wait is needed because some conditions depend on values that change
            // without a notification, such as the count behind dropped(). With a time-out of 100
            // ms the condition is looked at about three times.
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    // Read under the run's lock (the callbacks write from the core's threads).
    template <class T>
    T read(const std::function<T()>& get)
    {
        // The result is returned by value, so what the test goes on to compare is a copy that
        // later callbacks cannot change. Not to be used inside a waitFor condition, which already
        // holds this mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        return get();
    }

    // Packets the core dropped for where they came from or whom they claim
    // to be from.
    uint64_t dropped() const { return c_->droppedPackets.load(); }

    // These fields are written through record() under mutex_. Tests reach them inside waitFor or
    // read, where the same mutex is held.
    int registered_ = 0;
    int ended_ = 0;
    std::vector<std::pair<rdv::Id, rdv::Pin>> wrongPins_;
    std::vector<std::pair<std::array<uint8_t, 4>, uint8_t>> negotiated_;
    std::vector<CorePath> paths_;

private:
    void record(const std::function<void()>& change)
    {
        {
            // The change is made under the lock that waitFor holds while it tests its condition,
            // so an update cannot slip in between a failed test and the wait that follows it.
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        // Notified after the lock is given up, so that the woken test thread can take it at once.
        changed_.notify_all();
    }

    RunOptions options_;
    RendaloRendezvousContext* c_ = nullptr;
    // Started in the constructor's body, when the mutex and condition variable declared below
    // already exist, and joined in the destructor's body, while they still do.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Collects the sockets of the peer's paths and closes them at the end.
struct PeerSockets
{
    // Reads the list without the lock, so the peer that fills it must be gone by then. The tests
    // declare PeerSockets before the RendezvousPeer, which destroys the peer first.
    ~PeerSockets()
    {
        for (int socket : sockets)
            ::close(socket);
    }
    std::function<void(const RendezvousPath&)> collector()
    {
        // The returned function keeps a pointer to this object, which therefore has to outlive the
        // peer it is given to and must not be moved.
        return [this](const RendezvousPath& path) {
            std::lock_guard<std::mutex> lock(mutex);
            sockets.push_back(path.socket);
        };
    }
    std::mutex mutex;
    std::vector<int> sockets;
};

// Fills in what the tests share and leaves the other options at their defaults; a test changes
// single fields, such as helloId, on the returned value. The sockets object is kept by reference
// through its collector.
RendezvousPeerOptions peerOptions(const RendezvousServer& server, RendezvousPeerOptions::Style style,
                                  PeerSockets& sockets)
{
    RendezvousPeerOptions options;
    options.serverPort = server.port();
    options.id = kPeerId;
    options.pin = kPeerPin;
    options.style = style;
    options.onPath = sockets.collector();
    return options;
}

// True when a datagram sent on one socket arrives on the other. Packets of
// the exchange that were still under way (a second hello, a late
// acknowledgement) may come first and are passed over.
bool pathCarries(int from, const sockaddr_in& to, int receiver)
{
    // The probe is 14 bytes long with its closing zero byte. Its length differs from that of a
    // rendezvous packet, and that difference is how the loop below tells the two apart.
    const char probe[] = "over the path";
    if (::sendto(from, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof probe))
        return false;
    for (;;)
    {
        // Every round waits up to ten seconds anew. A time-out (0) and an error (-1) both end the
        // check with false.
        pollfd entry{receiver, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1)
            return false;
        char got[rdv::kPacketSize] = {};
        const ssize_t n = ::recv(receiver, got, sizeof got, 0);
        // The buffer is exactly one packet long, so a full read means a packet of the exchange,
        // and the next datagram is tried. Anything shorter has to be the probe itself, byte for
        // byte.
        if (n == static_cast<ssize_t>(rdv::kPacketSize))
            continue;
        return n == static_cast<ssize_t>(sizeof probe) && std::memcmp(got, probe, sizeof probe) == 0;
    }
}

} // namespace

TEST(RendezvousCore, RegistersFromALocalAddressOtherThan127001WithItsIdPinAndValue)
{
    RendezvousServer server;
    ASSERT_TRUE(server.ok());
    CoreRun run(server, {});
    // Registration and negotiated value arrive through two separate callbacks. Waiting for both
    // keeps the test free of any assumption about which comes first.
    ASSERT_TRUE(run.waitFor([&] { return run.registered_ == 1 && !run.negotiated_.empty(); }));

    const auto registration = server.registrationOf(kClientId);
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->pin, kClientPin);
    EXPECT_EQ(registration->roleFlag, 0);
    EXPECT_EQ(registration->registrationValue, (std::array<uint8_t, 4>{{1, 2, 3, 4}}));
    EXPECT_EQ(rdv::addressText(registration->observed).rfind("127.0.0.2:", 0), 0u)
        << rdv::addressText(registration->observed);
    // The Register names the socket it came from.
    EXPECT_TRUE(rdv::sameAddress(registration->local, registration->observed));

    // The server's value and acceptance come back to the owner.
    const auto negotiated = run.read<std::pair<std::array<uint8_t, 4>, uint8_t>>([&] { return run.negotiated_[0]; });
    EXPECT_EQ(negotiated.first, (std::array<uint8_t, 4>{{0x52, 0x56, 0x00, 0x01}}));
    EXPECT_EQ(negotiated.second, 1);
    // Being registered must not end the exchange: with nothing requested, it stays open.
    EXPECT_EQ(run.read<int>([&] { return run.ended_; }), 0);
}

TEST(RendezvousCore, RefusedRegistrationIsReportedAndStartsNoExchange)
{
    RendezvousServerOptions options;
    // The server completes the negotiation but answers with 0, so the client hears a clear refusal
    // instead of silence.
    options.accepted = 0;
    RendezvousServer server(options);
    CoreRun run(server, {});
    // Waits for the report, not for registered_, which has to stay at 0 here.
    ASSERT_TRUE(run.waitFor([&] { return !run.negotiated_.empty(); }));
    EXPECT_EQ(run.read<uint8_t>([&] { return run.negotiated_[0].second; }), 0);
    // The one local address was refused; the run waits before it tries again.
    EXPECT_EQ(run.read<int>([&] { return run.registered_; }), 0);
    // A second attempt made without a pause would show up here as a second offer.
    EXPECT_EQ(server.keyOffers(), 1u);
}

TEST(RendezvousCore, ConnectsByIdAndPinInEitherClientMode)
{
    using Style = RendezvousPeerOptions::Style;
    // Each row fixes which packets the peer sends of its own accord, and with that which side ends
    // up waiting. Where both sides answer, the outcome depends on timing, so those rows leave the
    // fields empty and just the agreement between the sides is checked.
    struct Row
    {
        const char* what;
        Style style;
        std::optional<bool> clientMode; // none: the two sides only have to disagree
        const char* peerSeesName;       // none: depends on how the packets crossed
        bool repeatAnswer = false;
    } rows[] = {
        {"the peer acknowledges the client's answer: the client waits", Style::HelloOnly, true,
         "zvtest rendezvous server"},
        {"the client acknowledges the peer's answer: the client connects", Style::AnswerOnly, false, "client"},
        {"both answer", Style::Both, std::nullopt, nullptr},
        // The answer again after the client's acknowledgement of it: the
        // client still connects, and the peer waits for it.
        {"the peer's answer comes twice", Style::AnswerOnly, false, "client", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        RendezvousServer server;
        // Declared before the peer so that it is destroyed after it: the peer's onPath callback
        // writes into this object.
        PeerSockets peerSockets;
        RendezvousPeerOptions peerSide = peerOptions(server, row.style, peerSockets);
        peerSide.repeatAnswerOnAck = row.repeatAnswer;
        RendezvousPeer peer(peerSide);
        // The client sends its connect request as soon as it is registered, so the server has to
        // know the peer before the client starts.
        ASSERT_TRUE(peer.waitRegistered());
        RunOptions options;
        options.connectTo = {{kPeerId, kPeerPin}};
        CoreRun run(server, options);
        // Both are awaited, since the path and the end of the exchange are reported by separate
        // callbacks.
        ASSERT_TRUE(run.waitFor([&] { return !run.paths_.empty() && run.ended_ == 1; }));
        ASSERT_TRUE(peer.waitForPaths(1));
        const CorePath path = run.read<CorePath>([&] { return run.paths_[0]; });
        const RendezvousPath peerPath = peer.paths()[0];
        const auto client = server.registrationOf(kClientId);
        // The peer registers anew once it has handed its path over: its
        // first registration is the one of this path.
        std::optional<RendezvousRegistration> served;
        // Keeps the first registration with the peer's id and ignores later ones, whose key would
        // not be the one this path was set up with.
        for (const auto& registration : server.registrations())
            if (registration.id == kPeerId && !served)
                served = registration;
        ASSERT_TRUE(client && served);

        if (row.clientMode)
        {
            EXPECT_EQ(path.clientMode, *row.clientMode);
        }
        // The two flags have the same meaning on either side, so equal values would mean that both
        // wait or both connect. With HelloOnly the client has true and the peer must have false.
        EXPECT_NE(path.clientMode, peerPath.waits); // exactly one side waits
        EXPECT_EQ(path.peerId, kPeerId);
        // An answer carries back the name of the hello it answers: the side
        // that took the peer's data from an answer (the side that connects)
        // sees its own name there.
        EXPECT_EQ(path.peerName, path.clientMode ? "zvtest rendezvous server" : "client");
        if (row.peerSeesName)
        {
            EXPECT_EQ(peerPath.clientName, row.peerSeesName);
        }
        EXPECT_TRUE(rdv::sameAddress(path.remote, peerPath.local)) << rdv::addressText(path.remote);
        // Nothing translates addresses on loopback, so the address the server saw is the one the
        // socket is bound to.
        EXPECT_TRUE(rdv::sameAddress(path.local, client->observed)) << rdv::addressText(path.local);
        // The keys each side agreed on with the rendezvous server.
        EXPECT_EQ(path.ownKey, client->key);
        EXPECT_EQ(path.peerKey, served->key);
        EXPECT_EQ(peerPath.ownKey, served->key);
        EXPECT_EQ(peerPath.clientId, kClientId);
        EXPECT_EQ(peerPath.clientKey, client->key);
        EXPECT_TRUE(rdv::sameAddress(peerPath.remote, client->observed));

        // One request and no repeat: the queued connect packet went out once and was answered with
        // the peer's data.
        const auto requests = server.connectRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].outcome, RendezvousConnectRequest::Outcome::PeerInfoSent);
        EXPECT_EQ(requests[0].token, client->token);

        // The handed-over sockets reach each other.
        std::lock_guard<std::mutex> lock(peerSockets.mutex);
        // Exactly one socket, so index 0 below is certain to belong to the path that was compared
        // above.
        ASSERT_EQ(peerSockets.sockets.size(), 1u);
        // Both directions are tried, because one side could have stored a wrong remote address
        // while the other can still reach it.
        EXPECT_TRUE(pathCarries(path.socket, path.remote, peerSockets.sockets[0]));
        EXPECT_TRUE(pathCarries(peerSockets.sockets[0], peerPath.remote, path.socket));
    }
}

TEST(RendezvousCore, WrongPinIsReportedWithTheRequestedIdAndPin)
{
    RendezvousServer server;
    PeerSockets peerSockets;
    RendezvousPeer peer(peerOptions(server, RendezvousPeerOptions::Style::Both, peerSockets));
    ASSERT_TRUE(peer.waitRegistered());
    // Differs from the peer's PIN in the last byte alone, 0x95 in place of 0x94. The id is right,
    // so the refusal can only be about the PIN.
    const rdv::Pin wrong{{0x57, 0x2E, 0x47, 0x95}};
    RunOptions options;
    options.connectTo = {{kPeerId, wrong}};
    CoreRun run(server, options);
    ASSERT_TRUE(run.waitFor([&] { return !run.wrongPins_.empty(); }));
    const auto refusal = run.read<std::pair<rdv::Id, rdv::Pin>>([&] { return run.wrongPins_[0]; });
    // The callback has to name the id and PIN that were asked for, not the client's own, so that
    // its owner can tell which request failed.
    EXPECT_EQ(refusal.first, kPeerId);
    EXPECT_EQ(refusal.second, wrong);
    const auto requests = server.connectRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].outcome, RendezvousConnectRequest::Outcome::WrongPin);
    EXPECT_TRUE(run.read<bool>([&] { return run.paths_.empty(); }));
}

TEST(RendezvousCore, HellosAndAnswersFromAnotherIdAreDropped)
{
    // A peer that registered as the requested id but speaks as another: all
    // it sends (two hellos and one answer) is dropped; no path opens.
    {
        RendezvousServer server;
        PeerSockets peerSockets;
        RendezvousPeerOptions forger = peerOptions(server, RendezvousPeerOptions::Style::Both, peerSockets);
        // The server knows this peer under the requested id and passes its data on, but its hellos
        // carry another id. The check has to look at the id inside the packet, not at who the
        // server announced.
        forger.helloId = idOf(0xA0);
        RendezvousPeer peer(forger);
        ASSERT_TRUE(peer.waitRegistered());
        RunOptions options;
        options.connectTo = {{kPeerId, kPeerPin}};
        CoreRun run(server, options);
        // Three is the number of packets this peer sends to the client, so by then each of them
        // has been turned away and a path would have had its chance to open.
        ASSERT_TRUE(run.waitFor([&] { return run.dropped() >= 3; }));
        // Told at most once a second.
        EXPECT_GE(logCount("it is not the requested peer"), 1u);
        EXPECT_TRUE(run.read<bool>([&] { return run.paths_.empty(); }));
    }

    // A third party's hello, enciphered for the client, arrives before the
    // real peer's: it is dropped and the real peer's path opens.
    const rdv::Id forgedId = idOf(0xB0);
    RendezvousServerOptions serverOptions;
    // The callback needs the server, but the server is built from the options that hold the
    // callback. The pointer closes that circle: it is set right after construction, before a
    // client exists that could ask for a peer. It is atomic because the server may read it on a
    // thread of its own.
    std::atomic<RendezvousServer*> serverOf{nullptr};
    serverOptions.beforePeerInfo = [&](const RendezvousRegistration& asker, const RendezvousRegistration&) {
        rdv::Packet hello = rdv::packet(rdv::PeerHello);
        rdv::put(hello, rdv::kId, forgedId);
        rdv::put(hello, rdv::kHelloKey, rdv::Key{});
        rdv::putName(hello, rdv::kHelloName, "forger");
        // Enciphered with the asker's own key and sent to its observed address, so the hello
        // deciphers properly and has to be refused for its id.
        serverOf.load()->sendEnciphered(hello, asker.key, asker.observed);
    };
    RendezvousServer server(serverOptions);
    serverOf = &server;
    PeerSockets peerSockets;
    RendezvousPeer peer(peerOptions(server, RendezvousPeerOptions::Style::HelloOnly, peerSockets));
    ASSERT_TRUE(peer.waitRegistered());
    RunOptions options;
    options.connectTo = {{kPeerId, kPeerPin}};
    CoreRun run(server, options);
    ASSERT_TRUE(run.waitFor([&] { return !run.paths_.empty(); }));
    EXPECT_EQ(logCount("Rendalo hello from peer"), 1u);
    const CorePath path = run.read<CorePath>([&] { return run.paths_[0]; });
    EXPECT_EQ(path.peerId, kPeerId);
    // The path leads to the peer's socket and not to the one that the forged hello came from.
    EXPECT_TRUE(rdv::sameAddress(path.remote, peer.paths()[0].local));
}

TEST(RendezvousCore, KeepAlivesHoldTheExchangeAndASilentServerEndsIt)
{
    // Answered keep-alives every second keep the exchange going.
    {
        RendezvousServer server;
        RunOptions options;
        options.keepAliveSeconds = 1;
        CoreRun run(server, options);
        // Three keep-alives at a period of one second take longer than the 1.5 seconds of silence
        // that would end the exchange, so reaching the third shows that the answers were counted.
        ASSERT_TRUE(server.waitUntil([](const RendezvousServer& s) { return s.keepAlives() >= 3; }));
        EXPECT_EQ(run.read<int>([&] { return run.ended_; }), 0);
    }
    // Unanswered, the exchange ends at the check that finds 1.5 periods of
    // silence, and the socket is closed.
    RendezvousServerOptions silent;
    silent.answerKeepAlives = false;
    RendezvousServer server(silent);
    RunOptions options;
    // With a period of one second the limit is 1.5 seconds of silence, well within the default 20
    // seconds of waitFor.
    options.keepAliveSeconds = 1;
    CoreRun run(server, options);
    ASSERT_TRUE(run.waitFor([&] { return run.ended_ == 1; }));
    // The client did ask before it gave up, so the end came from missing answers and not from
    // missing questions.
    EXPECT_GE(server.keepAlives(), 1u);
    EXPECT_TRUE(run.read<bool>([&] { return run.paths_.empty(); }));
}

// ---- the receive step alone ----

namespace {

// A context in the middle of an exchange, with its own key, fed datagrams
// built and enciphered by the fixtures' packet code.
struct ReceiveStep
{
    // No thread and no socket are involved: the test thread hands datagrams to the core's receive
    // function and then looks at the context and its queue. The fields set here stand for what
    // registration would have left behind. ownKey already has its value, as members are
    // initialized before this body runs.
    ReceiveStep()
    {
        c.queue = rendaloRendezvous_newQueue();
        c.onLog = collectLog;
        c.user = this;
        c.onWrongPin = [](const uint8_t id[16], const uint8_t pin[4], void* user) {
            static_cast<ReceiveStep*>(user)->wrongPin = {arrayOf<16>(id), arrayOf<4>(pin)};
        };
        c.getRoleName = [] { return "client"; };
        // A recognisable value: the tests look for it in outgoing packets, while the packets they
        // feed in carry a different token.
        c.token = 0xCAFEF00D;
        const sockaddr_in server = kServer;
        std::memcpy(&c.serverAddress, &server, sizeof server);
        std::memcpy(c.ownId, kClientId.data(), 16);
        std::memcpy(c.ownKey, ownKey.data(), 32);
        c.checkPeerId = true;
        std::memcpy(c.expectedPeerId, kPeerId.data(), 16);
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.clear();
    }
    ~ReceiveStep() { rendaloRendezvous_freeQueue(c.queue, rendaloRendezvous_freeItem); }

    // Where the context registered: the rendezvous server.
    static inline const sockaddr_in kServer = rdv::ipv4("10.9.8.7", 4000);

    void feed(const rdv::Packet& plain, const sockaddr_in& from = kServer)
    {
        // The context deciphers incoming packets with its own key, so a packet built for it has to
        // be enciphered with the same one.
        const rdv::Packet enciphered = rdv::encipher(ownKey, rdv::Iv{}, plain);
        sockaddr_storage source{};
        std::memcpy(&source, &from, sizeof from);
        // Handled within this call, so a test can check queue, flags and counters as soon as feed
        // returns.
        rendaloRendezvous_handleDatagram(&c, enciphered.data(), enciphered.size(), source);
    }

    // The queued items in order: null for an end marker.
    std::vector<RendaloRendezvousItem*> queued()
    {
        // The items are looked at, not taken out: they still belong to the queue and live as long
        // as this object. A later call gives the same items again, followed by the new ones.
        std::vector<RendaloRendezvousItem*> items;
        std::lock_guard<std::mutex> lock(c.queue->mutex);
        for (auto* node = c.queue->head; node != nullptr; node = node->next)
            items.push_back(static_cast<RendaloRendezvousItem*>(node->item));
        return items;
    }

    static rdv::Packet plainOf(const RendaloRendezvousItem* item)
    {
        // A queued item holds its packet in plain form next to the key meant for it, so the
        // content can be compared without deciphering.
        rdv::Packet p;
        std::memcpy(p.data(), item->packet, p.size());
        return p;
    }

    RendaloRendezvousContext c;
    // Has to match the key copied into the context. Its fill value 0x33 differs from 0x44, 0x77
    // and 0x99 used for other keys below, so a mix-up of keys shows in a comparison.
    rdv::Key ownKey = [] {
        rdv::Key k{};
        k.fill(0x33);
        return k;
    }();
    // Empty until the callback has been called; that alone tells a test whether a refusal was
    // taken.
    std::optional<std::pair<rdv::Id, rdv::Pin>> wrongPin;
};

// A key of one repeated byte. In these tests 0x44 is the key in the peer information, 0x77 the one
// a peer's hello or answer carries, and 0x99 one that the context does not know.
rdv::Key keyOf(uint8_t value)
{
    rdv::Key k{};
    k.fill(value);
    return k;
}

rdv::Packet helloFrom(const rdv::Id& id, rdv::PacketType type = rdv::PeerHello)
{
    rdv::Packet p = rdv::packet(type);
    // Not the token of the context, so a test can tell that replies carry the context's own token
    // and not the one just received.
    rdv::putToken(p, 0x01020304);
    rdv::put(p, rdv::kId, id);
    if (type == rdv::PeerHello)
    {
        // Hello and answer hold key and name at different places, hence the separate constants. A
        // hello carries the sender's name; an answer repeats the name from the hello it answers,
        // which is why the other branch writes "client".
        rdv::put(p, rdv::kHelloKey, keyOf(0x77));
        rdv::putName(p, rdv::kHelloName, "server one");
    }
    else
    {
        rdv::putName(p, rdv::kAnswerName, "client");
        rdv::put(p, rdv::kAnswerKey, keyOf(0x77));
    }
    return p;
}

} // namespace

TEST(RendezvousReceive, PeerInfoQueuesAHelloToEachUsableCandidate)
{
    struct Row
    {
        const char* what;
        sockaddr_in a, b;
        std::vector<std::string> destinations;
    } rows[] = {
        {"both", rdv::ipv4("198.51.100.7", 40000), rdv::ipv4("192.168.1.20", 50001),
         {"198.51.100.7:40000", "192.168.1.20:50001"}},
        {"A without a port", rdv::ipv4("198.51.100.7", 0), rdv::ipv4("192.168.1.20", 50001), {"192.168.1.20:50001"}},
        {"neither", rdv::ipv4("0.0.0.0", 40000), rdv::ipv4("192.168.1.20", 0), {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ReceiveStep step;
        rdv::Packet info = rdv::packet(rdv::PeerInfo);
        rdv::put(info, rdv::kPeerInfoKey, keyOf(0x44));
        rdv::putAddress(info, rdv::kCandidateA, row.a);
        rdv::putAddress(info, rdv::kCandidateB, row.b);
        step.feed(info);
        const auto items = step.queued();
        ASSERT_EQ(items.size(), row.destinations.size());
        for (size_t i = 0; i < items.size(); ++i)
        {
            // The order counts too: candidate A comes before candidate B.
            EXPECT_EQ(rdv::addressText(asIpv4(items[i]->destination)), row.destinations[i]);
            EXPECT_EQ(arrayOf<32>(items[i]->key), keyOf(0x44)); // for the peer
            const rdv::Packet hello = ReceiveStep::plainOf(items[i]);
            EXPECT_EQ(hello[0], rdv::PeerHello);
            EXPECT_EQ(rdv::token(hello), 0xCAFEF00Du);
            EXPECT_EQ(rdv::get<16>(hello, rdv::kId), kClientId);
            // The hello hands over the client's own key, which the peer needs to encipher its
            // reply. The hello itself goes out under the key from the peer information.
            EXPECT_EQ(rdv::get<32>(hello, rdv::kHelloKey), step.ownKey);
            EXPECT_EQ(rdv::getName(hello, rdv::kHelloName), "client");
        }
        // One usable candidate is enough to stay quiet; the line is written only when no hello
        // could be queued at all.
        EXPECT_EQ(logCount("without a usable address"), row.destinations.empty() ? 1u : 0u);
    }
}

TEST(RendezvousReceive, HelloOfTheRequestedPeerIsAnsweredOnce)
{
    ReceiveStep step;
    const sockaddr_in peer = rdv::ipv4("203.0.113.5", 6000);
    step.feed(helloFrom(idOf(0xA0)), peer); // another id
    EXPECT_TRUE(step.queued().empty());
    // A refused hello must leave no trace. Were the flag set here, the real peer's hello below
    // would be taken for a repeat and get no answer.
    EXPECT_FALSE(step.c.helloReceived);
    EXPECT_EQ(logCount("dropped"), 1u);

    step.feed(helloFrom(kPeerId), peer);
    step.feed(helloFrom(kPeerId), peer); // the copy sent to the other candidate
    const auto items = step.queued();
    // The second hello finds helloReceived set and queues nothing. One answer is enough, because
    // both copies come from the same peer.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(rdv::addressText(asIpv4(items[0]->destination)), "203.0.113.5:6000");
    // The answer is enciphered with the key that the hello itself brought.
    EXPECT_EQ(arrayOf<32>(items[0]->key), keyOf(0x77));
    const rdv::Packet answer = ReceiveStep::plainOf(items[0]);
    EXPECT_EQ(answer[0], rdv::PeerHelloAnswer);
    EXPECT_EQ(rdv::token(answer), 0xCAFEF00Du);
    EXPECT_EQ(rdv::get<16>(answer, rdv::kId), kClientId);
    EXPECT_EQ(rdv::getName(answer, rdv::kAnswerName), "server one"); // the hello's name field, unchanged
    EXPECT_EQ(rdv::get<32>(answer, rdv::kAnswerKey), step.ownKey);
    EXPECT_TRUE(step.c.helloReceived);
    EXPECT_EQ(arrayOf<16>(step.c.peerId), kPeerId);
    EXPECT_EQ(rdv::addressText(asIpv4(step.c.remoteAddress)), "203.0.113.5:6000");
    // A queued answer does not settle the exchange: this side still needs the peer's
    // acknowledgement or its answer.
    EXPECT_FALSE(step.c.finalReceived.load());
}

TEST(RendezvousReceive, AnswersAndAcknowledgementsDecideWhoWaits)
{
    const sockaddr_in peer = rdv::ipv4("203.0.113.5", 6000);
    // An answer before this side answered anything: take it, acknowledge,
    // connect.
    {
        ReceiveStep step;
        step.feed(helloFrom(kPeerId, rdv::PeerHelloAnswer), peer);
        EXPECT_TRUE(step.c.finalReceived.load());
        // The side that acknowledges is the one that connects, so the peer knows from the
        // acknowledgement that it is to wait.
        EXPECT_FALSE(step.c.clientMode);
        EXPECT_EQ(arrayOf<32>(step.c.peerKey), keyOf(0x77));
        const auto items = step.queued();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(ReceiveStep::plainOf(items[0])[0], rdv::PeerAck);
        EXPECT_EQ(rdv::token(ReceiveStep::plainOf(items[0])), 0xCAFEF00Du);
    }
    // Both answered: the side with role 0 waits; the exchange ends once
    // this side's answer is out, also when it was still queued as the
    // peer's answer came in.
    for (bool sent : {true, false})
        for (uint8_t role : {0, 1})
        {
            SCOPED_TRACE(sent ? "answer sent" : "answer queued");
            ReceiveStep step;
            step.c.roleFlag = role;
            step.feed(helloFrom(kPeerId), peer);
            // Stands in for the sending step, which does not run here. With false, the answer
            // counts as still queued when the peer's answer arrives.
            step.c.finalSent.store(sent);
            step.feed(helloFrom(kPeerId, rdv::PeerHelloAnswer), peer);
            EXPECT_TRUE(step.c.finalReceived.load());
            // Both sides hold all the data, so the role has to break the tie: role 0 gives
            // clientMode true, role 1 gives false, and two sides with different roles come to
            // opposite results.
            EXPECT_EQ(step.c.clientMode, role == 0);
            const auto items = step.queued();
            // The answer stays in front and the end marker comes behind it, so an answer that is
            // still queued goes out before the sending ends.
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(ReceiveStep::plainOf(items[0])[0], rdv::PeerHelloAnswer);
            EXPECT_EQ(items[1], nullptr);
        }
    // An acknowledgement counts only from the peer whose hello was answered.
    {
        ReceiveStep step;
        rdv::Packet ack = rdv::packet(rdv::PeerAck);
        step.feed(ack, peer); // nothing answered yet
        EXPECT_FALSE(step.c.finalReceived.load());
        step.feed(helloFrom(kPeerId), peer);
        step.feed(ack, rdv::ipv4("203.0.113.6", 6000)); // someone else
        EXPECT_FALSE(step.c.finalReceived.load());
        EXPECT_EQ(step.c.droppedPackets.load(), 2u);
        EXPECT_EQ(logCount("acknowledgement from an unexpected address"), 1u); // one line a second
        step.feed(ack, peer);
        EXPECT_TRUE(step.c.finalReceived.load());
        // An acknowledgement means that the peer took its data from this side's answer and will
        // connect, so this side waits.
        EXPECT_TRUE(step.c.clientMode);
    }
}

TEST(RendezvousReceive, WrongPinKeepAliveAnswerAndUnusableDatagrams)
{
    ReceiveStep step;
    rdv::Packet refusal = rdv::packet(rdv::WrongPin);
    rdv::put(refusal, rdv::kId, kPeerId);
    rdv::put(refusal, rdv::kPin, kPeerPin);
    step.feed(refusal);
    ASSERT_TRUE(step.wrongPin.has_value());
    EXPECT_EQ(step.wrongPin->first, kPeerId);
    EXPECT_EQ(step.wrongPin->second, kPeerPin);

    // Set to zero first, so that any time written by the receive step can be told from the
    // starting value.
    step.c.lastAnswerTime.store(0);
    step.feed(rdv::packet(rdv::KeepAliveAnswer));
    EXPECT_GT(step.c.lastAnswerTime.load(), 0);

    // Short, or enciphered with another key (another type after
    // deciphering), or of no type: ignored.
    const rdv::Packet hello = rdv::encipher(keyOf(0x99), rdv::Iv{}, helloFrom(kPeerId));
    sockaddr_storage source{};
    rendaloRendezvous_handleDatagram(&step.c, hello.data(), 89, source);
    rendaloRendezvous_handleDatagram(&step.c, hello.data(), hello.size(), source);
    // Deciphers correctly, which leaves the type as the reason for ignoring it.
    step.feed(rdv::packet(static_cast<rdv::PacketType>(0)));
    EXPECT_TRUE(step.queued().empty());
    EXPECT_FALSE(step.c.helloReceived);
}

TEST(RendezvousReceive, ServerPacketsCountOnlyFromTheRendezvousServer)
{
    const sockaddr_in server = ReceiveStep::kServer;
    const sockaddr_in elsewhere = rdv::ipv4("198.51.100.9", 4000);
    // The host is right and the port is off by one, so a check of the address without the port
    // would let this packet through.
    const sockaddr_in otherPort = rdv::ipv4("10.9.8.7", 4001);
    struct Row
    {
        const char* what;
        rdv::PacketType type;
        sockaddr_in from;
        bool taken;
    } rows[] = {
        {"peer information from the server", rdv::PeerInfo, server, true},
        {"peer information from elsewhere", rdv::PeerInfo, elsewhere, false},
        {"peer information from another port of the server's host", rdv::PeerInfo, otherPort, false},
        {"keep-alive answer from the server", rdv::KeepAliveAnswer, server, true},
        {"keep-alive answer from elsewhere", rdv::KeepAliveAnswer, elsewhere, false},
        {"wrong PIN from the server", rdv::WrongPin, server, true},
        {"wrong PIN from elsewhere", rdv::WrongPin, elsewhere, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ReceiveStep step;
        rdv::Packet p = rdv::packet(row.type);
        if (row.type == rdv::PeerInfo)
        {
            rdv::put(p, rdv::kPeerInfoKey, keyOf(0x44));
            // Both candidates have an address and a port, so they count as usable and two hellos
            // are queued. That number is what tells below whether the packet was acted on.
            rdv::putAddress(p, rdv::kCandidateA, rdv::ipv4("233.252.0.1", 5000)); // multicast: nobody chose it
            rdv::putAddress(p, rdv::kCandidateB, rdv::ipv4("240.0.0.1", 5000));
        }
        else if (row.type == rdv::WrongPin)
        {
            rdv::put(p, rdv::kId, kPeerId);
            rdv::put(p, rdv::kPin, kPeerPin);
        }
        step.c.lastAnswerTime.store(0);
        step.feed(p, row.from);

        // Each type leaves a different trace: two queued hellos, a new answer time, or a reported
        // PIN. The matching one is looked at, and it has to appear exactly when the packet came
        // from the server.
        const bool acted = row.type == rdv::PeerInfo          ? step.queued().size() == 2
                           : row.type == rdv::KeepAliveAnswer ? step.c.lastAnswerTime.load() != 0
                                                              : step.wrongPin.has_value();
        EXPECT_EQ(acted, row.taken);
        EXPECT_EQ(step.c.droppedPackets.load(), row.taken ? 0u : 1u);
        EXPECT_EQ(logCount("does not come from the rendezvous server 10.9.8.7:4000"), row.taken ? 0u : 1u);
    }

    // A flood from elsewhere: nothing taken, one log line.
    ReceiveStep step;
    rdv::Packet info = rdv::packet(rdv::PeerInfo);
    rdv::putAddress(info, rdv::kCandidateA, rdv::ipv4("233.252.0.1", 5000));
    // The source ports run from 1000 to 1999, so each packet has a new source address. The limit
    // of one line therefore holds for the kind of packet and not for each sender, while the drop
    // counter still counts all 1000.
    for (int i = 0; i < 1000; ++i)
        step.feed(info, rdv::ipv4("198.51.100.9", static_cast<uint16_t>(1000 + i)));
    EXPECT_TRUE(step.queued().empty());
    EXPECT_EQ(step.c.droppedPackets.load(), 1000u);
    EXPECT_EQ(logCount("dropped"), 1u);
}

TEST(RendezvousReceive, FloodsOfUnusablePacketsGiveALineASecondOfEachKind)
{
    zvtest::LogCapture log;
    ReceiveStep step;
    // Replaces the collector set by the constructor, so these lines go to the captured log and
    // logCount does not see them. The "%s" keeps percent signs in the text from being read as a
    // format.
    step.c.onLog = [](const char* text) { wxLogMessage("%s", text); }; // as the lookup service logs
    const sockaddr_in peer = rdv::ipv4("203.0.113.5", 6000);
    rdv::Packet reachable = rdv::packet(rdv::PeerInfo);
    rdv::putAddress(reachable, rdv::kCandidateA, rdv::ipv4("233.252.0.1", 5000));
    rdv::Packet unreachable = rdv::packet(rdv::PeerInfo);
    // Has a port but no address. It is fed with the default source, the server, and so passes the
    // origin check and reaches the one for usable candidates.
    rdv::putAddress(unreachable, rdv::kCandidateA, rdv::ipv4("0.0.0.0", 5000));
    const rdv::Packet stranger = helloFrom(idOf(0xA0));
    const rdv::Packet ack = rdv::packet(rdv::PeerAck);
    // Fed one at a time: each is handled when feed returns.
    zvtest::floodAndAccount(
        {{"peer information from elsewhere", [&] { step.feed(reachable, rdv::ipv4("198.51.100.9", 4000)); },
          "does not come from the rendezvous server 10.9.8.7:4000"},
         {"a hello from another id", [&] { step.feed(stranger, peer); }, "it is not the requested peer"},
         {"an acknowledgement before any hello", [&] { step.feed(ack, peer); },
          "Rendalo acknowledgement from an unexpected address dropped"},
         {"peer information without a usable address", [&] { step.feed(unreachable); },
          "Rendalo peer information without a usable address ignored"}},
        [] { return true; }, log);

    // The exchange goes on with the requested peer.
    step.feed(helloFrom(kPeerId), peer);
    EXPECT_TRUE(step.c.helloReceived);
    // None of the flood has left anything in the queue, and the refused hellos have not used up
    // the one answer: it goes to the requested peer.
    ASSERT_EQ(step.queued().size(), 1u);
    EXPECT_EQ(ReceiveStep::plainOf(step.queued()[0])[0], rdv::PeerHelloAnswer);
}

TEST(RendezvousReceive, RepeatedAnswerLeavesTheDecision)
{
    // This side took the peer's data from its answer and acknowledged it;
    // the same answer comes again.
    const sockaddr_in peer = rdv::ipv4("203.0.113.5", 6000);
    struct Row
    {
        const char* what;
        bool acknowledgementSent; // before the repeat
    } rows[] = {
        {"repeat while the acknowledgement is queued", false},
        {"repeat after the acknowledgement went out", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ReceiveStep step; // role 0: it would wait, had both sides answered
        step.feed(helloFrom(kPeerId, rdv::PeerHelloAnswer), peer);
        // Stands in for the sending step: it marks the acknowledgement as sent or still queued
        // when the repeat comes in.
        step.c.finalSent.store(row.acknowledgementSent);
        step.feed(helloFrom(kPeerId, rdv::PeerHelloAnswer), peer);
        // Role 0 turns to waiting when both sides have answered. A repeat mistaken for that case
        // would flip this to true, and then both sides would wait.
        EXPECT_FALSE(step.c.clientMode);
        const auto items = step.queued();
        EXPECT_EQ(items.size(), 1u); // one acknowledgement, no end marker
        if (!items.empty() && items[0] != nullptr)
        {
            EXPECT_EQ(ReceiveStep::plainOf(items[0])[0], rdv::PeerAck);
        }
        EXPECT_EQ(step.c.droppedPackets.load(), 0u); // a repeat is no forgery
    }
}

namespace {

// Waits for one datagram on the socket; false after the time-out.
bool receivesDatagram(int socket, std::chrono::milliseconds timeout)
{
    // A time-out of 0 only asks what has already arrived. The datagram is taken off the socket, so
    // a second call looks for the next one. An empty datagram counts as received.
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    char buffer[256];
    return ::recv(socket, buffer, sizeof buffer, 0) >= 0;
}

// Sends the bytes as they are; the caller enciphers them first where the receiver expects it.
void sendDatagram(int from, const rdv::Packet& bytes, const sockaddr_in& to)
{
    ::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A UDP socket on loopback, closed with the holder.
struct LoopbackSocket
{
    LoopbackSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        // Port 0 lets the system choose a free one; getsockname then writes the chosen port back
        // into local, which becomes the address the tests send to.
        sockaddr_in local = rdv::ipv4("127.0.0.1", 0);
        socklen_t length = sizeof local;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            ADD_FAILURE() << "no loopback socket";
        // ADD_FAILURE records the failure but does not leave the constructor, so this line runs in
        // either case.
        address = local;
    }
    ~LoopbackSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Owned by this object: a copy would close the same descriptor a second time, so holders are
    // used where they were declared.
    int fd;
    sockaddr_in address{};
};

// Sets candidate A and leaves B untouched, so that the address under test is the one to watch for
// a hello.
rdv::Packet peerInfoTo(const sockaddr_in& candidate)
{
    rdv::Packet info = rdv::packet(rdv::PeerInfo);
    rdv::put(info, rdv::kPeerInfoKey, keyOf(0x44));
    rdv::putAddress(info, rdv::kCandidateA, candidate);
    return info;
}

} // namespace

// A third party on a second socket knows the client's address and key and
// sends what the rendezvous server would; the real server follows with its
// own packet, which the client takes.
TEST(RendezvousCore, ServerPacketsFromAnotherAddressAreDropped)
{
    // One socket for all rows. Its address is never that of the rendezvous server, so whatever it
    // sends has the right content and the wrong origin.
    LoopbackSocket forger;
    struct Row
    {
        const char* what;
        bool forgeKeyAnswer = false;
        bool answerKeepAlives = true;
        // After the registration (the client's address and key in hand).
        std::function<void(RendezvousServer& server, CoreRun& run, const RendezvousRegistration& client)> play;
    };
    // Differs from the PIN in the forged refusal, which shows whose refusal was reported.
    const rdv::Pin genuinePin{{9, 9, 9, 9}};
    const Row rows[] = {
        {"key answer", true, true,
         [&](RendezvousServer&, CoreRun&, const RendezvousRegistration&) {
             // The client is registered by now, so a Register sent to this socket would already be
             // waiting; there is no need to wait for one.
             EXPECT_FALSE(receivesDatagram(forger.fd, std::chrono::milliseconds(0))); // no Register to it
         }},
        {"peer information", false, true,
         [&](RendezvousServer& server, CoreRun&, const RendezvousRegistration& client) {
             LoopbackSocket chosenByForger, chosenByServer;
             sendDatagram(forger.fd, rdv::encipher(client.key, rdv::Iv{}, peerInfoTo(chosenByForger.address)),
                          client.observed);
             // Sent after the forged packet. If the client had taken both, the hello to the
             // forger's choice would have been queued first and would have left first.
             server.sendEnciphered(peerInfoTo(chosenByServer.address), client.key, client.observed);
             // Hellos leave in the order they were queued.
             ASSERT_TRUE(receivesDatagram(chosenByServer.fd, std::chrono::seconds(20)));
             // No waiting is needed, because the later hello has already arrived on the other
             // socket.
             EXPECT_FALSE(receivesDatagram(chosenByForger.fd, std::chrono::milliseconds(0)));
         }},
        {"wrong PIN", false, true,
         [&](RendezvousServer& server, CoreRun& run, const RendezvousRegistration& client) {
             rdv::Packet refusal = rdv::packet(rdv::WrongPin);
             rdv::put(refusal, rdv::kId, kPeerId);
             rdv::put(refusal, rdv::kPin, kPeerPin);
             sendDatagram(forger.fd, rdv::encipher(client.key, rdv::Iv{}, refusal), client.observed);
             // The same packet with the PIN replaced, so the two refusals differ in that field and
             // in their origin.
             rdv::put(refusal, rdv::kPin, genuinePin);
             server.sendEnciphered(refusal, client.key, client.observed);
             ASSERT_TRUE(run.waitFor([&] { return !run.wrongPins_.empty(); }));
             const auto refusals = run.read<std::vector<std::pair<rdv::Id, rdv::Pin>>>([&] { return run.wrongPins_; });
             // The forged refusal was sent first. Had it been taken, it would be in this list, in
             // front of the real one.
             ASSERT_EQ(refusals.size(), 1u);
             EXPECT_EQ(refusals[0].second, genuinePin);
         }},
        {"keep-alive answers", false, false,
         [&](RendezvousServer&, CoreRun& run, const RendezvousRegistration& client) {
             // Forged answers keep coming; the silent server still ends the
             // exchange.
             const rdv::Packet answer = rdv::encipher(client.key, rdv::Iv{}, rdv::packet(rdv::KeepAliveAnswer));
             const auto deadline = Clock::now() + std::chrono::seconds(20);
             bool ended = false;
             while (!ended && Clock::now() < deadline)
             {
                 sendDatagram(forger.fd, answer, client.observed);
                 // The wait also sets the pace: a forged answer goes out about every 100 ms, far
                 // more often than the 1.5 seconds of silence allowed. If those answers counted,
                 // the exchange would not end before the deadline.
                 ended = run.waitFor([&] { return run.ended_ == 1; }, std::chrono::milliseconds(100));
             }
             EXPECT_TRUE(ended);
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        RendezvousServerOptions options;
        options.answerKeepAlives = row.answerKeepAlives;
        rdv::KeyPair forgerPair;
        if (row.forgeKeyAnswer)
            options.beforeKeyAnswer = [&](const sockaddr_in& offerer) {
                // Goes out before the server's own answer and is not enciphered, as no key has
                // been agreed on yet.
                rdv::Packet answer = rdv::packet(rdv::KeyAnswer);
                rdv::putToken(answer, 0x0BADF00D);
                // A real public value from a real key pair, so the answer could be used to agree
                // on a key. What gives it away is the address it came from.
                rdv::put(answer, rdv::kPublicValue, forgerPair.publicValue());
                sendDatagram(forger.fd, answer, offerer);
            };
        RendezvousServer server(options);
        ASSERT_TRUE(server.ok());
        RunOptions runOptions;
        runOptions.keepAliveSeconds = 1;
        CoreRun run(server, runOptions);
        // For the key answer row this is already the main check: the client passed over the forged
        // answer and completed its registration with the real server.
        ASSERT_TRUE(run.waitFor([&] { return run.registered_ == 1; }));
        const auto client = server.registrationOf(kClientId);
        ASSERT_TRUE(client.has_value());
        // An ASSERT that fails inside play leaves only that function, so the two checks below
        // still run for the row.
        row.play(server, run, *client);
        // At least one, not an exact number, because the keep-alive row sends forged packets until
        // the exchange ends.
        EXPECT_GE(run.dropped(), 1u);
        EXPECT_GE(logCount("does not come from the rendezvous server"), 1u);
    }
}
