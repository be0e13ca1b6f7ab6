#pragma once

#include "usbip/ServerLink.h"

class Application;

// The client driver's road to the servers in the program: the application's
// connection manager, whose map lock is held while a message is handed to a
// connection's transmit list, so the connection cannot go away meanwhile.
// When the connection has nothing to send before it, the caller (a USB/IP
// receive thread) sends the message itself, after releasing the lock.
class ConnectionManagerLink : public ServerLink
{
public:
    explicit ConnectionManagerLink(Application* application) : application_(application) {}

    bool queueToServer(uint16_t connectionId, MsgHeader* msg) override;
    bool serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision) override;
    wxString serverSerial(uint16_t connectionId) override;

private:
    Application* application_;
};
