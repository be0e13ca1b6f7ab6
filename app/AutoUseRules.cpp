/*
 * Keeps the auto-use rules in the settings and acts on requests to change them. Static functions
 * form a key from a server part and device numbers, and reads and writes go through such keys. A
 * request that names only a device or a server is completed from the connection records and posted
 * as a toggle event; the toggle handlers then flip the setting. When it became "1", the matching
 * devices go to useNow, which posts the use request or hands it to the scheduler. Loops over
 * devices hold the records' lock throughout.
 */
#include "app/AutoUseRules.h"

#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "app/ConfigRemover.h"
#include "app/LocalApplication.h"
#include "app/UseScheduler.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/DecimalText.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerText.h"
#include "payloads/ToggleAutoUsePayload.h"

// One rule that is on is enough; missing rules are empty texts and count as off.
bool RuleValues::anyOn() const
{
    return AutoUseRules::isOn(kindAtAddress) || AutoUseRules::isOn(kind) || AutoUseRules::isOn(address) ||
           AutoUseRules::isOn(server) || AutoUseRules::isOn(all);
}

AutoUseRules::AutoUseRules(Application& app, ConnectionRecords& records, UseScheduler& scheduler,
                           ConfigRemover& remover)
    : app_(app), records_(records), scheduler_(scheduler), remover_(remover)
{
}

namespace {

// A server's serial or name as one level of a key: the settings read "/" as
// a level (and ".." as the level above), so a server could otherwise make a
// rule key name any other setting. Kept as it was where it holds no "/".
wxString oneLevel(const wxString& serverPart)
{
    // A part "a/b" becomes "a%2Fb". The result is later put in as an argument or as a plain
    // prefix, never as a format, so its percent sign stays as it is.
    wxString part = serverPart;
    part.Replace("/", "%2F");
    return part;
}

// A rule key for the server part; none when the part holds control
// characters, which would break the settings file's lines.
template <typename... Args>
wxString ruleKey(const wxString& format, const wxString& serverPart, Args... args)
{
    // The empty text stands for "no key" throughout: readRule, writeRule and toggle test for it,
    // so callers need no check of their own to stay clear of the settings.
    if (servertext::hasControl(serverPart))
        return wxString();
    return wxString::Format(format, oneLevel(serverPart), args...);
}

} // namespace

wxString AutoUseRules::allKey()
{
    return "/AutoShare/All";
}

wxString AutoUseRules::serverKey(const wxString& serverPart)
{
    return ruleKey("/AutoShare/%s", serverPart);
}

wxString AutoUseRules::addressKey(const wxString& serverPart, uint32_t address)
{
    return ruleKey("/AutoShare/%s.%u", serverPart, address);
}

// The product comes before the vendor: part "S1", product 2, vendor 16 gives "/AutoShare/S1.2.16".
// Swapping the two would leave rules already stored unread.
wxString AutoUseRules::kindKey(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor)
{
    return ruleKey("/AutoShare/%s.%d.%d", serverPart, int(idProduct), int(idVendor));
}

wxString AutoUseRules::kindAtAddressKey(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor,
                                        uint32_t address)
{
    return ruleKey("/AutoShare/%s.%d.%d.%u", serverPart, int(idProduct), int(idVendor), address);
}

wxString AutoUseRules::readRule(const wxString& key)
{
    return key.empty() ? wxString() : app_.readString(key, wxEmptyString);
}

void AutoUseRules::writeRule(const wxString& key, const wxString& value)
{
    if (!key.empty())
        app_.writeString(key, value);
}

// Gives false even when the warning is held back: the limit applies to the log line, not to the
// answer.
bool AutoUseRules::keyable(const wxString& serverPart, uint16_t connectionId)
{
    if (!servertext::hasControl(serverPart))
        return true;
    if (const auto note = records_.serverLineDue(connectionId, ServerLine::UnkeyableServerPart))
        wxLogWarning("No auto-use rule is written for server \"%s\": the text holds control characters%s",
                     servertext::forLog(serverPart), *note);
    return false;
}

