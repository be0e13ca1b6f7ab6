/*
 * Routing is driven by one constant table: each row pairs an event id with a finder, which reads
 * the target out of the event, and with the member function to call. Registering objects fills two
 * sets of tables, one for connections and one for protocol handlers, and binds a set's ids on the
 * bus only while that set is not empty. Dispatch looks up the row, runs its finder, copies the
 * matching objects out under the mutex, then calls them with the mutex released. What the called
 * handlers do with Skip decides whether the event travels on to other handlers of the id.
 */
#include "connection/ConnectionRouter.h"

#include <wx/debug.h>

#include <array>
#include <limits>

#include "connection/Connection.h"
#include "connection/EncryptedRequest.h"
#include "connection/ProtocolHandler.h"
#include "connection/SendToGadgetPayload.h"
#include "connection/ToggleRendaloPayload.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/PortPowerControlPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"

// Whom one event concerns.
struct ConnectionRouter::Address
{
    enum Kind
    {
        Nobody,   // a connection id no connection can have
        Id,       // the connection of `id`
        Every,    // every connection (-1)
        Serial,   // every connection to a server of `serial`
        HostPort, // every protocol handler whose server matches `hostPort`
        Newest,   // the connection registered last
    };
    // A finder that returns true and leaves this alone describes a well-formed event that concerns
    // nobody: no handler is called and the event is passed on.
    Kind kind = Nobody;
    uint16_t id = 0;
    // Points into the payload the event holds, so it may be used only while that event is being
    // handled.
    const wxString* serial = nullptr;
    const RenameServerByHostnamePortEvent* hostPort = nullptr;
};

namespace {

using Address = ConnectionRouter::Address;

// Reads whom the event concerns; false when its payload is not of the
// class its id carries.
using Finder = bool (*)(const wxThreadEvent& event, Address& address);

// Declared without a body, so that naming anything but a data member in a route fails to compile.
template <auto Member>
struct MemberOf;
// Takes the payload class from the member pointer itself, so a route names the field once and
// cannot pair it with another class. Owner is the class that declares the field: for an inherited
// field the compiler deduces the base, and the payload is then viewed as that base.
template <class Class, class Type, Type Class::*Member>
struct MemberOf<Member>
{
    using Owner = Class;
};

// A connection id in a field of the payload.
template <auto Member>
bool byPayloadId(const wxThreadEvent& event, Address& address)
{
    // A null view means the payload is of another class; returning false makes handleEvent report
    // it and pass it on.
    const auto* payload = bus::viewPayload<typename MemberOf<Member>::Owner>(event);
    if (!payload)
        return false;
    const auto id = payload->*Member;
    // The range is checked before the cast because narrowing would wrap: 65537 would become 1 and
    // reach the connection with id 1. Such a value still returns true, since the payload is of the
    // right class and merely matches no connection.
    if (id < 0 || id > std::numeric_limits<uint16_t>::max())
        return true; // no connection has it
    address.kind = Address::Id;
    address.id = static_cast<uint16_t>(id);
    return true;
}

// A server serial in a field of the payload.
template <auto Member>
bool byPayloadSerial(const wxThreadEvent& event, Address& address)
{
    // As in byPayloadId, a payload of another class gives false, while a serial no object is
    // registered under is no error: it simply finds no targets later.
    const auto* payload = bus::viewPayload<typename MemberOf<Member>::Owner>(event);
    if (!payload)
        return false;
    address.kind = Address::Serial;
    // Only the address of the field is kept, which avoids copying the string for each event.
    address.serial = &(payload->*Member);
    return true;
}

// A connection id in the event's integer; with `all`, -1 is every one.
template <bool All>
bool byInt(const wxThreadEvent& event, Address& address)
{
    // An integer has no class that could be wrong, so this finder always returns true. With All
    // set, -1 gives Every; without it -1 falls through to Nobody, as do 0 and 70000 in both forms,
    // while 12 gives the connection with id 12.
    const int id = event.GetInt();
    if (All && id == -1)
        address.kind = Address::Every;
    else if (id > 0 && id <= std::numeric_limits<uint16_t>::max())
    {
        address.kind = Address::Id;
        address.id = static_cast<uint16_t>(id);
    }
    return true;
}

bool byHostPort(const wxThreadEvent& event, Address& address)
{
    // The payload pointer is kept whole because the tables have no index by host and port:
    // handleEvent asks each protocol handler in turn whether its server matches.
    address.hostPort = bus::viewPayload<RenameServerByHostnamePortEvent>(event);
    address.kind = Address::HostPort;
    return address.hostPort != nullptr;
}

// The handler reads the payload itself (and reports a wrong one).
bool newest(const wxThreadEvent&, Address& address)
{
    address.kind = Address::Newest;
    return true;
}

using ConnectionMember = void (Connection::*)(wxThreadEvent&);
using HandlerMember = void (ProtocolHandler::*)(wxThreadEvent&);

} // namespace

