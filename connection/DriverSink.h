#pragma once

#include <cstdint>
#include <functional>

#include "connection/MsgHeader.h"

// What the server connections need of the local client driver: a work list
// for the server messages it acts on, and the notice before a stop-using
// request. The client driver implements it.
class DriverSink
{
public:
    virtual ~DriverSink() = default;

    // Appends (message, connection id) to the driver's work list. Never
    // fails. (The id is signed to match the driver's own work items.)
    virtual void queueDriverWork(MsgPtr msg, int32_t connectionId) = 0;

    // Called just before a stop-using request for the device is sent.
    virtual void notifyStopUsing(uint32_t address, uint16_t connectionId) = 0;
};

// Finds the current driver at each use (the driver is created on demand, so
// it may appear after a connection started); null while there is none.
using DriverLookup = std::function<DriverSink*()>;
