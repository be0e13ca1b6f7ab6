#include "connection/ConnectionManager.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>

#include "connection/Connection.h"
#include "connection/ServerInfo.h"
#include "connection/Transport.h"
#include "payloads/AddressText.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupControlAction.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/LookupStateControlEvent.h"
#include "payloads/ServerText.h"
#include "payloads/StringPayload.h"

namespace {

constexpr auto kShutdownPollInterval = std::chrono::milliseconds(300);
constexpr long kDefaultRefreshPeriod = 30;
// About 68 years. A longer wait overflows the clock's time point, and the
// wait then ends at once: the refresh would run in a tight loop.
constexpr long kMaxRefreshPeriod = 2147483647;

void postLookupControl(int action)
{
    LookupStateControlEvent control;
    control.action = action;
    bus::postPayload(EventId::LookupStateControl, control);
}

// Whether a found server is one the client already has a connection to. A
// stranger can name any serial (in its multicast DNS record, or in its hub
// information once logged in) and any address, so what a stranger's
// connection claims never keeps out a server the user chose: for that, only
// a connection of the user's own choice counts, or a stranger's connection
// that is exactly the one the user's entry would open (the same kind of
// transport to the same host text and port, both with TLS or both without).
//
// A server that connected in is a connection of its own, whatever else
// comes from its address: the port of its peer names no server, and the
// identifier it was given is the client's name for that address. Once it
// is logged in, its hub information decides (admitConnectedIn).
bool alreadyConnected(const LookupStateChangePayload& found, const Connection& existing, ServerOrigin existingOrigin)
{
    if (found.origin == ServerOrigin::ConnectedIn)
        return false;
    const Transport* existingTransport = existing.getTransport();
    const Transport* transport = found.transport;
    const bool sameAddress = existingOrigin != ServerOrigin::ConnectedIn &&
                             existingTransport->getPort() == transport->getPort() &&
                             existingTransport->getHost() == transport->getHost();
    if (!chosenByUser(found.origin) || chosenByUser(existingOrigin))
    {
        if (sameAddress)
            return true;
        if (namedByClient(found.origin))
            return false;
        // A connection's identifier is its server's serial once its hub
        // information was taken over; before, it may be the client's name.
        // (Compared in place: every server found is compared with every
        // connection.)
        return existing.hasServerSerial(found.serverSerial, namedByClient(existingOrigin));
    }
    // A connection that came in to a listener carries the peer's source
    // port, not a server's: it stands for no entry of the list.
    return existingOrigin == ServerOrigin::Announced && sameAddress &&
           existingTransport->isSecure() == transport->isSecure() &&
           existingTransport->getName() == transport->getName();
}

// Whether a stranger's connection that the user now lists is to be made
// anew: the client dropped reports of it that it does not hold either, and
// uses and asks for none of its devices (a new connection would take that
// device away).
bool asksAgain(const Connection& connection)
{
    return connection.droppedReports().anyLost() && !connection.isDeviceAsked() && !connection.isCloseRequested();
}

wxString peerText(const Transport& transport)
{
    return wxString::Format("%s:%d", transport.getHost(), transport.getPort());
}

} // namespace

ConnectionManager::ConnectionManager(Application* application, DriverLookup driverLookup,
                                     const FinderFactory& makeFinders, bool android,
                                     Connection::ThreadFactory threadFactory)
    : application_(application), driverLookup_(std::move(driverLookup)), android_(android),
      threadFactory_(std::move(threadFactory))
{
    const wxString caFile = application_->readString("/General/SSLCAFile", wxString());
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);

    bindHandlers();

    if (makeFinders)
        lookupServices_ = makeFinders(*this);

    autoRefreshThread_ = std::thread(&ConnectionManager::autoRefreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        destroying_ = true;
    }
    wakeCondition_.notify_all();
    if (shutdownThread_.joinable())
        shutdownThread_.join();
    stopAutoRefresh();
    unbindHandlers();

    // Normally empty by now (the shutdown waits for every close); a
    // connection left over closes in its destructor.
    std::unordered_map<uint16_t, Placed> left;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        left.swap(connections_);
    }
    left.clear();
    shutdownLookupServices();
}

