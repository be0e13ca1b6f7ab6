#pragma once

// Records for the report golden texts: a logged-in server "Lab" with host
// name pi, a hub-only server without host name, and texts needing escapes.

#include "app/AutoUseRules.h"
#include "tests/app/RecordsFixture.h"

namespace recordstest {

class ReportsFixture : public ::testing::Test
{
protected:
    ReportsFixture() : remover(app), rules(app, records, scheduler, remover) {}

    ConnectionEvent lab()
    {
        ConnectionEvent c = makeConnection(1, 3, "SER1", "Lab");
        c.interfaceName = "eth0";
        c.serverMajor = 6;
        c.serverMinor = 0;
        c.serverRevision = 2;
        c.connectedTime = 1700000000; // 2023-11-14 22:13:20 on the local clock
        app.ips[1] = "10.0.0.5";
        return c;
    }

    ConnectionEvent hubOnly()
    {
        ConnectionEvent c = makeConnection(2, 3, "SER2", "Hub");
        c.hostname = "";
        c.host = "10.0.0.9";
        c.port = 7574;
        return c;
    }

    void addConnection(const ConnectionEvent& c) { records.handleConnectionStateChanged(c); }
    void addDevice(const DeviceEvent& d) { records.lock().find(d.connectionId)->devices.push_back(d); }

    TestApplication app;
    TestRemover remover;
    RecordingScheduler scheduler;
    ConnectionRecords records;
    AutoUseRules rules;
};

} // namespace recordstest
