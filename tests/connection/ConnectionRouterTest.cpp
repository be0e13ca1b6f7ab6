// The one handler per bus id for what concerns one connection: an event
// reaches the one connection or protocol handler it names, however many
// there are, with as many bindings on the application and as many handler
// calls for 16, 64 or 256 connections; those named by a server serial, or
// -1, reach each of them newest first, as bound handlers would.

#include <gtest/gtest.h>

#include <map>

#include "connection/Connection.h"
#include "connection/ConnectionRouter.h"
#include "connection/ProtocolHandler.h"
#include "connection/TCPTransport.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/StringPayload.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"

using namespace zvtest;

namespace {

// The handlers bound on the application, each a place the library looks at
// for every event.
struct Bindings : wxEvtHandler
{
    static size_t of(const wxEvtHandler& handler)
    {
        const DynamicEvents* table = handler.*(&Bindings::m_dynamicEvents);
        size_t n = 0;
        if (table)
            for (const auto* entry : *table)
                n += entry != nullptr;
        return n;
    }
};

// Connections that never connect (their threads do nothing), each with a
// protocol handler registered as the connection's would be.
struct Fleet
{
    explicit Fleet(size_t count, const std::function<wxString(uint16_t)>& serial = {})
    {
        const auto idle = [](std::function<void()>) { return std::thread([] {}); };
        for (uint16_t id = 1; id <= count; ++id)
        {
            auto* transport = new TCPTransport(-1, &app, "127.0.0.1", 7575, false);
            const wxString name = serial ? serial(id) : wxString::Format("SERIAL-%u", static_cast<unsigned>(id));
            connections[id] = std::make_unique<Connection>(id, name, transport, &app, DriverLookup(), false, idle);
            handlers[id] = std::make_unique<ProtocolHandler>(connections[id].get(), DriverLookup());
            handlers[id]->bindBusHandlers();
        }
    }
    ~Fleet()
    {
        handlers.clear();
        connections.clear();
        pumpIdle();
    }

    size_t sending() const
    {
        size_t n = 0;
        for (const auto& entry : connections)
            n += entry.second->transmitRoom()->answerBytes() != 0;
        return n;
    }

    FakeApplication app;
    std::map<uint16_t, std::unique_ptr<Connection>> connections;
    std::map<uint16_t, std::unique_ptr<ProtocolHandler>> handlers;
};

DeviceEvent massStorage(uint16_t connectionId, uint32_t address)
{
    DeviceEvent device;
    device.connectionId = connectionId;
    device.address = address;
    device.state = 1;
    device.numConfigurations = 1;
    device.firstInterfaceClass = 8;
    return device;
}

TEST(ConnectionRouter, TheWorkForOneEventDoesNotGrowWithTheConnections)
{
    std::vector<size_t> bindings;
    for (size_t count : {16, 64, 256})
    {
        SCOPED_TRACE(count);
        Fleet fleet(count);
        bindings.push_back(Bindings::of(*wxTheApp));
        const ConnectionRouter::Figures before = ConnectionRouter::instance().figures();

        // A device report and a use request for one connection each.
        const uint16_t reported = static_cast<uint16_t>(count / 2);
        const uint16_t used = static_cast<uint16_t>(count - 1);
        bus::postPayload(EventId::DeviceInfo, massStorage(reported, 5));
        QualifiedAddressPayload use;
        use.connectionId = used;
        use.address = 7;
        bus::postPayload(EventId::PerformUseDevice, use);
        pumpIdle();

        const ConnectionRouter::Figures after = ConnectionRouter::instance().figures();
        EXPECT_EQ(after.events - before.events, 2u);
        EXPECT_EQ(after.calls - before.calls, 2u);
        for (const auto& [id, handler] : fleet.handlers)
            EXPECT_EQ(handler->isMassStorageDevice(5), id == reported) << id;
        EXPECT_EQ(fleet.sending(), 1u);
        EXPECT_NE(fleet.connections[used]->transmitRoom()->answerBytes(), 0u);
    }
    EXPECT_EQ(bindings[1], bindings[0]);
    EXPECT_EQ(bindings[2], bindings[0]);
}

// A request of another class than its id carries is reported once, not
// once per connection, and reaches no connection.
TEST(ConnectionRouter, APayloadOfTheWrongClassIsReportedOnce)
{
    Fleet fleet(64);
    AssertCapture capture;
    StringPayload wrong;
    wrong.string = "1";
    bus::postPayload(EventId::PerformUseDevice, wrong);
    pumpIdle();
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_EQ(fleet.sending(), 0u);
}

// Requests by server serial reach every connection of that serial, newest
// first, and go on; the one that answers alone (the reverse-client list)
// reaches the newest only; an event for nobody's connection goes on to the
// handlers bound before the router.
TEST(ConnectionRouter, RequestsBySerialReachEachConnectionOfIt)
{
    BusRecorder older({EventId::PerformListReverseClients, EventId::PerformRenameServer, EventId::PerformUseDevice});
    Fleet fleet(6, [](uint16_t id) { return id % 2 ? wxString("SHARED") : wxString::Format("OWN-%u", id); });

    StringPayload serial;
    serial.string = "SHARED";
    bus::postPayload(EventId::PerformListReverseClients, serial);
    pumpIdle();
    EXPECT_EQ(fleet.sending(), 1u);
    EXPECT_NE(fleet.connections[5]->transmitRoom()->answerBytes(), 0u);
    EXPECT_EQ(older.count(EventId::PerformListReverseClients), 0u);

    RenameServerPayload rename;
    rename.serverSerial = "SHARED";
    rename.serverName = "Lab";
    bus::postPayload(EventId::PerformRenameServer, rename);
    pumpIdle();
    EXPECT_EQ(fleet.sending(), 3u);
    EXPECT_EQ(older.count(EventId::PerformRenameServer), 1u);

    QualifiedAddressPayload nobodys;
    nobodys.connectionId = 99;
    bus::postPayload(EventId::PerformUseDevice, nobodys);
    pumpIdle();
    EXPECT_EQ(older.count(EventId::PerformUseDevice), 1u);
    EXPECT_EQ(fleet.sending(), 3u);
}

} // namespace
