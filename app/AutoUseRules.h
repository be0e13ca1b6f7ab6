#pragma once

#include <wx/string.h>

#include <cstdint>

#include "app/ConnectionRecords.h"
#include "payloads/EventId.h"

class Application;
class ConfigRemover;
class UseScheduler;
class ToggleAutoUsePayload;
class QualifiedAddressPayload;
class ClearAutoUsePayload;

// The five auto-use rule values of one device, as texts ("1" is on).
struct RuleValues
{
    wxString kindAtAddress; // "/AutoShare/<server>.<product>.<vendor>.<address>"
    wxString kind;          // "/AutoShare/<server>.<product>.<vendor>"
    wxString address;       // "/AutoShare/<server>.<address>"
    wxString server;        // "/AutoShare/<server>"
    wxString all;           // "/AutoShare/All"

    bool anyOn() const;
};

// The auto-use rules: keys under /AutoShare, read whenever a decision is
// made (no copy in memory), and the requests that flip and clear them. A rule
// is on only when its value is exactly "1". Switching a rule on uses the
// matching free devices at once, after /General/AutoUseDelaySec.
class AutoUseRules
{
public:
    AutoUseRules(Application& app, ConnectionRecords& records, UseScheduler& scheduler, ConfigRemover& remover);

    // The rule keys. A server part holding control characters gives no key
    // (the empty text): it would break the settings file's lines. Such a
    // rule reads as off and is never written.
    static wxString allKey();
    static wxString serverKey(const wxString& serverPart);
    static wxString addressKey(const wxString& serverPart, uint32_t address);
    static wxString kindKey(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor);
    static wxString kindAtAddressKey(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor,
                                     uint32_t address);
    static bool isOn(const wxString& value) { return value == "1"; }
    // A setting text read as atoi does (leading decimal digits, else 0),
    // held to the range of an int: the delays it reads are counted in one.
    static long toNumber(const wxString& text);

    // A rule's value: "" for a missing key or for no key.
    wxString readRule(const wxString& key);
    // The five values for a device of a server (missing keys read as "").
    RuleValues read(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor, uint32_t address);
    RuleValues read(const wxString& serverPart, const DeviceEvent& device);
    // The rule that applies to a device, for the client state document:
    // "all", "server", "devicePort", "device", "port" or "not-set".
    wxString appliedRuleName(const wxString& serverPart, const DeviceEvent& device);
    static const char* appliedRuleName(const RuleValues& values);

    // The rules of the devices of one server, for a report that reads them
    // for every device: the rule for all devices and the server's rule are
    // read once, and each device's own rules with keys made without a
    // format. The values are those `read` gives.
    class ServerReader
    {
    public:
        ServerReader(AutoUseRules& rules, const wxString& serverPart);
        const wxString& serverRule() const { return server_; }
        RuleValues read(const DeviceEvent& device);

    private:
        AutoUseRules& rules_;
        wxString prefix_; // "/AutoShare/<server part>", empty for no key
        wxString server_;
        wxString all_;
    };
    // Stopping a device this client uses: every one of its five rules that
    // is "1" becomes "0".
    void switchOffForStop(const wxString& serverPart, const DeviceEvent& device);
    // A failed use: "0" is written to the device-level rules, and to the
    // server rule and the rule for all devices unless `keepServerRules`.
    void switchOffAfterFailure(const wxString& serverPart, const DeviceEvent& device, bool keepServerRules);
    // /General/AutoUseDelaySec as a number of seconds.
    long autoUseDelay();
    // Uses a device now: at once with no delay, else after the delay.
    void useNow(uint32_t address, uint16_t connectionId);
    // Flips a "1"/"0" setting ("1" becomes "0", anything else "1"), writes
    // it (flushed) and returns the new value; no key flips nothing ("").
    wxString toggle(const wxString& key);

    // Bus handlers (main thread).
    void handleToggleAutoUseAll();
    void handleToggleAutoUseHub(const ToggleAutoUsePayload& payload);
    void handleToggleAutoUseDevicePort(const ToggleAutoUsePayload& payload);
    void handleToggleAutoUseDevice(const ToggleAutoUsePayload& payload);
    void handleToggleAutoUsePort(const ToggleAutoUsePayload& payload);
    void handleAutoUseDevicePortRequest(const QualifiedAddressPayload& payload);
    void handleAutoUseDeviceRequest(const QualifiedAddressPayload& payload);
    void handleAutoUsePortRequest(const QualifiedAddressPayload& payload);
    void handleAutoUseHubRequest(const wxString& serverName);
    void handleClearAutoUse(const ClearAutoUsePayload& payload);

    // Builds the flip request of one offered device and posts it with `id`
    // (ToggleAutoUseDevicePort, ToggleAutoUseDevice or ToggleAutoUsePort).
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, EventId id);

private:
    enum class DeviceRule { KindAtAddress, Kind, Address };
    void flipDeviceRule(const ToggleAutoUsePayload& payload, DeviceRule rule);
    // The server match text of the server rule's request: name or serial,
    // and "|" with the interface name when qualifying by interface.
    wxString serverMatchText(const wxString& serverName, const wxString& serverSerial,
                             const wxString& interfaceName);
    // A rule's write: none for no key.
    void writeRule(const wxString& key, const wxString& value);
    // Whether rule keys can be formed from the server part; when not, says
    // so (once a second per connection).
    bool keyable(const wxString& serverPart, uint16_t connectionId);

    Application& app_;
    ConnectionRecords& records_;
    UseScheduler& scheduler_;
    ConfigRemover& remover_;
};
