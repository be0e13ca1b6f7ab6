#pragma once

#include "app/AutoUseRules.h"
#include "app/BindResults.h"
#include "app/ClientStateDocument.h"
#include "app/ConnectionRecords.h"
#include "app/DelayedUseScheduler.h"
#include "app/DevicePasswords.h"
#include "app/DeviceReportHandler.h"
#include "app/DeviceUse.h"
#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "app/TextReports.h"

class Application;
class ConfigRemover;

// The application's records of connections and devices and everything it
// decides from them: device reports, auto-use rules, use and stop using,
// bind results, hooks, saved passwords and the state reports. The
// application owns one and delegates its bus handlers to the parts.
class DeviceServices
{
public:
    DeviceServices(Application& app, ConfigRemover& remover, DevicePasswords::StorePath passwordStorePath,
                   DeviceUse::EnsureClientDriver ensureClientDriver);
    DeviceServices(const DeviceServices&) = delete;
    DeviceServices& operator=(const DeviceServices&) = delete;

    // Members in construction order (each part uses those above it).
    ConnectionRecords records;
    DelayedUseScheduler scheduler;
    HookRunner hookRunner;
    AutoUseRules rules;
    EventHooks hooks;
    DevicePasswords passwords;
    DeviceReportHandler reports;
    DeviceUse use;
    BindResults bindResults;
    ClientStateDocument stateDocument;
    TextReports textReports;
};
