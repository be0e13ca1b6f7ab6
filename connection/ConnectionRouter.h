#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

class Connection;
class ProtocolHandler;

// The one handler on the application object for each bus id that concerns
// one server connection: the requests a protocol handler turns into server
// messages, DeviceInfo (whose protocol handler keeps its mass-storage
// devices), and the four ids of the connection itself (close, configuration
// update, server debug level, creation of the protocol handler).
//
// Every Connection is registered from its construction to its destruction,
// and its ProtocolHandler from its creation to the close request. For each
// event the router reads whom it concerns (a connection id, in the event's
// integer or its payload, or a server serial) from the payload held in the
// event, without copying it, finds that connection's object in its tables
// and calls its handler: the work per event does not grow with the number
// of connections. Where several objects are concerned (-1 for every
// connection, a server serial several connections share, a host and port)
// they are called newest first, as the library calls handlers of one id:
// one that does not pass the event on (Skip) ends its dispatch there. An
// event that nobody registered claims goes on to the older handlers of the
// id, and an event whose payload is of another class than its id carries
// is reported once and goes on, ignored. SetServerDebugLevel reaches only
// the newest connection and is not passed on.
//
// The router binds an id while an object that handles it is registered, so
// it takes the place among the id's handlers that the newest such object's
// own binding had: for DeviceInfo it runs before the application's and the
// control interface's handlers.
//
// Registration, unregistration and dispatch run on the main thread; the
// tables have a lock of their own all the same, never held while a handler
// runs.
class ConnectionRouter
{
public:
    // The program's router.
    static ConnectionRouter& instance();

    ConnectionRouter() = default;
    ~ConnectionRouter();
    ConnectionRouter(const ConnectionRouter&) = delete;
    ConnectionRouter& operator=(const ConnectionRouter&) = delete;

    void add(Connection* connection);
    void remove(Connection* connection);
    // The handler's connection id and server serial do not change while it
    // is registered.
    void add(ProtocolHandler* handler, uint16_t connectionId, const wxString& serverSerial);
    void remove(ProtocolHandler* handler);

    // Events routed, and the handlers of connections and protocol handlers
    // called for them.
    struct Figures
    {
        uint64_t events = 0;
        uint64_t calls = 0;
    };
    Figures figures() const;

    // Bus handler of every routed id (main thread).
    void handleEvent(wxThreadEvent& event);

    // Whom an event concerns, and how each id says it (ConnectionRouter.cpp).
    struct Address;
    struct Route;
    // The objects one event concerns, newest first.
    template <class Object>
    class Targets;

private:
    template <class Object>
    struct Registry
    {
        // By registration, oldest first.
        std::map<uint64_t, Object*> all;
        std::unordered_map<const Object*, uint64_t> order;
        // By connection id (and by server serial), oldest first.
        std::unordered_map<uint16_t, std::vector<Object*>> byId;
        std::unordered_map<wxString, std::vector<Object*>> bySerial;
    };

    template <class Object>
    void enter(Registry<Object>& registry, Object* object, uint16_t connectionId, const wxString* serial);
    template <class Object>
    bool leave(Registry<Object>& registry, Object* object, uint16_t connectionId, const wxString* serial);
    // Binds or unbinds the ids of one kind of object.
    void bindIds(bool handlers, bool bind);
    template <class Object>
    void targetsOf(const Registry<Object>& registry, const Address& address, Targets<Object>& out) const;

    mutable std::mutex mutex_;
    Registry<Connection> connections_;
    Registry<ProtocolHandler> handlers_;
    // Registered protocol handlers' connection ids and serials, for leaving.
    std::unordered_map<const ProtocolHandler*, std::pair<uint16_t, wxString>> handlerKeys_;
    uint64_t next_ = 0;
    Figures figures_;
};
