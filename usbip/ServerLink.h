#pragma once

#include <wx/string.h>

#include <cstdint>

#include "connection/MsgHeader.h"

// What the client driver needs of the server connections. In the program
// this is the connection manager's map (looked up under its map mutex) and
// each Connection's transmit list; tests put a fake server behind it.
class ServerLink
{
public:
    virtual ~ServerLink() = default;

    // Hands the message to the transmit list of that connection, waiting
    // while that list is full (only the driver's per-device threads call
    // this); when no connection has that id, or it closes meanwhile, the
    // message is freed and false is returned.
    virtual bool queueToServer(uint16_t connectionId, MsgPtr msg) = 0;

    // The server's version from its hub information; false when no
    // connection has that id.
    virtual bool serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision) = 0;

    // The connection's server serial, or the empty text when no connection
    // has that id.
    virtual wxString serverSerial(uint16_t connectionId) = 0;
};
