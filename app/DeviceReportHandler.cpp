/*
 * Applies a server's device report to the connection's records, then decides whether that device
 * should be requested. The whole decision runs under the records lock, against the list just
 * updated. A request leaves either as a UseDevice event on the bus or through the scheduler, which
 * is given a delay in seconds.
 */
#include "app/DeviceReportHandler.h"

#include "app/AutoUseRules.h"
#include "app/UseScheduler.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"

namespace {

void postUse(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload request;
    request.address = address;
    request.connectionId = connectionId;
    bus::postPayload(EventId::UseDevice, request);
}

} // namespace

DeviceReportHandler::DeviceReportHandler(ConnectionRecords& records, AutoUseRules& rules, UseScheduler& scheduler)
    : records_(records), rules_(rules), scheduler_(scheduler)
{
}

void DeviceReportHandler::handleDeviceInfo(const DeviceEvent& report)
{
    auto locked = records_.lock();
    ConnectionState* state = locked.find(report.connectionId);
    if (!state)
        return;

    if (report.state != 0)
    {
        // Replaced where it stands, or new at the front.
        state->devices.push_front(report);
    }
    else
    {
        // State 0 means the device is gone. One that was not listed changes nothing; a listed one
        // also loses its port name, and the bit test below then ends the call.
        if (!state->devices.erase(report.address))
            return;
        state->comPortName.erase(report.address);
    }

    if (!(report.state & 1))
        return;
    // State 3 has both bits set, present and in use, so a pending bind is dropped; state 1 is
    // present and free and goes on.
    if (report.state & 2)
    {
        ConnectionRecords::takeFirst(records_.pendingBinds, report.address, report.connectionId);
        return;
    }

    // Present and free: no longer attached here.
    state->comPortName.erase(report.address);
    const wxString serverPart = records_.serverPartOf(*state->connection);
    if (rules_.read(serverPart, report).anyOn())
    {
        // A configured delay takes precedence: with 10, the use is scheduled in 10 seconds and the
        // kicked-off list is not consulted.
        const long delay = rules_.autoUseDelay();
        if (delay != 0)
            scheduler_.scheduleUse(report.address, report.connectionId, static_cast<int>(delay));
        else if (ConnectionRecords::takeFirst(records_.kickedOffDevices, report.address, report.connectionId))
            scheduler_.scheduleUse(report.address, report.connectionId, kKickedOffDelaySeconds);
        else
            postUse(report.address, report.connectionId);
        return;
    }
    if (ConnectionRecords::takeFirst(records_.pendingBinds, report.address, report.connectionId))
        postUse(report.address, report.connectionId);
}