void ConnectionManager::bindHandlers()
{
    bus::bind(EventId::ServerFound, &ConnectionManager::handleLookupStateChange, this);
    bus::bind(EventId::RemoveManualHub, &ConnectionManager::handleRemoveManualHub, this);
    bus::bind(EventId::RemoveRendaloHub, &ConnectionManager::handleRemoveRendaloHub, this);
    bus::bind(EventId::ConnectionStateChanged, &ConnectionManager::handleConnectionStateChanged, this);
    bus::bind(EventId::ShutdownConnectionManager, &ConnectionManager::handleShutdown, this);
    bus::bind(EventId::RefreshLookups, &ConnectionManager::handleRefreshLookups, this);
    bus::bind(EventId::CloseAllConnections, &ConnectionManager::handleCloseAllConnections, this);
    bus::bind(EventId::AllConnectionsClosed, &ConnectionManager::handleAllConnectionsClosed, this);
    bus::bind(EventId::IgnoreNewServers, &ConnectionManager::handleIgnoreNewServers, this);
    bus::bind(EventId::AcceptNewServers, &ConnectionManager::handleAcceptNewServers, this);
    handlersBound_ = true;
}

void ConnectionManager::unbindHandlers()
{
    if (!handlersBound_)
        return;
    bus::unbind(EventId::ServerFound, &ConnectionManager::handleLookupStateChange, this);
    bus::unbind(EventId::RemoveManualHub, &ConnectionManager::handleRemoveManualHub, this);
    bus::unbind(EventId::RemoveRendaloHub, &ConnectionManager::handleRemoveRendaloHub, this);
    bus::unbind(EventId::ConnectionStateChanged, &ConnectionManager::handleConnectionStateChanged, this);
    bus::unbind(EventId::ShutdownConnectionManager, &ConnectionManager::handleShutdown, this);
    bus::unbind(EventId::RefreshLookups, &ConnectionManager::handleRefreshLookups, this);
    bus::unbind(EventId::CloseAllConnections, &ConnectionManager::handleCloseAllConnections, this);
    bus::unbind(EventId::AllConnectionsClosed, &ConnectionManager::handleAllConnectionsClosed, this);
    bus::unbind(EventId::IgnoreNewServers, &ConnectionManager::handleIgnoreNewServers, this);
    bus::unbind(EventId::AcceptNewServers, &ConnectionManager::handleAcceptNewServers, this);
    handlersBound_ = false;
}

std::optional<uint16_t> ConnectionManager::allocateConnectionId(uint16_t& next,
                                                                 const std::function<bool(uint16_t)>& inUse)
{
    uint16_t id = next == 0 ? 1 : next;
    for (int tried = 0; tried < 65535; ++tried)
    {
        if (!inUse(id))
        {
            next = static_cast<uint16_t>(id + 1); // 65535 + 1 gives 0, taken as 1 next time
            return id;
        }
        id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    }
    return std::nullopt;
}

