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
    // A failure's line comes at most once a second for each connection.
    void handlePortPowerControlAck(uint16_t connectionId, int32_t result);

    // A free text with the device's values in place of "$VENDOR_ID$" and
    // "$PRODUCT_ID$" (four lower-case hex digits).
    static wxString substitute(const wxString& text, const DeviceEvent& device);
    // An event-hook entry "KEY=COMMAND" with the device's values in place of
    // those two and of "$ADDRESS$" (decimal) and "$SERVER_SERIAL$", each part
    // on its own. In the key the serial goes in as it is; in the command,
    // which the shell runs, as one word the shell takes literally. False
    // when the serial would break the key (a "=", "/", "[", "]", a line break
    // or another control character there) or holds a line break or a NUL
    // where it is used.
    static bool substituteHookEntry(const wxString& text, const DeviceEvent& device, wxString* out);
    // The text as one shell word: in single quotes, each single quote in it
    // written as '\''.
    static wxString shellWord(const wxString& text);

private:
    void postDeviceCommand(const DeviceEvent& device, const wxString& text);

    Application& app_;
    ConnectionRecords& records_;
};
