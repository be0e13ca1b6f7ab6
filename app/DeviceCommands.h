#pragma once

#include <wx/string.h>

#include <cstdint>

class Application;
class ConnectionRecords;
class DeviceEvent;
class IgnoreDevicePayload;

// The user's commands on one device, or on every device this client uses,
// turned into requests to the protocol handler of the device's connection:
// the custom device event (a command word, an event-hook entry, or a free
// text for the server), stopping every device this client uses, the
// device's nickname on its server and the ignore request. Devices are
// looked up in the application's records; a device the records do not hold
// gets nothing.
class DeviceCommands
{
public:
    DeviceCommands(Application& app, ConnectionRecords& records);

    // Bus handlers (main thread).
    void handleCustomDeviceEvent(uint32_t address, uint16_t connectionId, const wxString& text);
    void handleStopUsingAllLocal();
    void handleSetDeviceNickname(uint32_t address, uint16_t connectionId, const wxString& nickname);
    static void handleIgnoreDevice(const IgnoreDevicePayload& request);
    static void handlePortPowerControlAck(int32_t result);

    // The text with the device's values in place of "$VENDOR_ID$" and
    // "$PRODUCT_ID$" (four lower-case hex digits) and, in an event-hook
    // entry, of "$ADDRESS$" (decimal) and "$SERVER_SERIAL$".
    static wxString substitute(const wxString& text, const DeviceEvent& device, bool hookEntry);
    // True when a value the server supplies may go into a stored hook
    // command as it is: only ASCII letters, digits, '.', '-' and '_'.
    static bool isPlainHookValue(const wxString& value);

private:
    void postDeviceCommand(const DeviceEvent& device, const wxString& text);

    Application& app_;
    ConnectionRecords& records_;
};