void ConnectionManager::dropTransport(Transport* transport)
{
    if (!transport)
        return;
    transport->close();
    transport->freeSSL();
    delete transport;
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!bus::readPayload(event, found) || !found.transport)
        return;
    Transport* transport = found.transport;
    if (ignoreNewServers_)
    {
        dropTransport(transport);
        return;
    }
    if (stopping_.load())
    {
        // Nothing would close a connection made now.
        wxLogMessage("Server %s found while shutting down, not connected", servertext::forLog(found.serverSerial));
        dropTransport(transport);
        return;
    }

    const bool chosen = chosenByUser(found.origin);
    std::unique_lock<std::mutex> lock(connectionsMutex_);
    size_t strangers = 0;
    bool duplicate = false;
    for (auto& entry : connections_)
    {
        if (!alreadyConnected(found, *entry.second.connection, entry.second.origin))
        {
            strangers += chosenByUser(entry.second.origin) ? 0 : 1;
            continue;
        }
        if (chosen && !chosenByUser(entry.second.origin) && asksAgain(*entry.second.connection))
        {
            // The user lists a server whose reports the client dropped while
            // it was a stranger's, past what it holds of them, and no device
            // of it is in use: it is connected to anew, through the list's
            // transport, and reports every device again to a connection of
            // the user's. The wire has no request for the reports; a server
            // sends them after its login.
            bus::postInt(EventId::CloseConnection, entry.first);
            continue;
        }
        duplicate = true;
        if (chosen && !chosenByUser(entry.second.origin))
        {
            // The user lists the very server a multicast DNS answer led to
            // (the same transport to the same host and port): the connection
            // is the user's from now on, with what the user's servers may do.
            entry.second.origin = found.origin;
            entry.second.connection->setOrigin(found.origin);
            entry.second.connection->postConnectionEvent();
        }
    }
    if (duplicate)
    {
        lock.unlock();
        dropTransport(transport);
        return;
    }

    if (!chosen && strangers >= kMaxStrangerConnections)
    {
        lock.unlock();
        if (found.origin == ServerOrigin::ConnectedIn)
        {
            if (const auto note = refusalLog_.due(kOverCap))
                wxLogWarning("Server connected in from %s, closed: the client keeps at most %u connections to "
                             "servers it did not choose%s",
                             peerText(*transport), static_cast<unsigned>(kMaxStrangerConnections),
                             wxString::FromUTF8(note->c_str()));
        }
        else
        {
            // Once, not for every server of a flood of answers: again only
            // after a stranger's connection was made in between.
            if (!fullLogged_)
                wxLogWarning("Server %s found, not connected: the client keeps at most %u connections",
                             servertext::forLog(found.serverSerial), static_cast<unsigned>(kMaxStrangerConnections));
            fullLogged_ = true;
        }
        dropTransport(transport);
        return;
    }

    const std::optional<uint16_t> id = allocateConnectionId(
        nextConnectionId_, [this](uint16_t candidate) { return connections_.count(candidate) != 0; });
    if (!id)
    {
        lock.unlock();
        wxLogMessage("No free connection id for server %s, not connected", servertext::forLog(found.serverSerial));
        dropTransport(transport);
        return;
    }
    // Before the connection starts: its threads write its lines from the
    // first byte on.
    if (!chosen)
    {
        std::shared_ptr<StrangerLines>& lines = strangerLines_[found.lookupService];
        if (!lines)
            lines = std::make_shared<StrangerLines>();
        transport->setStrangerLines(lines);
    }
    auto connection = std::make_unique<Connection>(*id, found.serverSerial, transport, application_, driverLookup_,
                                                   android_, threadFactory_);
    connection->setOrigin(found.origin);
    if (!chosen)
        connection->setStrangerDevices(std::make_shared<StrangerDevices>());
    // Its hub information runs on the main thread, after this handler.
    if (found.origin == ServerOrigin::ConnectedIn)
        connection->setAdmissionCheck([this](const Connection& c) { return admitConnectedIn(c); });
    connections_[*id] = Placed{std::move(connection), found.origin};
    if (!chosen)
        fullLogged_ = false;
}

bool ConnectionManager::admitConnectedIn(const Connection& newcomer)
{
    // The first connection logged in with a serial keeps it: a server that
    // connects in later and claims it again is closed, whoever it is. It
    // never closes another connection, so what a stranger claims here cannot
    // take one of the user's servers (or anyone else's) off the client.
    const wxString serial = newcomer.serverInfo().serverSerial;
    uint16_t holder = 0;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const auto& entry : connections_)
        {
            const Connection& other = *entry.second.connection;
            // Logged in: it has its protocol handler, made on this thread.
            if (&other == &newcomer || other.isCloseRequested() || !other.getProtocolHandler())
                continue;
            if (other.hasServerSerial(serial, false))
            {
                holder = entry.first;
                break;
            }
        }
    }
    if (holder == 0)
        return true;
    if (const auto note = refusalLog_.due(kDuplicate))
        wxLogWarning("Server %s connected in from %s, closed: connection %u is logged in with that serial%s",
                     servertext::forLog(serial),
                     peerText(*newcomer.getTransport()), static_cast<unsigned>(holder),
                     wxString::FromUTF8(note->c_str()));
    return false;
}

void ConnectionManager::handleConnectionStateChanged(wxThreadEvent& event)
{
    event.Skip();
    const ConnectionEvent* report = bus::readPayloadRef<ConnectionEvent>(event);
    if (!report || report->state != ConnectionStatus::Closed)
        return;
    std::unique_ptr<Connection> closed; // deleted outside the lock
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        auto it = connections_.find(report->connectionId);
        if (it == connections_.end())
            return;
        closed = std::move(it->second.connection);
        connections_.erase(it);
    }
}

void ConnectionManager::handleRemoveManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!bus::readPayload(event, hub))
        return;
    // Only the connection the list opened: a stranger's connection to the
    // same address was not the entry's, and goes on.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& entry : connections_)
    {
        Transport* transport = entry.second.connection->getTransport();
        if (entry.second.origin == ServerOrigin::Listed && transport->getPort() == hub.port &&
            transport->getHost() == hub.host)
        {
            bus::postInt(EventId::CloseConnection, entry.first);
            return;
        }
    }
}

