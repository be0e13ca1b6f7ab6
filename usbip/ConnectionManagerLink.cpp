#include "usbip/ConnectionManagerLink.h"

#include "connection/Connection.h"
#include "connection/ConnectionManager.h"

bool ConnectionManagerLink::queueToServer(uint16_t connectionId, MsgPtr msg)
{
    ConnectionManager* manager = manager_ ? manager_() : nullptr;
    bool queued = false;
    Connection* sender = nullptr;
    if (manager)
        queued = manager->withConnection(connectionId, [&](Connection& connection) {
            if (connection.claimTx())
                sender = &connection;
            else
                connection.queueTx(std::move(msg));
        });
    // Sent on this thread when nothing waits to be sent before it; outside
    // the map lock, which a slow send must not hold up. The turn keeps the
    // connection from being deleted meanwhile.
    if (sender)
        sender->sendClaimed(std::move(msg));
    return queued;
}

bool ConnectionManagerLink::serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision)
{
    ConnectionManager* manager = manager_ ? manager_() : nullptr;
    if (!manager)
        return false;
    return manager->withConnection(connectionId, [&](Connection& connection) {
        const std::array<uint8_t, 3> version = connection.serverVersion();
        *major = version[0];
        *minor = version[1];
        *revision = version[2];
    });
}

wxString ConnectionManagerLink::serverSerial(uint16_t connectionId)
{
    ConnectionManager* manager = manager_ ? manager_() : nullptr;
    return manager ? manager->getConnectionServerSerial(connectionId) : wxString();
}
