#pragma once

#include <functional>

#include "usbip/ServerLink.h"

class ConnectionManager;

// The client driver's road to the servers in the program: the connection
// manager, whose map lock is held while a message is handed to a
// connection's transmit list, so the connection cannot go away meanwhile.
// Before that, the caller (a USB/IP receive thread) waits, outside the lock,
// while the connection already holds its bound of the client's own data
// (TransmitRoom). When the connection has nothing to send before it, the
// caller sends the message itself, after releasing the lock.
class ConnectionManagerLink : public ServerLink
{
public:
    // Finds the connection manager at each use; null while there is none.
    using ManagerLookup = std::function<ConnectionManager*()>;

    explicit ConnectionManagerLink(ManagerLookup manager) : manager_(std::move(manager)) {}

    bool queueToServer(uint16_t connectionId, MsgPtr msg) override;
    bool serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision) override;
    wxString serverSerial(uint16_t connectionId) override;

private:
    const ManagerLookup manager_;
};
