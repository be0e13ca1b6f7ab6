/*
 * Turns one power-cycle request into two bus messages for the same address and connection, the
 * second posted from the timer's callback.
 */
#include "app/PortPowerCycler.h"

#include "app/ThreadDelayTimer.h"
#include "payloads/Bus.h"
#include "payloads/PortPowerControlPayload.h"

PortPowerCycler::PortPowerCycler(std::unique_ptr<DelayTimer> timer)
    : timer_(timer ? std::move(timer) : std::make_unique<ThreadDelayTimer>())
{
}

PortPowerCycler::~PortPowerCycler()
{
    stop();
}

void PortPowerCycler::handlePortPowerCycle(uint32_t address, uint16_t connectionId)
{
    postPortPower(address, connectionId, false);
    // The callback holds copies of both numbers and calls a static function, so it needs no
    // pointer to the cycler.
    timer_->schedule(kOffTime, [address, connectionId] { postPortPower(address, connectionId, true); });
}

void PortPowerCycler::stop()
{
    timer_->cancelAll();
}

void PortPowerCycler::postPortPower(uint32_t address, uint16_t connectionId, bool on)
{
    PortPowerControlPayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.on = on ? 1 : 0;
    bus::postPayload(EventId::PerformPortPowerControl, request);
}
