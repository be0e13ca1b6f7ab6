// The connection queries of the application interface. They answer from the
// connection manager's map, under its lock; while no connection manager
// exists no connection is known.
#include "app/LocalApplication.h"

#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/Transport.h"

wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId)
{
    return connectionManager ? connectionManager->getConnectionTransportAddress(connectionId) : wxString();
}

wxString LocalApplication::getSslPeerInfoString(uint16_t connectionId)
{
    wxString info;
    if (connectionManager)
        connectionManager->withConnection(connectionId, [&](Connection& connection) {
            if (Transport* transport = connection.getTransport())
                info = transport->getPeerCertificateInfo();
        });
    return info;
}
