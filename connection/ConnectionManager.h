#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection/Connection.h"
#include "connection/DriverSink.h"
#include "connection/ServerFinder.h"
#include "connection/StrangerDevices.h"
#include "connection/StrangerLines.h"
#include "payloads/LogRateLimit.h"
#include "payloads/ServerOrigin.h"

class Application;
class Transport;

// The one owner of every server connection and of the lookup services that
// find servers. It turns each server found into a Connection with a fresh
// connection id, drops servers it is already connected to, and servers
// that strangers offer while it keeps kMaxStrangerConnections of theirs,
// forgets a connection once it has closed, closes the connection of a
// removed manual server, restarts the lookups periodically, and carries out
// the connection side of the program's shutdown.
//
// Servers that connect in to a reverse listener are each a connection of
// their own, up to the strangers' cap, however many come from one address:
// the identifier a listener gives them is their address, the client's own
// name, compared with no serial. When one logs in with the serial of a
// connection already logged in, it is closed and that connection stays.
// Each one closed, as a duplicate or over the cap, is logged: at most one
// line a second for each of the two, the next line counting those left out.
//
// The lines a stranger's connection writes about itself (its end, a frame
// it garbled, a protocol version not handled, ...) are limited across every
// connection of the lookup or listener that found it, a line a second of
// each kind (StrangerLines): strangers that come and go cannot flood the
// log. The lines of the user's servers are each written.
//
// Servers the user chose (the manual list, rendezvous addresses) are always
// taken: their number is bounded by the user's own list, and neither the
// strangers' cap nor what a stranger's server claims to be keeps them out.
//
// Each stranger's connection keeps its devices in an allowance of its own
// (StrangerDevices), which no other server can take, and holds the latest
// reports beyond it (HeldReports), which it shows once the user chooses the
// server. When the user lists a server a multicast DNS answer led to, whose
// reports were dropped past both, and none of its devices is in use, it is
// connected to anew as the user's, and reports all its devices again.
//
// Its handlers run on the main thread. Other threads reach the connections
// only through the locked lookups below.
class ConnectionManager : public wxObject
{
public:
    using Finders = std::vector<std::unique_ptr<ServerFinder>>;
    // Makes the lookup services of a manager (the program's: app/'s
    // makeLookupServices); called once its handlers are bound.
    using FinderFactory = std::function<Finders(ConnectionManager& manager)>;

    // The most connections the client keeps at a time to servers it did not
    // choose (multicast DNS answers and reverse connections together);
    // connections to the user's own servers come on top.
    static constexpr size_t kMaxStrangerConnections = 256;

    // Creates the lookup services and starts the auto-refresh thread.
    // `android`: the platform, for the connections' logins;
    // `threadFactory`: how the connections start their threads.
    ConnectionManager(Application* application, DriverLookup driverLookup, const FinderFactory& makeFinders,
                      bool android = false, Connection::ThreadFactory threadFactory = Connection::ThreadFactory());
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Bus handlers.
    void handleLookupStateChange(wxThreadEvent& event);
    // A manual server left the list: the connection the list opened to it
    // closes (not a stranger's connection to the same address).
    void handleRemoveManualHub(wxThreadEvent& event);
    // A rendezvous address left the list: its server's connection closes.
    void handleRemoveRendaloHub(wxThreadEvent& event);
    void handleConnectionStateChanged(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleAllConnectionsClosed(wxThreadEvent& event);
    void handleIgnoreNewServers(wxThreadEvent& event);
    void handleAcceptNewServers(wxThreadEvent& event);

    // Locked lookups, callable from any thread ("" for an unknown id).
    wxString getConnectionServerSerial(uint16_t connectionId);
    wxString getConnectionTransportAddress(uint16_t connectionId);
    size_t getConnectionCount();
    // Under the map lock: whether a rendezvous connection to the server of
    // this rendezvous id exists (connecting or up).
    bool hasRendaloConnection(const std::array<uint8_t, 16>& rendaloId);

    // Runs `visit` on the connection of that id while the map lock is held
    // (the connection cannot go away meanwhile); false when there is none.
    // The visitor must not take locks that come before the map lock.
    bool withConnection(uint16_t connectionId, const std::function<void(Connection&)>& visit);
    // Runs `visit` on every connection under the map lock.
    void forEachConnection(const std::function<void(Connection&)>& visit);

    const Finders& getLookupServices() const { return lookupServices_; }
    bool isStopping() const { return stopping_.load(); }

    // The next free connection id from `next` on (0 counts as 1, 65535 is
    // followed by 1), advancing `next` past it; none when every id is used.
    static std::optional<uint16_t> allocateConnectionId(uint16_t& next,
                                                         const std::function<bool(uint16_t)>& inUse);

    // The wait between two periodic refreshes for the setting's value in
    // seconds; 0 or less means no periodic refresh.
    static std::chrono::seconds refreshPeriod(long setting);

private:
    void bindHandlers();
    void unbindHandlers();
    void autoRefreshThreadRoutine();
    void shutdownThreadRoutine();
    void stopAutoRefresh();
    void shutdownLookupServices();

    // The admission of a server that connected in, once its hub information
    // asks for a protocol handler (main thread): false closes it.
    bool admitConnectedIn(const Connection& newcomer);

    // Closes and frees a transport that does not become a connection.
    static void dropTransport(Transport* transport);

    Application* const application_;
    const DriverLookup driverLookup_;
    const bool android_;
    const Connection::ThreadFactory threadFactory_;

    std::thread autoRefreshThread_;
    std::thread shutdownThread_;
    std::mutex connectionsMutex_;
    Finders lookupServices_;
    std::atomic<bool> stopping_{false};
    bool ignoreNewServers_ = false;
    bool handlersBound_ = false;
    // Set when a server a multicast DNS answer offered was dropped for want
    // of room; cleared by the next stranger's connection made (main
    // thread).
    bool fullLogged_ = false;
    // Servers that connected in and were closed over the cap, and as
    // duplicates once logged in: a line a second of each.
    enum RefusalKind : uint64_t
    {
        kOverCap,
        kDuplicate,
    };
    LogRateLimit refusalLog_;
    // The lines of strangers' connections: one set for each lookup or
    // listener (keyed by its address, which is never followed; a payload
    // made elsewhere has none). Main thread only.
    std::map<const void*, std::shared_ptr<StrangerLines>> strangerLines_;

    struct Placed
    {
        std::unique_ptr<Connection> connection;
        ServerOrigin origin;
    };
    std::unordered_map<uint16_t, Placed> connections_;
    uint16_t nextConnectionId_ = 1;

    // Wakes the auto-refresh and shutdown waits when stopping.
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    bool destroying_ = false;
};
