#include "app/TextReports.h"

#include <arpa/inet.h>
#include <array>
#include <ctime>
#include <functional>

#include "app/AutoUseRules.h"
#include "app/ConnectionRecords.h"
#include "payloads/AddressText.h"
#include "payloads/Application.h"
#include "payloads/Base58.h"
#include "payloads/DecimalText.h"
#include "payloads/ServerText.h"

namespace {

wxString ipText(const DeviceEvent& device)
{
    char text[64] = {};
    const bool haveV4 = device.boundConnectionIp != std::array<uint8_t, 4>{};
    if (haveV4)
        inet_ntop(AF_INET, device.boundConnectionIp.data(), text, sizeof text);
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text);
    return wxString::FromAscii(text);
}

wxString stateText(const ConnectionEvent& connection)
{
    const wxString error = connection.error ? " (error)" : "";
    switch (connection.state)
    {
    case 1:
        return "Connected" + error;
    case 4:
        return "Connecting" + error;
    default:
        return "Logged in" + error;
    }
}

wxString base58Text(const uint8_t* data, size_t length)
{
    char text[40];
    if (!base58Encode(data, length, text, sizeof text))
        return "";
    return wxString::FromAscii(text);
}

} // namespace

TextReports::TextReports(Application& app, ConnectionRecords& records, AutoUseRules& rules, LocalClock localClock)
    : app_(app), records_(records), rules_(rules), localClock_(std::move(localClock))
{
}

int64_t TextReports::localClockSeconds()
{
    const time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return now;
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}

wxString TextReports::displayAddress(const ConnectionEvent& connection, const DeviceEvent& device)
{
    return deviceAddressText(connection.hostname, connection.connectionId, device.address);
}

wxString TextReports::inUseNote(const DeviceEvent& device)
{
    if (device.clientId.empty())
        return "";
    if (device.boundConnectionUUID == device.connectionUUID)
        return "(In-use by you)";
    if (device.hideClientInfo)
        return "(In-use by someone)";
    return "(In-use by:" + servertext::forReply(device.clientId) + " at " + ipText(device) + ")";
}

wxString TextReports::buildDeviceListText()
{
    // The main thread builds this while every other command waits: what is
    // the same for every device of a server is worked out once, and lines
    // are put together without a format.
    wxString text;
    auto locked = records_.lock();
    // Where servers share a host name, an address with it names the device
    // of one of them: the others' devices are shown in the number form.
    const std::unordered_map<wxString, uint16_t> holders = locked.hostnameHolders();
    for (auto& [id, state] : locked.states())
    {
        const ConnectionEvent& connection = *state->connection;
        AutoUseRules::ServerReader serverRules(rules_, records_.serverPartOf(connection));
        // Every text a server chose is written out: one line here is one
        // server or one device, whatever the server sent.
        text << servertext::forReply(connection.serverName) << wxS(" (") << shownServerAddress(connection) << wxS(") ")
             << (AutoUseRules::isOn(serverRules.serverRule()) ? wxS("*\n") : wxS("\n"));
        const bool byName = hostNameNamesDevices(connection.hostname) && holders.at(connection.hostname) == id;
        for (const DeviceEvent& device : state->devices)
        {
            if (device.firstInterfaceClass == 9)
                continue;
            text << (serverRules.read(device).anyOn() ? wxS("  *--> ") : wxS("   --> "));
            if (const wxString* ports = state->comPortOf(device.address))
                text << wxS('(') << *ports << wxS(") ");
            text << servertext::forReply(device.nickname.empty() ? device.product : device.nickname) << wxS(" (");
            if (byName)
            {
                text << connection.hostname << wxS('.');
                appendDecimal(text, device.address);
            }
            else
            {
                appendDecimal(text, (static_cast<unsigned long long>(connection.connectionId) << 32) | device.address);
            }
            text << wxS(") ") << inUseNote(device) << wxS('\n');
        }
    }
    return text;
}

wxString TextReports::shownServerAddress(const ConnectionEvent& connection)
{
    return servertext::forReply(connection.hostname.empty() ? connection.host : connection.hostname) + wxS(':') +
           wxString::Format(wxS("%d"), connection.port);
}

wxString TextReports::buildServerInfoText(const wxString& serverName)
{
    auto locked = records_.lock();
    // The server as a user names it, by any name LIST shows of it, tried
    // in this order: its name as the server sent it, then as LIST writes it
    // (also without the blanks around it, which a request loses), the
    // "host:port" in brackets after it, its host name, its address. Of the
    // servers a form names, one the user chose comes before the others: a
    // stranger may claim any name.
    using Form = std::function<bool(const ConnectionEvent&)>;
    const Form forms[] = {
        [&](const ConnectionEvent& c) { return c.serverName == serverName; },
        [&](const ConnectionEvent& c) {
            const wxString shown = servertext::forReply(c.serverName);
            return shown == serverName || wxString(shown).Trim(true).Trim(false) == serverName;
        },
        [&](const ConnectionEvent& c) { return shownServerAddress(c) == serverName; },
        [&](const ConnectionEvent& c) {
            return !c.hostname.empty() && (c.hostname == serverName || servertext::forReply(c.hostname) == serverName);
        },
        [&](const ConnectionEvent& c) {
            return !c.host.empty() && (c.host == serverName || servertext::forReply(c.host) == serverName);
        },
    };
    const ConnectionEvent* found = nullptr;
    for (const Form& named : forms)
    {
        for (auto& [id, state] : locked.states())
        {
            const ConnectionEvent& c = *state->connection;
            if (named(c) && (!found || (c.chosenByUser && !found->chosenByUser)))
                found = &c;
        }
        if (found)
            break;
    }
    if (!found)
        return "";

    const ConnectionEvent& c = *found;
    const wxString certificate =
        c.secure ? " (" + servertext::forLog(app_.getSslPeerInfoString(c.connectionId)) + ")" : wxString();
    const wxString connectedFor =
        c.connectedTime != 0 ? wxString::Format("%lld sec", static_cast<long long>(localClock_() - c.connectedTime))
                             : wxString();
    wxString text;
    text << "NAME: " << servertext::forReply(c.serverName) << "\n";
    text << wxString::Format("VERSION: %d.%d.%d\n", int(c.serverMajor), int(c.serverMinor), int(c.serverRevision));
    text << "STATE: " << stateText(c) << "\n";
    text << "ADDRESS: " << servertext::forReply(c.host) << certificate << " ("
         << app_.getConnectionIpAsString(c.connectionId) << ")\n";
    text << wxString::Format("PORT: %d\n", int(c.port));
    text << "CONNECTED FOR: " << connectedFor << "\n";
    text << wxString::Format("CONNECTION ID: %u\n", unsigned(c.connectionId));
    text << "INTERFACE: " << servertext::forReply(c.interfaceName) << "\n";
    text << "SERIAL NUMBER: " << (c.connectedTime != 0 ? servertext::forReply(c.serverSerial) : wxString()) << "\n";
    if (!c.rendaloAvailable)
        text << "RENDALO: not available\n";
    else if (!c.rendaloEnabled)
        text << "RENDALO: not enabled\n";
    else
        text << "RENDALO: " << base58Text(c.rendaloId.data(), c.rendaloId.size()) << "-"
             << base58Text(c.rendaloPin.data(), c.rendaloPin.size());
    return text;
}
