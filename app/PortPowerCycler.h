#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/DelayTimer.h"

// The power cycle of the hub port a device sits on: the port is switched off
// at once and switched on again two seconds later, whatever the server
// answered to the first request (its answers arrive as PortPowerControlAck).
// The power-on waits on the cycler's own timer, so it cannot outlive the
// application; requests still waiting when the cycler is stopped are
// dropped.
class PortPowerCycler
{
public:
    static constexpr std::chrono::milliseconds kOffTime{2000};

    // Without a timer the cycler makes its own ThreadDelayTimer.
    explicit PortPowerCycler(std::unique_ptr<DelayTimer> timer = nullptr);
    ~PortPowerCycler();
    PortPowerCycler(const PortPowerCycler&) = delete;
    PortPowerCycler& operator=(const PortPowerCycler&) = delete;

    // Bus handler of PortPowerCycle (main thread): posts
    // PerformPortPowerControl off now and on after kOffTime.
    void handlePortPowerCycle(uint32_t address, uint16_t connectionId);

    // Drops the power-on requests not yet posted and waits for one being
    // posted (shutdown).
    void stop();

    // Posts one PerformPortPowerControl request.
    static void postPortPower(uint32_t address, uint16_t connectionId, bool on);

private:
    std::unique_ptr<DelayTimer> timer_;
};
