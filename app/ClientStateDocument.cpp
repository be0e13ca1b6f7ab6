#include "app/ClientStateDocument.h"

#include <wx/base64.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "app/AutoUseRules.h"
#include "app/ConnectionRecords.h"
#include "payloads/Application.h"
#include "payloads/ServerText.h"

namespace {

// Writes one element's attributes as `name="value"` pairs.
class ElementWriter
{
public:
    ElementWriter(std::string& out, const char* name, int indent) : out_(out)
    {
        out_.append(static_cast<size_t>(indent) * 4, ' ');
        out_ += '<';
        out_ += name;
    }

    void text(const char* name, const wxString& value)
    {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        out_ += ClientStateDocument::escapeAttribute(value);
        out_ += '"';
    }
    void number(const char* name, unsigned long long value) { text(name, wxString::Format("%llu", value)); }
    void signedNumber(const char* name, long long value) { text(name, wxString::Format("%lld", value)); }
    void flag(const char* name, bool value) { text(name, value ? "true" : "false"); }
    template <size_t N>
    void base64(const char* name, const std::array<uint8_t, N>& bytes)
    {
        text(name, wxBase64Encode(bytes.data(), N));
    }
    void closeEmpty() { out_ += "/>\n"; }

private:
    std::string& out_;
};

} // namespace

ClientStateDocument::ClientStateDocument(Application& app, ConnectionRecords& records, AutoUseRules& rules)
    : app_(app), records_(records), rules_(rules)
{
}

std::string ClientStateDocument::escapeAttribute(const wxString& value)
{
    std::string out;
    servertext::appendXmlAttribute(out, value);
    return out;
}

wxString ClientStateDocument::formatConnectedTime(int64_t localSeconds)
{
    // The value counts local seconds, so its UTC reading is the local time.
    const time_t seconds = static_cast<time_t>(localSeconds);
    struct tm parts;
    if (!gmtime_r(&seconds, &parts))
        return "0000-00-00T00:00:00";
    return wxString::Format("%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                            parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

wxString ClientStateDocument::buildClientStateXml()
{
    std::string out;
    auto locked = records_.lock();
    auto& states = locked.states();
    if (states.empty())
        return "<state/>\n";

    out += "<state>\n";
    for (auto& [id, state] : states)
    {
        const ConnectionEvent& c = *state->connection;
        out += "    <server>\n";
        ElementWriter connection(out, "connection", 2);
        connection.number("connectionId", c.connectionId);
        connection.flag("secure", c.secure);
        connection.number("serverMajor", c.serverMajor);
        connection.number("serverMinor", c.serverMinor);
        connection.number("serverRevision", c.serverRevision);
        connection.flag("remoteAdmin", c.remoteAdmin);
        connection.text("serverName", c.serverName);
        connection.text("interfaceName", c.interfaceName);
        connection.text("hostname", c.hostname);
        connection.text("serverSerial", c.serverSerial);
        connection.signedNumber("state", c.state);
        connection.text("connectedTime", formatConnectedTime(c.connectedTime));
        connection.text("host", c.host);
        connection.signedNumber("port", c.port);
        connection.flag("error", c.error);
        connection.base64("uuid", c.uuid);
        connection.base64("transportId", c.transportId);
        connection.flag("rendaloEnabled", c.rendaloEnabled);
        connection.flag("rendaloAvailable", c.rendaloAvailable);
        connection.base64("rendaloId", c.rendaloId);
        connection.base64("rendaloPin", c.rendaloPin);
        connection.number("rendaloAuthorized", c.rendaloAuthorized);
        connection.text("ip", app_.getConnectionIpAsString(c.connectionId));
        connection.closeEmpty();

        const wxString serverPart = records_.serverPartOf(c);
        for (const DeviceEvent& d : state->devices)
        {
            if (d.firstInterfaceClass == 9)
                continue;
            ElementWriter device(out, "device", 2);
            device.text("vendor", d.vendor);
            device.text("product", d.product);
            device.number("idVendor", d.idVendor);
            device.number("idProduct", d.idProduct);
            device.number("address", d.address);
            device.number("connectionId", d.connectionId);
            device.number("state", d.state);
            device.text("serverSerial", d.serverSerial);
            device.text("serverName", d.serverName);
            device.text("serverInterfaceName", d.serverInterfaceName);
            device.text("deviceSerial", d.deviceSerial);
            device.base64("connectionUUID", d.connectionUUID);
            device.base64("boundConnectionUUID", d.boundConnectionUUID);
            device.base64("boundConnectionIp", d.boundConnectionIp);
            device.base64("boundConnectionIp6", d.boundConnectionIp6);
            device.text("boundClientHostname", d.boundClientHostname);
            device.text("nickname", d.nickname);
            device.text("clientId", d.clientId);
            device.number("numConfigurations", d.numConfigurations);
            device.number("numInterfacesInFirstConfiguration", d.numInterfacesInFirstConfiguration);
            device.number("firstInterfaceClass", d.firstInterfaceClass);
            device.number("firstInterfaceSubClass", d.firstInterfaceSubClass);
            device.number("firstInterfaceProtocol", d.firstInterfaceProtocol);
            device.flag("hideClientInfo", d.hideClientInfo);
            device.flag("badSerial", d.badSerial);
            device.number("parentHubPort", d.parentHubPort);
            device.number("parentHubAddress", d.parentHubAddress);
            device.base64("parentHubContainerID", d.parentHubContainerID);
            device.number("parentHubContainerIDPrefix", d.parentHubContainerIDPrefix);
            device.base64("containerID", d.containerID);
            device.number("containerIDPrefix", d.containerIDPrefix);
            device.number("numPorts", d.numPorts);
            device.text("boundTime", d.boundTime);
            if (const wxString* ports = state->comPortOf(d.address))
                device.text("comPortName", *ports);
            device.text("autoUse", rules_.appliedRuleName(serverPart, d));
            device.closeEmpty();
        }
        out += "    </server>\n";
    }
    out += "</state>\n";
    return wxString::FromUTF8(out.data(), out.size());
}