// Exactly one of the two member pointers is set. Which one it is selects the tables searched for
// targets and the group of ids that bindIds binds together.
struct ConnectionRouter::Route
{
    EventId id;
    Finder find;
    ConnectionMember onConnection; // one of the two
    HandlerMember onHandler;
};

namespace {

using Route = ConnectionRouter::Route;

// Together with handlerRoute, this is how rows are built, so that the unused member pointer is
// null in each of them.
constexpr Route connectionRoute(EventId id, Finder find, ConnectionMember member)
{
    return Route{id, find, member, nullptr};
}

constexpr Route handlerRoute(EventId id, Finder find, HandlerMember member) { return Route{id, find, nullptr, member}; }

// Each id has a single row, and must keep to one: routeTable holds one row per id, while bindIds
// binds once per row, so a repeated id would be dispatched twice through whichever row came last.
// A new routed id needs only a row here, with a finder that fits its payload.
const Route kRoutes[] = {
    connectionRoute(EventId::CloseConnection, &byInt<true>, &Connection::handleCloseConnection),
    connectionRoute(EventId::ServerConfigChanged, &byPayloadId<&ServerConfigChangedEvent::connectionId>,
                    &Connection::handleServerConfigChanged),
    connectionRoute(EventId::SetServerDebugLevel, &newest, &Connection::handleSetDebugLevel),
    connectionRoute(EventId::CreateProtocolHandler, &byInt<false>, &Connection::handleCreateProtocolHandler),

    handlerRoute(EventId::PerformUseDevice, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformUseDevice),
    handlerRoute(EventId::PerformStopUsingDevice, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformStopUsingDevice),
    handlerRoute(EventId::PerformRenameServer, &byPayloadSerial<&RenameServerPayload::serverSerial>,
                 &ProtocolHandler::handlePerformRenameServer),
    handlerRoute(EventId::PerformRenameServerByHostnamePort, &byHostPort,
                 &ProtocolHandler::handlePerformRenameServerByHostnamePort),
    handlerRoute(EventId::PerformSetDeviceNickname, &byPayloadId<&SetDeviceNicknamePayload::connectionId>,
                 &ProtocolHandler::handlePerformSetDeviceNickname),
    handlerRoute(EventId::PerformCustomDeviceEvent, &byPayloadId<&AddressConnIdStringPayload::connectionId>,
                 &ProtocolHandler::handlePerformCustomDeviceEvent),
    handlerRoute(EventId::PerformPortPowerControl, &byPayloadId<&PortPowerControlPayload::connectionId>,
                 &ProtocolHandler::handlePerformPortPowerControl),
    handlerRoute(EventId::PerformStartServerAdmin, &byInt<false>, &ProtocolHandler::handlePerformStartServerAdmin),
    handlerRoute(EventId::PerformEncryptedRequest, &byPayloadId<&EncryptedRequest::connectionId>,
                 &ProtocolHandler::handlePerformEncryptedRequest),
    handlerRoute(EventId::PerformEncryptedRequestAlt, &byPayloadId<&EncryptedRequest::connectionId>,
                 &ProtocolHandler::handlePerformEncryptedRequestAlt),
    handlerRoute(EventId::PerformIgnoreDevice, &byPayloadId<&IgnoreDevicePayload::connectionId>,
                 &ProtocolHandler::handlePerformIgnoreDevice),
    handlerRoute(EventId::PerformAddReverseClient, &byPayloadSerial<&ReversePayload::serverSerial>,
                 &ProtocolHandler::handlePerformAddReverseClient),
    handlerRoute(EventId::PerformRemoveReverseClient, &byPayloadSerial<&ReversePayload::serverSerial>,
                 &ProtocolHandler::handlePerformRemoveReverseClient),
    handlerRoute(EventId::PerformRequest80, &byPayloadId<&AddressConnIdStringPayload::connectionId>,
                 &ProtocolHandler::handlePerformRequest80),
    handlerRoute(EventId::PerformListReverseClients, &byPayloadSerial<&StringPayload::string>,
                 &ProtocolHandler::handlePerformListReverseClients),
    handlerRoute(EventId::PerformRequest78, &byPayloadId<&AddressConnIdStringPayload::connectionId>,
                 &ProtocolHandler::handlePerformRequest78),
    handlerRoute(EventId::PerformAddressRequest81, &byPayloadId<&AddressConnIdStringPayload::connectionId>,
                 &ProtocolHandler::handlePerformAddressRequest81),
    handlerRoute(EventId::PerformUseDeviceWithPassword, &byPayloadId<&AddressConnIdStringPayload::connectionId>,
                 &ProtocolHandler::handlePerformUseDeviceWithPassword),
    handlerRoute(EventId::PerformToggleRendalo, &byPayloadSerial<&ToggleRendaloPayload::serverSerial>,
                 &ProtocolHandler::handlePerformToggleRendalo),
    handlerRoute(EventId::DeviceInfo, &byPayloadId<&DeviceEvent::connectionId>, &ProtocolHandler::handleDeviceInfo),
    handlerRoute(EventId::PerformClaimPort, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformClaimPort),
    handlerRoute(EventId::PerformReleasePort, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformReleasePort),
    handlerRoute(EventId::PerformAddressRequest85, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformAddressRequest85),
    handlerRoute(EventId::PerformAutoprobeOff, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformAutoprobeOff),
    handlerRoute(EventId::PerformAutoprobeOn, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformAutoprobeOn),
    handlerRoute(EventId::PerformListAvailableGadgets, &byPayloadId<&QualifiedAddressPayload::connectionId>,
                 &ProtocolHandler::handlePerformListAvailableGadgets),
    handlerRoute(EventId::PerformSendToGadget, &byPayloadId<&SendToGadgetPayload::myConnectionId>,
                 &ProtocolHandler::handlePerformSendToGadget),
};

// The route of each id, found by the id.
const std::array<const Route*, 256>& routeTable()
{
    // Built on the first call and kept for the rest of the program; the entries point into
    // kRoutes, which lives as long. An id without a row stays null, which handleEvent takes as not
    // routed.
    static const std::array<const Route*, 256> table = [] {
        std::array<const Route*, 256> t{};
        // The index is not checked here, so the ids in kRoutes have to lie between 0 and 255.
        for (const Route& route : kRoutes)
            t[static_cast<size_t>(toInt(route.id))] = &route;
        return t;
    }();
    return table;
}

} // namespace

