#pragma once

#include <atomic>
#include <functional>

#include "app/CustomCommands.h"
#include "app/DebugMode.h"
#include "app/DeviceCommands.h"
#include "app/LookupSwitches.h"
#include "app/PortPowerCycler.h"

class Application;
class ConnectionRecords;

// The application's handlers of the user's commands that are not about
// records and rules: the lookup switches, debug mode, the custom commands,
// the device commands and the port power cycle. The application owns one
// and delegates its bus handlers to the parts.
class CommandServices
{
public:
    // What the parts need of their owner: its state (debug mode, the debug
    // marker, the message trace switch) and its services.
    struct Owner
    {
        bool& debugMode;
        wxString& debugMarker;
        std::atomic<bool>& traceMessages;
        LookupSwitches::AutoFindDefault autoFindDefault;
        DebugMode::Environment debugEnvironment;
    };

    CommandServices(Application& app, ConnectionRecords& records, Owner owner);
    CommandServices(const CommandServices&) = delete;
    CommandServices& operator=(const CommandServices&) = delete;

    // Replaces the way a client driver is made sure of (debug mode and the
    // "DRIVER," command).
    void setEnsureClientDriver(const std::function<bool()>& ensureClientDriver);

    LookupSwitches lookups;
    DebugMode debug;
    CustomCommands custom;
    DeviceCommands devices;
    PortPowerCycler portPower;
};
