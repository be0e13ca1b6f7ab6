#include "usbip/ConnectionManagerLink.h"

#include "connection/Connection.h"
#include "connection/ConnectionManager.h"

bool ConnectionManagerLink::queueToServer(uint16_t connectionId, MsgPtr msg)
{
    ConnectionManager* manager = manager_ ? manager_() : nullptr;
    if (!manager || !msg)
        return false;
    // Room first, waited for outside the map lock: the caller is a device's
    // own thread, and its wait holds back only that device's kernel
    // requests (the kernel waits on its socket), never the reading of the
    // server's messages.
    std::shared_ptr<TransmitRoom> room;
    if (!manager->withConnection(connectionId,
                                 [&](Connection& connection) { room = connection.transmitRoom(); }))
        return false;
    const size_t cost = TransmitRoom::cost(msg.get());
    if (!room->reserve(cost))
        return false; // the connection closes
    bool placed = false;
    Connection* sender = nullptr;
    const bool queued = manager->withConnection(connectionId, [&](Connection& connection) {
        if (connection.transmitRoom() != room)
            return; // another connection took the id meanwhile
        placed = true;
        if (connection.claimTx())
            sender = &connection;
        else
            connection.queueReserved(std::move(msg));
    });
    if (!placed)
    {
        room->releaseOwn(cost);
        return false;
    }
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