long AutoUseRules::toNumber(const wxString& text)
{
    // Text without leading digits gives 0, and "5s" gives 5. Where long is wider than int,
    // "3000000000" is held to 2147483647, so the casts to int at the callers do not change the
    // value.
    const long number = std::strtol(text.utf8_str(), nullptr, 10);
    return std::clamp<long>(number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// Five separate reads of the settings for each call. For many devices of one server, ServerReader
// saves the two that do not depend on the device.
RuleValues AutoUseRules::read(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    RuleValues values;
    values.kindAtAddress = readRule(kindAtAddressKey(serverPart, idProduct, idVendor, address));
    values.kind = readRule(kindKey(serverPart, idProduct, idVendor));
    values.address = readRule(addressKey(serverPart, address));
    values.server = readRule(serverKey(serverPart));
    values.all = readRule(allKey());
    return values;
}

RuleValues AutoUseRules::read(const wxString& serverPart, const DeviceEvent& device)
{
    return read(serverPart, device.idProduct, device.idVendor, device.address);
}

wxString AutoUseRules::appliedRuleName(const wxString& serverPart, const DeviceEvent& device)
{
    return appliedRuleName(read(serverPart, device));
}

// The first rule that is on wins, and the order is part of the result: the two broad rules come
// before the device's own. With both the rule for all devices and the kind rule at "1", the answer
// is "all".
const char* AutoUseRules::appliedRuleName(const RuleValues& values)
{
    if (isOn(values.all))
        return "all";
    if (isOn(values.server))
        return "server";
    if (isOn(values.kindAtAddress))
        return "devicePort";
    if (isOn(values.kind))
        return "device";
    if (isOn(values.address))
        return "port";
    return "not-set";
}

// The server's rule is read with prefix_, so prefix_ must stay declared before server_ in the
// class: members are initialized in the order of declaration. Both values are copies, so a reader
// made before a rule changes goes on giving the old one; make one for each report.
AutoUseRules::ServerReader::ServerReader(AutoUseRules& rules, const wxString& serverPart)
    : rules_(rules), prefix_(serverKey(serverPart)), server_(rules.readRule(prefix_)), all_(rules.readRule(allKey()))
{
}

RuleValues AutoUseRules::ServerReader::read(const DeviceEvent& device)
{
    RuleValues values;
    values.server = server_;
    values.all = all_;
    // Without a usable server part there are no device keys, but the rule for all devices still
    // counts and is already filled in.
    if (prefix_.empty())
        return values;
    // The keys of kindAtAddressKey, kindKey and addressKey.
    wxString kind = prefix_;
    kind += '.';
    appendDecimal(kind, device.idProduct);
    kind += '.';
    appendDecimal(kind, device.idVendor);
    wxString kindAtAddress = kind;
    kindAtAddress += '.';
    appendDecimal(kindAtAddress, device.address);
    wxString address = prefix_;
    address += '.';
    appendDecimal(address, device.address);
    values.kindAtAddress = rules_.readRule(kindAtAddress);
    values.kind = rules_.readRule(kind);
    values.address = rules_.readRule(address);
    return values;
}

void AutoUseRules::switchOffForStop(const wxString& serverPart, const DeviceEvent& device)
{
    const wxString keys[] = {
        kindAtAddressKey(serverPart, device.idProduct, device.idVendor, device.address),
        kindKey(serverPart, device.idProduct, device.idVendor),
        addressKey(serverPart, device.address),
        serverKey(serverPart),
        allKey(),
    };
    // Only rules that are on are written, so stopping a device adds no keys for rules that were
    // never set. An empty key reads as off and is passed over.
    for (const wxString& key : keys)
        if (isOn(readRule(key)))
            writeRule(key, "0");
}

void AutoUseRules::switchOffAfterFailure(const wxString& serverPart, const DeviceEvent& device,
                                         bool keepServerRules)
{
    // This comes before the keyable test because the key for all devices holds no server part: it
    // can be switched off even for a server whose own rules have no key.
    if (!keepServerRules)
        writeRule(allKey(), "0");
    if (!keyable(serverPart, device.connectionId))
        return;
    if (!keepServerRules)
        writeRule(serverKey(serverPart), "0");
    // Written without reading first, unlike in switchOffForStop: a device-level rule that was
    // missing is there as "0" afterwards.
    writeRule(kindAtAddressKey(serverPart, device.idProduct, device.idVendor, device.address), "0");
    writeRule(kindKey(serverPart, device.idProduct, device.idVendor), "0");
    writeRule(addressKey(serverPart, device.address), "0");
}

long AutoUseRules::autoUseDelay()
{
    return toNumber(app_.readString("/General/AutoUseDelaySec", "0"));
}

void AutoUseRules::useNow(uint32_t address, uint16_t connectionId)
{
    const long delay = autoUseDelay();
    // Only exactly zero posts the request at once. Any other number, a negative one too, goes to
    // the scheduler.
    if (delay != 0)
    {
        scheduler_.scheduleUse(address, connectionId, static_cast<int>(delay));
        return;
    }
    QualifiedAddressPayload request;
    request.address = address;
    request.connectionId = connectionId;
    bus::postPayload(EventId::UseDevice, request);
}

wxString AutoUseRules::toggle(const wxString& key)
{
    // The empty text returned for no key is not "1", so callers that compare with "1" use no
    // device.
    return key.empty() ? wxString() : toggleConfigFlag(&app_, key);
}

void AutoUseRules::handleToggleAutoUseAll()
{
    // Switching the rule off ends here: devices already in use are left as they are.
    if (toggle(allKey()) != "1")
        return;
    auto locked = records_.lock();
    for (auto& [id, state] : locked.states())
        for (const DeviceEvent& device : state->devices)
            if (!(device.state & 2))
                useNow(device.address, device.connectionId);
}

// The two settings are read on each call, so both sides of a comparison follow the same choice.
// For name "Lab", serial "77" and interface "eth0" the text is "77" by default, and "Lab|eth0"
// with both settings on.
wxString AutoUseRules::serverMatchText(const wxString& serverName, const wxString& serverSerial,
                                       const wxString& interfaceName)
{
    wxString text = app_.readBool("/General/QualifyByName", false) ? serverName : serverSerial;
    if (app_.readBool("/General/QualifyByInterface", false))
        text << "|" << interfaceName;
    return text;
}

void AutoUseRules::handleToggleAutoUseHub(const ToggleAutoUsePayload& payload)
{
    const wxString part = records_.qualifyAddress(payload.serverName, payload.serverSerial,
                                                  payload.serverInterfaceName);
    // The order matters: keyable goes first, so that a server part without a key is reported and
    // nothing is flipped.
    if (!keyable(part, payload.connectionId) || toggle(serverKey(part)) != "1")
        return;
    const wxString wanted = serverMatchText(payload.serverName, payload.serverSerial, payload.serverInterfaceName);
    auto locked = records_.lock();
    for (auto& [id, state] : locked.states())
    {
        const ConnectionEvent& connection = *state->connection;
        // Connections are matched by this text and not by their id, so several connections to the
        // same server all have their devices used.
        if (serverMatchText(connection.serverName, connection.serverSerial, connection.interfaceName) != wanted)
            continue;
        for (const DeviceEvent& device : state->devices)
            if (!(device.state & 2))
                useNow(device.address, device.connectionId);
    }
}

// Keeps at most one of a device's three own rules on: the chosen one is flipped and the other two
// are set to "0". With the kind rule at "1", flipping the address rule leaves only the address
// rule on. The others are cleared even when the flip switched the chosen rule off.
void AutoUseRules::flipDeviceRule(const ToggleAutoUsePayload& payload, DeviceRule rule)
{
    const wxString part = records_.qualifyAddress(payload.serverName, payload.serverSerial,
                                                  payload.serverInterfaceName);
    if (!keyable(part, payload.connectionId))
        return;
    const wxString kindAtAddress = kindAtAddressKey(part, payload.idProduct, payload.idVendor, payload.address);
    const wxString kind = kindKey(part, payload.idProduct, payload.idVendor);
    const wxString address = addressKey(part, payload.address);

    wxString own, firstOther, secondOther;
    switch (rule)
    {
    case DeviceRule::KindAtAddress:
        own = kindAtAddress, firstOther = kind, secondOther = address;
        break;
    case DeviceRule::Kind:
        own = kind, firstOther = kindAtAddress, secondOther = address;
        break;
    case DeviceRule::Address:
        own = address, firstOther = kindAtAddress, secondOther = kind;
        break;
    }
    // The state is the one copied when the request was built, not looked up again here.
    if (toggle(own) == "1" && !(payload.state & 2))
        useNow(payload.address, payload.connectionId);
    writeRule(firstOther, "0");
    writeRule(secondOther, "0");
}

void AutoUseRules::handleToggleAutoUseDevicePort(const ToggleAutoUsePayload& payload)
{
    flipDeviceRule(payload, DeviceRule::KindAtAddress);
}

void AutoUseRules::handleToggleAutoUseDevice(const ToggleAutoUsePayload& payload)
{
    flipDeviceRule(payload, DeviceRule::Kind);
}

void AutoUseRules::handleToggleAutoUsePort(const ToggleAutoUsePayload& payload)
{
    flipDeviceRule(payload, DeviceRule::Address);
}

void AutoUseRules::postToggleAutoUse(uint32_t address, uint16_t connectionId, EventId id)
{
    // Held to the end, since device and state point into the locked records while their fields are
    // copied. The posted request holds what the handler needs, without those pointers.
    auto locked = records_.lock();
    ConnectionState* state = nullptr;
    const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
    // A device that has gone since the request was made is dropped without a message.
    if (!device)
        return;
    ToggleAutoUsePayload request;
    // Rules name a server by its connection's serial, as every other reader of them does.
    request.serverSerial = state->connection->serverSerial;
    request.serverName = state->connection->serverName;
    request.serverInterfaceName = state->connection->interfaceName;
    request.idProduct = device->idProduct;
    request.idVendor = device->idVendor;
    request.address = device->address;
    request.connectionId = device->connectionId;
    request.state = device->state;
    bus::postPayload(id, request);
}

void AutoUseRules::handleAutoUseDevicePortRequest(const QualifiedAddressPayload& payload)
{
    postToggleAutoUse(payload.address, payload.connectionId, EventId::ToggleAutoUseDevicePort);
}

void AutoUseRules::handleAutoUseDeviceRequest(const QualifiedAddressPayload& payload)
{
    postToggleAutoUse(payload.address, payload.connectionId, EventId::ToggleAutoUseDevice);
}

void AutoUseRules::handleAutoUsePortRequest(const QualifiedAddressPayload& payload)
{
    postToggleAutoUse(payload.address, payload.connectionId, EventId::ToggleAutoUsePort);
}

void AutoUseRules::handleAutoUseHubRequest(const wxString& serverName)
{
    auto locked = records_.lock();
    for (auto& [id, state] : locked.states())
    {
        const ConnectionEvent& connection = *state->connection;
        if (connection.serverName != serverName)
            continue;
        ToggleAutoUsePayload request;
        request.serverSerial = connection.serverSerial;
        request.serverName = connection.serverName;
        request.serverInterfaceName = connection.interfaceName;
        bus::postPayload(EventId::ToggleAutoUseHub, request);
        // Stops at the first connection with this name: a second request for the same server would
        // flip its rule straight back.
        return;
    }
}

void AutoUseRules::handleClearAutoUse(const ClearAutoUsePayload& payload)
{
    // Only "*" clears, and it removes the whole group with the rules of all servers; any other
    // pattern does nothing.
    if (payload.pattern == "*")
        remover_.deleteGroup("AutoShare", true);
}
