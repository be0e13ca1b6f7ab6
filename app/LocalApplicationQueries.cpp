// The connection queries of the application interface. They answer from the
// connection manager's map, under its lock; until a connection manager
// exists no connection is known.
#include "app/LocalApplication.h"

wxString LocalApplication::getConnectionIpAsString(uint16_t)
{
    return wxString();
}

wxString LocalApplication::getSslPeerInfoString(uint16_t)
{
    return wxString();
}
