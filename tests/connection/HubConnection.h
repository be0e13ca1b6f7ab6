#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "connection/Connection.h"
#include "payloads/ConnectionEvent.h"
#include "tests/connection/DriverStandIn.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/testserver/HubScript.h"

namespace zvtest {

// One connection of the program to one scripted test server on loopback:
// the server, the application settings, a driver stand-in, the recorded
// connection reports, and the Connection itself over a TCP transport.
class HubConnection
{
public:
    struct Options
    {
        zvts::HubScript script;
        zvts::ServerOptions server;
        uint16_t connectionId = 1;
        bool withDriver = true;
        // The driver the connection hands messages to instead of `driver`.
        DriverLookup driverLookup;
        // TLS to the server (set its TLS options and the CA file too).
        bool tls = false;
        // Settings written before the connection is made.
        std::function<void(FakeApplication&)> configure;
        // Port to connect to instead of the server's (for failed connects).
        int portOverride = 0;
        // How the server came to the client: by default the user listed it.
        ServerOrigin origin = ServerOrigin::Listed;
    };

    HubConnection();
    explicit HubConnection(Options options);
    ~HubConnection();

    // Starts the connection (done by the constructor unless `deferStart`).
    void start();

    // Waits (pumping events) for a report of this connection with `state`.
    bool waitForState(int state, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitBound() { return waitForState(3); }
    // The reports of this connection so far.
    std::vector<ConnectionEvent> reports() const;

    // Requests the close and waits for the Closed report.
    bool close(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The server's session with this client.
    std::shared_ptr<zvts::Session> session() { return server.session(0); }

    zvts::TestServer server;
    FakeApplication app;
    DriverStandIn driver;
    BusRecorder reportsRecorder{{EventId::ConnectionStateChanged}};
    std::unique_ptr<Connection> connection;
    Options options;
};

} // namespace zvtest
