/*
 * Connects a real client connection over loopback TCP to a server held by the same object. Control
 * goes through bus events: closing posts a request, and progress is read back from the recorded
 * state reports while the wait pumps.
 */
#include "tests/connection/HubConnection.h"

#include "connection/TCPTransport.h"
#include "payloads/Bus.h"

namespace zvtest {

HubConnection::HubConnection() : HubConnection(Options{}) {}

// Reads opts.server before opts is moved from, so server must stay declared ahead of options.
HubConnection::HubConnection(Options opts) : server(opts.server), options(std::move(opts))
{
    zvts::installHubScript(server, options.script);
    if (options.configure)
        options.configure(app);
    start();
}

HubConnection::~HubConnection()
{
    // Runs before any member is destroyed, so the connection goes while the app it points to still
    // exists.
    if (connection && connection->getState() != ConnectionStatus::Closed)
        close();
    connection.reset();
    pumpIdle();
}

void HubConnection::start()
{
    const int port = options.portOverride ? options.portOverride : server.port();
    auto* transport = new TCPTransport(-1, &app, "127.0.0.1", port, options.tls);
    // An explicit driverLookup wins over withDriver; with neither, the lookup yields null.
    DriverLookup lookup = options.withDriver ? driver.lookup() : DriverLookup([]() -> DriverSink* { return nullptr; });
    if (options.driverLookup)
        lookup = options.driverLookup;
    connection = std::make_unique<Connection>(options.connectionId, "127.0.0.1:" + std::to_string(port), transport,
                                              &app, lookup);
    connection->setOrigin(options.origin);
}

std::vector<ConnectionEvent> HubConnection::reports() const
{
    std::vector<ConnectionEvent> out;
    for (const BusRecorder::Record& record : reportsRecorder.records())
    {
        ConnectionEvent report;
        if (bus::readPayload(*record.event, report) && report.connectionId == options.connectionId)
            out.push_back(report);
    }
    return out;
}

bool HubConnection::waitForState(int state, std::chrono::milliseconds timeout)
{
    return pumpUntil(
        [&] {
            // Equality, not a bit test: Started alone does not satisfy Started | Bound. A report
            // recorded before the call counts too.
            for (const ConnectionEvent& report : reports())
                if (report.state == state)
                    return true;
            return false;
        },
        timeout);
}

bool HubConnection::close(std::chrono::milliseconds timeout)
{
    bus::postInt(EventId::CloseConnection, options.connectionId);
    return waitForState(ConnectionStatus::Closed, timeout);
}

} // namespace zvtest