// Most events concern one object: those are kept without an allocation.
template <class Object>
class ConnectionRouter::Targets
{
public:
    // The first four objects go into the fixed array and later ones into the vector, in one
    // running order: the sixth has index 5 and is found at more_[1].
    void push(Object* object)
    {
        if (count_ < few_.size())
            few_[count_] = object;
        else
            more_.push_back(object);
        ++count_;
    }
    size_t size() const { return count_; }
    // The index is not checked; callers stay below size().
    Object* operator[](size_t i) const { return i < few_.size() ? few_[i] : more_[i - few_.size()]; }

private:
    std::array<Object*, 4> few_{};
    std::vector<Object*> more_;
    size_t count_ = 0;
};

namespace {

// Runs one registered object's handler the way the library runs a bound
// one; false when it ended the event's dispatch.
template <class Object, class Member>
bool callOne(Object* object, Member member, wxThreadEvent& event)
{
    // The flag is cleared before each call, so what is read afterwards comes from this handler
    // alone and not from the one called before it. A handler that never touches Skip therefore
    // ends the dispatch.
    event.Skip(false);
    (object->*member)(event);
    return event.GetSkipped();
}

} // namespace

ConnectionRouter& ConnectionRouter::instance()
{
    // Never destroyed: bus events may still reach it while the program ends.
    static ConnectionRouter* router = new ConnectionRouter;
    return *router;
}

// Matters for routers other than the one from instance(). A set's ids are bound exactly while it
// holds objects, so a non-empty set is what tells that there is something to unbind.
ConnectionRouter::~ConnectionRouter()
{
    if (!connections_.all.empty())
        bindIds(false, false);
    if (!handlers_.all.empty())
        bindIds(true, false);
}

