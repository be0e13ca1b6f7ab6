/*
 * Translates user commands on devices into bus requests, using the connection records to find the
 * device and its values. A custom event is tried as a command word, then as a port power switch,
 * then as an event hook, and otherwise goes out as free text. Hook entries become configuration
 * text and a shell command, so the serial reported by the server is checked and quoted before it
 * goes in. The records stay locked while device data from them is in use.
 */
#include "app/DeviceCommands.h"

#include <wx/log.h>

#include <functional>

#include "app/ConnectionRecords.h"
#include "app/PortPowerCycler.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerText.h"
#include "payloads/SetDeviceNicknamePayload.h"

namespace {

// The command words of a custom device event that become a request with
// the device's address (whole text, exact case).
struct CommandWord
{
    const char* text;
    EventId request;
};

const CommandWord kCommandWords[] = {
    {"power_cycle_port", EventId::PortPowerCycle},
    {"claim_port", EventId::PerformClaimPort},
    {"release_port", EventId::PerformReleasePort},
    {"autoprobe_off", EventId::PerformAutoprobeOff},
    {"autoprobe_on", EventId::PerformAutoprobeOn},
};

// A device is in use through this client's connection when it is present
// and bound to the connection it was reported on.
constexpr uint8_t kPresentBit = 1;

bool hasAny(const wxString& text, const std::function<bool(wxUniChar)>& test)
{
    for (wxUniChar c : text)
        if (test(c))
            return true;
    return false;
}

} // namespace

DeviceCommands::DeviceCommands(Application& app, ConnectionRecords& records) : app_(app), records_(records)
{
}

void DeviceCommands::handleCustomDeviceEvent(uint32_t address, uint16_t connectionId, const wxString& text)
{
    // The lock is held until the handler returns, because record and the device references point
    // into the locked records.
    auto locked = records_.lock();
    ConnectionState* record = locked.find(connectionId);
    if (!record)
        return;
    for (const DeviceEvent& device : record->devices)
        if (device.address == address && device.connectionId == connectionId)
            postDeviceCommand(device, text);
}

void DeviceCommands::postDeviceCommand(const DeviceEvent& device, const wxString& text)
{
    // These words must be tested first; further down they would be sent out as free text.
    for (const CommandWord& word : kCommandWords)
    {
        if (text == word.text)
        {
            QualifiedAddressPayload request;
            request.address = device.address;
            request.connectionId = device.connectionId;
            bus::postPayload(word.request, request);
            return;
        }
    }
    if (text == "port=on" || text == "port=off")
    {
        PortPowerCycler::postPortPower(device.address, device.connectionId, text == "port=on");
        return;
    }

    AddressConnIdStringPayload request;
    request.address = device.address;
    request.connectionId = device.connectionId;
    // The prefix matches in any letter case, but the text itself is passed on with its case
    // unchanged.
    if (!text.Upper().StartsWith("ONCLIENT"))
    {
        request.string = substitute(text, device);
        bus::postPayload(EventId::PerformCustomDeviceEvent, request);
        return;
    }
    // On failure request.string has not been touched and nothing is posted, so no partly filled
    // entry can be stored.
    if (!substituteHookEntry(text, device, &request.string))
    {
        wxLogError("Event hook not set for device %u of connection %u: its server serial cannot be part of it",
                   device.address, static_cast<unsigned>(device.connectionId));
        return;
    }
    bus::postPayload(EventId::SetConfigEntry, request);
}

wxString DeviceCommands::substitute(const wxString& text, const DeviceEvent& device)
{
    wxString out = text;
    // Padded with zeros to four digits: 0x46d becomes "046d".
    out.Replace("$VENDOR_ID$", wxString::Format("%04x", static_cast<unsigned>(device.idVendor)));
    out.Replace("$PRODUCT_ID$", wxString::Format("%04x", static_cast<unsigned>(device.idProduct)));
    return out;
}

