#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "lookup/LookupService.h"

class RendaloRendezvousConnectionAvailablePayload;
struct RendaloPeerRequest;
struct RendaloServiceShared;

// Servers reached through the Rendalo rendezvous service, known to users by
// a rendezvous address ("<id>-<PIN>" in Base58) in /Settings/ManualHubs.
// About every 9 seconds the refresh thread starts one rendezvous attempt (a
// detached peer thread running the rendezvous core) for every such address
// whose server is not connected yet; an opened path comes back on the bus
// (RendaloConnectionAvailable) and becomes a found server. The service also
// owns this client's own rendezvous id and PIN and holds the process-wide
// random generator of the rendezvous code.
//
// A failed attempt says why: each cause gets one log line naming the
// address ("Rendalo: <address>: <cause>") the first time it stops the
// address, none while it stays the same, and a success after a failure one
// line too ("Rendalo: <address> reached", "... connected").
//
// Handlers, start, stop and shutdown run on the main thread.
class RendaloLookupService : public LookupService
{
public:
    // The rhythm of the refresh; the defaults are the program's, tests
    // shorten them.
    struct Options
    {
        std::chrono::milliseconds firstDelay{1000};    // before the first cycle
        std::chrono::milliseconds cyclePeriod{9000};   // between two cycles
        std::chrono::milliseconds attemptLength{7000}; // one rendezvous attempt
    };

    // Whether a rendezvous connection to the server of this id exists.
    // Called on the refresh thread.
    using ConnectedCheck = std::function<bool(const std::array<uint8_t, 16>& id)>;

    // Used when /Transport/RendaloHostname is not set.
    static constexpr const char* kDefaultHostname = "rendalo.zorvane.net";

    RendaloLookupService(Application* application, ConnectedCheck isConnected);
    RendaloLookupService(Application* application, ConnectedCheck isConnected, Options options);
    // Stops, then waits (bounded) for the attempts still running.
    ~RendaloLookupService() override;

    void shutdown() override;
    // Loads the own identity and starts the refresh thread (nothing while it
    // runs, or when the service is disabled).
    void start() override;
    // Ends the refresh thread; running attempts end within half a second.
    void stop() override;
    // Nothing, but a disabled service tells why it tries no address.
    void restart() override;
    // Only addresses of the manual list are tried.
    ServerOrigin serverOrigin() const override { return ServerOrigin::Rendezvous; }

    void handleAddRendaloHub(wxThreadEvent& event);
    void handleRemoveRendaloHub(wxThreadEvent& event);
    void handleConnectionAvailable(wxThreadEvent& event);
    // Follows the connections opened through this service, to tell a server
    // that ends the connection before its login answer.
    void handleConnectionStateChanged(wxThreadEvent& event);

    // Reads the own id and PIN from /Transport/RendaloId and
    // /Transport/RendaloPin; a missing or unreadable value (or an all-zero
    // id) is replaced by a new random one, which is stored. False when no
    // random bytes could be had.
    bool loadRendaloId();

    std::array<uint8_t, 16> getOwnRendaloId() const { return ownRendaloId_; }
    std::array<uint8_t, 4> getOwnRendaloPin() const { return ownRendaloPin_; }
    bool isDisabled() const { return disabled_; }
    // Attempts (peer threads) still running, and those ended so far.
    int runningAttempts() const;
    int endedAttempts() const;

    // The name under which a reached server is handed over: the name it
    // sent in its hello, else (also when this side connects, and so only
    // saw its own name come back) the Base58 text of its id.
    static wxString serverIdentifier(const RendaloRendezvousConnectionAvailablePayload& path);

    // Reads the 16 hex digits of the cipher's initialisation vector; false
    // (and `iv` untouched) for any other text.
    static bool parseIv(const wxString& text, uint8_t iv[8]);

private:
    void refreshThreadRoutine();
    static void rendezvousPeerThreadRoutine(RendaloPeerRequest* request);
    bool startAttempt(const wxString& address, const wxString& idText, const std::array<uint8_t, 16>& id,
                      const std::array<uint8_t, 4>& pin);
    // A disabled service names each listed rendezvous address it leaves
    // alone, once.
    void reportDisabled();
    // Hands an opened path (and its socket) to a transport, which becomes a
    // found server named `serverSerial`.
    void openTransport(const RendaloRendezvousConnectionAvailablePayload& payload, const wxString& host, int port,
                       bool secure, const wxString& serverSerial);
    bool waitForAttempts(std::chrono::milliseconds limit);

    // What the service knows of a connection opened through it.
    struct OpenedConnection
    {
        bool started = false;
        bool bound = false;
    };

    const ConnectedCheck isConnected_;
    const Options options_;
    std::array<uint8_t, 16> ownRendaloId_{};
    std::array<uint8_t, 4> ownRendaloPin_{};
    const uint32_t registrationValue_ = 0;
    wxString rendezvousHost_;
    wxString rendezvousPort_;
    uint8_t iv_[8] = {};
    bool disabled_ = false;
    wxString disabledCause_;
    // Main thread: the rendezvous address each server id was last reached
    // through, and the connections of those ids by connection id.
    std::map<std::array<uint8_t, 16>, wxString> reachedAddresses_;
    std::map<uint16_t, OpenedConnection> openedConnections_;
    bool handlersBound_ = false;
    std::thread refreshThread_;
    // Shared with the peer threads, which may outlive a bounded wait.
    std::shared_ptr<RendaloServiceShared> shared_;
};
