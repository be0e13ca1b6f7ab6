#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "app/DeviceList.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"

// The application's record of one connection: the latest connection report,
// the devices the server offers (newest first) and the local serial-port
// names reported for devices this client uses. Guarded by the records lock
// of ConnectionRecords.
class ConnectionState : public wxObject
{
public:
    std::unique_ptr<ConnectionEvent> connection;
    DeviceList devices;
    std::unordered_map<uint32_t, wxString> comPortName;

    // The device with this address and connection id, or null.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;

    // The serial-port names of the device, or null when none were reported.
    const wxString* comPortOf(uint32_t address) const;
};