void ConnectionManager::handleRemoveRendaloHub(wxThreadEvent& event)
{
    event.Skip();
    StringPayload hub;
    std::array<uint8_t, 16> id{};
    uint8_t pin[4];
    if (!bus::readPayload(event, hub) || !parseRendaloAddress(hub.string, id.data(), pin))
        return;
    // A rendezvous server is known by the id and PIN its transport was
    // opened through (it has no host and port of its own in the list): a
    // stale entry with another PIN leaves the connection of the right one.
    std::array<uint8_t, 4> pinBytes{};
    std::copy(pin, pin + 4, pinBytes.begin());
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& entry : connections_)
    {
        Transport* transport = entry.second.connection->getTransport();
        if (transport->getName() == "RendaloTransport" && transport->getTransportId() == id &&
            transport->getTransportPin() == pinBytes)
            bus::postInt(EventId::CloseConnection, entry.first);
    }
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&)
{
    bus::postInt(EventId::CloseConnection, -1);
}

void ConnectionManager::handleIgnoreNewServers(wxThreadEvent& event)
{
    event.Skip();
    ignoreNewServers_ = true;
}

void ConnectionManager::handleAcceptNewServers(wxThreadEvent& event)
{
    event.Skip();
    ignoreNewServers_ = false;
}

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    postLookupControl(LookupControlAction::Restart);
}

std::chrono::seconds ConnectionManager::refreshPeriod(long setting)
{
    return std::chrono::seconds(std::min(setting, kMaxRefreshPeriod));
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    const std::chrono::seconds period =
        refreshPeriod(application_->readLong("/General/AutoRefreshLookupPeriod", kDefaultRefreshPeriod));
    std::unique_lock<std::mutex> lock(wakeMutex_);
    for (;;)
    {
        if (period.count() <= 0)
        {
            wakeCondition_.wait(lock, [this] { return stopping_.load() || destroying_; });
            return;
        }
        if (wakeCondition_.wait_for(lock, period,
                                    [this] { return stopping_.load() || destroying_; }))
            return;
        bus::post(EventId::RefreshLookups);
    }
}

void ConnectionManager::stopAutoRefresh()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_.store(true);
    }
    wakeCondition_.notify_all();
    if (autoRefreshThread_.joinable())
        autoRefreshThread_.join();
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    if (shutdownThread_.joinable())
        return;
    // From here on servers found are dropped: their connections would keep
    // the shutdown waiting.
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_.store(true);
    }
    wakeCondition_.notify_all();
    shutdownThread_ = std::thread(&ConnectionManager::shutdownThreadRoutine, this);
}

void ConnectionManager::shutdownThreadRoutine()
{
    stopAutoRefresh();
    postLookupControl(LookupControlAction::Stop);
    bus::postInt(EventId::CloseConnection, -1);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            if (connections_.empty())
                break;
        }
        std::unique_lock<std::mutex> lock(wakeMutex_);
        if (wakeCondition_.wait_for(lock, kShutdownPollInterval, [this] { return destroying_; }))
            return;
    }
    bus::post(EventId::AllConnectionsClosed);
}

void ConnectionManager::handleAllConnectionsClosed(wxThreadEvent&)
{
    unbindHandlers();
    shutdownLookupServices();
    bus::post(EventId::ShutdownApplication);
}

void ConnectionManager::shutdownLookupServices()
{
    for (const auto& service : lookupServices_)
        service->shutdown();
    lookupServices_.clear();
}

wxString ConnectionManager::getConnectionServerSerial(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : it->second.connection->serverInfo().serverSerial;
}

wxString ConnectionManager::getConnectionTransportAddress(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : addressToString(it->second.connection->getTransport());
}

size_t ConnectionManager::getConnectionCount()
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    return connections_.size();
}

bool ConnectionManager::hasRendaloConnection(const std::array<uint8_t, 16>& rendaloId)
{
    // Only a rendezvous connection to that id counts: what a server reports
    // of its rendezvous id is its own word, and another server's id in it
    // would keep that server from being tried.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& entry : connections_)
    {
        const Transport* transport = entry.second.connection->getTransport();
        if (transport->getName() == "RendaloTransport" && transport->getTransportId() == rendaloId)
            return true;
    }
    return false;
}

bool ConnectionManager::withConnection(uint16_t connectionId, const std::function<void(Connection&)>& visit)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end())
        return false;
    visit(*it->second.connection);
    return true;
}

void ConnectionManager::forEachConnection(const std::function<void(Connection&)>& visit)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& entry : connections_)
        visit(*entry.second.connection);
}