// The caller holds the mutex and has checked that the object is not registered yet. A null serial
// keeps the object out of the serial index, as is done for connections.
template <class Object>
void ConnectionRouter::enter(Registry<Object>& registry, Object* object, uint16_t connectionId, const wxString* serial)
{
    // The counter only grows and is shared by both sets, so the highest number in a set belongs to
    // the object registered last, even after others have left.
    const uint64_t order = ++next_;
    registry.all.emplace(order, object);
    registry.order.emplace(object, order);
    // Appending keeps each list oldest first; targetsOf walks it backwards to get the newest
    // first.
    registry.byId[connectionId].push_back(object);
    if (serial)
        registry.bySerial[*serial].push_back(object);
}

// The caller holds the mutex and passes the same id and serial that enter was given; with others,
// the object would stay behind in those indexes as a pointer that later events still follow. False
// means the object was not registered and nothing changed.
template <class Object>
bool ConnectionRouter::leave(Registry<Object>& registry, Object* object, uint16_t connectionId, const wxString* serial)
{
    const auto found = registry.order.find(object);
    if (found == registry.order.end())
        return false;
    // The registration number is read through the iterator, so this erase has to come before the
    // one that ends the iterator.
    registry.all.erase(found->second);
    registry.order.erase(found);
    // Removes one object from the list under a key. Erasing in place moves the later ones up
    // without reordering them, so newest first still holds for those that remain.
    auto eraseFrom = [object](auto& index, const auto& key) {
        const auto entry = index.find(key);
        if (entry == index.end())
            return;
        std::vector<Object*>& objects = entry->second;
        for (auto it = objects.begin(); it != objects.end(); ++it)
            if (*it == object)
            {
                objects.erase(it);
                break;
            }
        // Dropping empty lists keeps the indexes from growing with every id and serial that was
        // once in use.
        if (objects.empty())
            index.erase(entry);
    };
    eraseFrom(registry.byId, connectionId);
    if (serial)
        eraseFrom(registry.bySerial, *serial);
    return true;
}

// Registering a connection twice has no effect. Its id is read here and again in remove, so it
// must not change in between.
void ConnectionRouter::add(Connection* connection)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.order.count(connection))
            return;
        // Noted before the object is entered: only the step from none to one binds the ids.
        // Binding on later additions too would call handleEvent several times for one event.
        first = connections_.all.empty();
        enter(connections_, connection, connection->getConnectionId(), nullptr);
    }
    if (first)
        bindIds(false, true);
}

// The connection has to be alive still, because its id is read from it. Removing one that is not
// registered does nothing.
void ConnectionRouter::remove(Connection* connection)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!leave(connections_, connection, connection->getConnectionId(), nullptr))
            return;
        last = connections_.all.empty();
    }
    // The last object has left, so the ids are unbound, and the next object added binds them
    // afresh.
    if (last)
        bindIds(false, false);
}

void ConnectionRouter::add(ProtocolHandler* handler, uint16_t connectionId, const wxString& serverSerial)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handlers_.order.count(handler))
            return;
        first = handlers_.all.empty();
        // The id and serial are stored with the handler so that remove can find its index entries
        // from the pointer alone, without asking the handler. The serial is cloned, which gives
        // the router a string that shares no buffer with the caller's.
        auto& key = handlerKeys_[handler];
        key = {connectionId, serverSerial.Clone()};
        enter(handlers_, handler, connectionId, &key.second);
    }
    if (first)
        bindIds(true, true);
}

// Nothing is read through the pointer, which serves only as a key. An unknown handler is ignored.
void ConnectionRouter::remove(ProtocolHandler* handler)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto key = handlerKeys_.find(handler);
        if (key == handlerKeys_.end())
            return;
        // The key is erased only after this call, which still reads the serial stored in it.
        leave(handlers_, handler, key->second.first, &key->second.second);
        handlerKeys_.erase(key);
        last = handlers_.all.empty();
    }
    if (last)
        bindIds(true, false);
}

// Runs through the rows of one kind, connection routes or handler routes, as told by which member
// pointer is set. Callers invoke it only when a set gains its first object or loses its last one,
// and after they have released the mutex.
void ConnectionRouter::bindIds(bool handlers, bool bind)
{
    for (const Route& route : kRoutes)
    {
        if ((route.onHandler != nullptr) != handlers)
            continue;
        if (bind)
            bus::bind(route.id, &ConnectionRouter::handleEvent, this);
        else
            bus::unbind(route.id, &ConnectionRouter::handleEvent, this);
    }
}

