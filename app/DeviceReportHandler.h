#pragma once

#include "app/ConnectionRecords.h"

class AutoUseRules;
class UseScheduler;

// Keeps the device lists of the records up to date from the servers' device
// reports, and decides at report time to use a device that is present and
// free: by an auto-use rule (at once or after /General/AutoUseDelaySec; three
// seconds after this client was kicked off it), or because the server left
// its bind pending.
class DeviceReportHandler
{
public:
    DeviceReportHandler(ConnectionRecords& records, AutoUseRules& rules, UseScheduler& scheduler);

    // Bus handler of DeviceInfo (main thread). The caller passes the event on.
    void handleDeviceInfo(const DeviceEvent& report);

    // The delay before a device this client was kicked off is used again.
    static constexpr int kKickedOffDelaySeconds = 3;

private:
    ConnectionRecords& records_;
    AutoUseRules& rules_;
    UseScheduler& scheduler_;
};