bool DeviceCommands::substituteHookEntry(const wxString& text, const DeviceEvent& device, wxString* out)
{
    // Split before substituting: a "=" in the serial does not move the
    // border between key and command.
    const int equals = text.Find('=');
    // Only the first "=" splits the entry: "onClientX=run a=b" has the key "onClientX" and the
    // command "run a=b". Without one, the whole text is the key.
    wxString key = equals == wxNOT_FOUND ? text : text.Left(equals);
    wxString command = equals == wxNOT_FOUND ? wxString() : text.Mid(equals + 1);
    const wxString& serial = device.serverSerial;
    // Looked up in the unsubstituted text, so an unusual serial blocks only the entries that ask
    // for it.
    const bool inKey = key.Contains("$SERVER_SERIAL$");
    const bool inCommand = command.Contains("$SERVER_SERIAL$");
    // This applies to the command as well, since shellWord leaves line breaks and NUL characters
    // as they are.
    if ((inKey || inCommand) && hasAny(serial, [](wxUniChar c) { return c == '\n' || c == '\r' || c == 0; }))
        return false;
    // The key names a configuration entry: its group separator, the file's
    // section brackets and the entry's "=" must not come from the server.
    if (inKey && (servertext::hasControl(serial) ||
                  hasAny(serial, [](wxUniChar c) { return c == '=' || c == '/' || c == '[' || c == ']'; })))
        return false;

    const wxString address = wxString::Format("%u", device.address);
    // The serial goes in last. A serial that itself contains "$ADDRESS$" or "$VENDOR_ID$"
    // therefore stays as it is instead of being expanded.
    key = substitute(key, device);
    key.Replace("$ADDRESS$", address);
    key.Replace("$SERVER_SERIAL$", serial);
    *out = key;
    if (equals == wxNOT_FOUND)
        return true;
    command = substitute(command, device);
    command.Replace("$ADDRESS$", address);
    // The quotes come with the replacement: for the serial "a b", "run $SERVER_SERIAL$" becomes
    // "run 'a b'".
    command.Replace("$SERVER_SERIAL$", shellWord(serial));
    *out += "=" + command;
    return true;
}

wxString DeviceCommands::shellWord(const wxString& text)
{
    wxString quoted = text;
    // Within single quotes the shell has no escape, so each quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. This must happen before the outer quotes
    // are added, or they would be replaced too.
    quoted.Replace("'", "'\\''");
    return "'" + quoted + "'";
}

void DeviceCommands::handleStopUsingAllLocal()
{
    auto locked = records_.lock();
    for (const auto& [connectionId, record] : locked.states())
    {
        for (const DeviceEvent& device : record->devices)
        {
            // state is tested as a bit field, so 1 and 3 pass while 2 does not. The comparison of
            // the two identifiers leaves out devices bound through another connection.
            if ((device.state & kPresentBit) && device.boundConnectionUUID == device.connectionUUID)
            {
                // Straight to the protocol handler: no hook runs and no
                // auto-use rule changes.
                QualifiedAddressPayload request;
                request.address = device.address;
                request.connectionId = connectionId;
                bus::postPayload(EventId::PerformStopUsingDevice, request);
            }
        }
    }
}

void DeviceCommands::handleSetDeviceNickname(uint32_t address, uint16_t connectionId, const wxString& nickname)
{
    auto locked = records_.lock();
    ConnectionState* record = locked.find(connectionId);
    if (!record)
        return;
    const DeviceEvent* device = nullptr;
    for (const DeviceEvent& candidate : record->devices)
    {
        // The first device with this address is taken.
        if (candidate.address == address)
        {
            device = &candidate;
            break;
        }
    }
    if (!device)
        return;
    SetDeviceNicknamePayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.nickname = nickname;
    // With this setting both ids get the fixed value 0xffff and no serial is filled in, so of the
    // device's own values the request carries only the address.
    if (app_.readBool("/General/QualifyNicknameByAddress", false))
    {
        request.idVendor = 0xffff;
        request.idProduct = 0xffff;
    }
    else
    {
        request.idVendor = device->idVendor;
        request.idProduct = device->idProduct;
        // On unless configured otherwise. When it is off, deviceSerial keeps the payload's initial
        // value and the nickname request identifies the device by its ids without a serial.
        if (app_.readBool("/General/QualifyNicknameBySerial", true))
            request.deviceSerial = device->deviceSerial;
    }
    bus::postPayload(EventId::PerformSetDeviceNickname, request);
}

// Forwards the request unchanged and needs no record, which is why it can be static.
void DeviceCommands::handleIgnoreDevice(const IgnoreDevicePayload& request)
{
    bus::postPayload(EventId::PerformIgnoreDevice, request);
}

void DeviceCommands::handlePortPowerControlAck(uint16_t connectionId, int32_t result)
{
    if (result == 0)
        return;
    // Asked only after a failure, so successful results do not touch the limit on log lines. An
    // empty result means no line is due now; otherwise its text is appended to the message.
    if (const auto note = records_.serverLineDue(connectionId, ServerLine::PortPowerError))
        wxLogError("Error %d switching port power, please see server log for more details%s", static_cast<int>(result),
                   *note);
}