// Returns a copy taken under the lock. An event is counted before its handlers run and their calls
// afterwards, so a handler that reads the figures finds its own event included but not its own
// call.
ConnectionRouter::Figures ConnectionRouter::figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

// The caller holds the mutex. Only the tables are read here, the objects themselves are not
// touched, and an unknown id or serial leaves the list empty.
template <class Object>
void ConnectionRouter::targetsOf(const Registry<Object>& registry, const Address& address, Targets<Object>& out) const
{
    auto newestFirst = [&out](const std::vector<Object*>& objects) {
        for (auto it = objects.rbegin(); it != objects.rend(); ++it)
            out.push(*it);
    };
    switch (address.kind)
    {
    case Address::Nobody:
        return;
    case Address::Id:
    {
        const auto found = registry.byId.find(address.id);
        if (found != registry.byId.end())
            newestFirst(found->second);
        return;
    }
    case Address::Serial:
    {
        const auto found = registry.bySerial.find(*address.serial);
        if (found != registry.bySerial.end())
            newestFirst(found->second);
        return;
    }
    // A host and port selects every registered handler at this point; handleEvent leaves out those
    // that do not match once the lock is released.
    case Address::Every:
    case Address::HostPort:
        for (auto it = registry.all.rbegin(); it != registry.all.rend(); ++it)
            out.push(it->second);
        return;
    // The map is sorted by registration number, so its last entry is the newest object.
    case Address::Newest:
        if (!registry.all.empty())
            out.push(registry.all.rbegin()->second);
        return;
    }
}

// Goes from id to route to address to targets to calls, and sets the Skip flag on every way out,
// since that flag tells the library whether to go on to the id's other handlers.
void ConnectionRouter::handleEvent(wxThreadEvent& event)
{
    const int id = event.GetId();
    // The range is checked first because the id indexes an array of 256 entries.
    const Route* route = id >= 0 && id < 256 ? routeTable()[static_cast<size_t>(id)] : nullptr;
    if (!route)
    {
        event.Skip();
        return;
    }
    Address address;
    if (!route->find(event, address))
    {
        wxFAIL_MSG("Incorrect or non-convertible data type");
        event.Skip();
        return;
    }

    // Copied out of the tables: a handler may register or unregister
    // objects (the creation of a protocol handler, a close request).
    Targets<Connection> connections;
    Targets<ProtocolHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts events whose payload could be read, including those that turn out to concern
        // nobody; the two early returns above are not counted.
        ++figures_.events;
        if (route->onConnection)
            targetsOf(connections_, address, connections);
        else
            targetsOf(handlers_, address, handlers);
    }

    uint64_t calls = 0;
    // Stays true when there are no targets or none matches, so an event nobody claims goes on.
    bool passOn = true;
    if (route->onConnection)
    {
        for (size_t i = 0; i < connections.size(); ++i)
        {
            ++calls;
            // The assignment inside the condition is intended: it keeps the last handler's answer
            // for the end of the method and stops at the first one that did not skip. With three
            // connections of which the second does not skip, two calls are made and the event ends
            // here.
            if (!(passOn = callOne(connections[i], route->onConnection, event)))
                break;
        }
        // The debug level goes to the newest connection alone.
        if (address.kind == Address::Newest && connections.size() != 0)
            passOn = false;
    }
    else
    {
        for (size_t i = 0; i < handlers.size(); ++i)
        {
            ProtocolHandler* handler = handlers[i];
            // A host and port: only the handlers whose server matches.
            if (address.kind == Address::HostPort &&
                !handler->matchesHostPort(address.hostPort->hostname, address.hostPort->port))
                continue;
            ++calls;
            if (!(passOn = callOne(handler, route->onHandler, event)))
                break;
        }
    }
    {
        // The calls were counted in a local variable so that the lock need not be held while
        // handlers ran.
        std::lock_guard<std::mutex> lock(mutex_);
        figures_.calls += calls;
    }
    // Replaces whatever the last handler left in the flag, which matters for the newest-only case,
    // where the event ends even if the handler skipped it.
    event.Skip(passOn);
}
