/*
 * Builds the client state XML in two passes over the connection records: the first adds up the
 * room the text needs, the second writes each connection and its devices. ElementWriter puts the
 * attributes straight into the one output string, texts going through appendEscaped and byte
 * arrays through Base64. The records lock is held across both passes, so the sizes are measured on
 * the same texts that are then written.
 */
#include "app/ClientStateDocument.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/AutoUseRules.h"
#include "app/ConnectionRecords.h"
#include "payloads/Application.h"
#include "payloads/ServerText.h"

namespace {

// What an element takes beyond its texts, at most: a connection's (with
// its server's start and end tags and its peer address) and a device's.
constexpr size_t kConnectionRoom = 1024;
// Covers the attribute names, numbers, flags, Base64 values and the rule name. A new attribute has
// to fit in here or be added to the sizing pass, or the string may outgrow its reservation and be
// copied.
constexpr size_t kDeviceRoom = 1024;

// The standard Base64 form (RFC 4648, with padding) of a few bytes.
void appendBase64(wxString& out, const uint8_t* bytes, size_t length)
{
    static const wchar_t alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Takes three bytes to four characters. The two bytes 4D 61 make the group 4D6100, whose
    // indices 19, 22 and 4 give "TWE", and "=" fills the fourth place. A 16-byte value comes to 24
    // characters ending in "==".
    for (size_t i = 0; i < length; i += 3)
    {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < length ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? bytes[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += i + 1 < length ? alphabet[(group >> 6) & 0x3F] : L'=';
        out += i + 2 < length ? alphabet[group & 0x3F] : L'=';
    }
}

// Widens byte by byte without decoding, so it suits ASCII only: a UTF-8 sequence would come out as
// several wrong characters.
void appendAscii(wxString& out, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out += static_cast<wchar_t>(text[i]);
}

void appendAscii(wxString& out, const char* text) { appendAscii(out, text, std::strlen(text)); }

// Writes one element's attributes as `name="value"` pairs, straight into
// the document: the main thread writes one for every device while every
// other command waits. The document is built as the text it is returned
// as, so that it is converted once, to UTF-8, on its way out.
class ElementWriter
{
public:
    // Writes the start of the tag at once and leaves it open, so construct it only where the
    // element belongs, and call closeEmpty() last and once. An indent of 2 gives eight spaces.
    ElementWriter(wxString& out, const char* name, int indent) : out_(out)
    {
        out_.append(static_cast<size_t>(indent) * 4, wxUniChar(' '));
        out_ += L'<';
        appendAscii(out_, name);
    }

    void text(const char* name, const wxString& value)
    {
        open(name);
        ClientStateDocument::appendEscaped(out_, value);
        out_ += L'"';
    }
    void ascii(const char* name, const char* value)
    {
        open(name);
        appendAscii(out_, value);
        out_ += L'"';
    }
    // A negative value would wrap here, -1 to 18446744073709551615, so signed values go through
    // signedNumber().
    void number(const char* name, unsigned long long value) { decimal(name, value); }
    void signedNumber(const char* name, long long value) { decimal(name, value); }
    void flag(const char* name, bool value) { ascii(name, value ? "true" : "false"); }
    template <size_t N>
    void base64(const char* name, const std::array<uint8_t, N>& bytes)
    {
        open(name);
        appendBase64(out_, bytes.data(), N);
        out_ += L'"';
    }
    void closeEmpty() { out_ += L"/>\n"; }

private:
    template <typename Number>
    void decimal(const char* name, Number value)
    {
        // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out
        // of room and its error code is not looked at. It writes no terminating null, hence the
        // explicit length below.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        open(name);
        appendAscii(out_, digits, static_cast<size_t>(end - digits));
        out_ += L'"';
    }

    void open(const char* name)
    {
        // The leading space parts the attribute from the tag name or the one before it. The
        // opening quote is written here, the closing one by the caller after the value.
        out_ += L' ';
        appendAscii(out_, name);
        out_ += L"=\"";
    }

    wxString& out_;
};

} // namespace

ClientStateDocument::ClientStateDocument(Application& app, ConnectionRecords& records, AutoUseRules& rules)
    : app_(app), records_(records), rules_(rules)
{
}

void ClientStateDocument::appendEscaped(wxString& out, const wxString& value)
{
    // The sizing pass measures with xmlAttributeBytes(), so a change to the escaping has to keep
    // the two in step.
    servertext::appendXmlAttribute(out, value);
}

wxString ClientStateDocument::formatConnectedTime(int64_t localSeconds)
{
    // The value counts local seconds, so its UTC reading is the local time.
    const time_t seconds = static_cast<time_t>(localSeconds);
    struct tm parts;
    // The conversion fails when the year does not fit the structure; the zero date then keeps the
    // attribute in its fixed form.
    if (!gmtime_r(&seconds, &parts))
        return "0000-00-00T00:00:00";
    // tm_year counts from 1900 and tm_mon from 0, so the value 86399 gives 1970-01-01T23:59:59.
    return wxString::Format("%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                            parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

wxString ClientStateDocument::buildClientStateXml()
{
    // Every path returns `out` itself: a document of many megabytes is not
    // copied on its way out (the string class has no move).
    wxString out;
    // Held until the return, because the references and port texts used in both loops point into
    // the live records.
    auto locked = records_.lock();
    auto& states = locked.states();
    if (states.empty())
    {
        out = "<state/>\n";
        return out;
    }

    // The whole document's room at once: a document of many megabytes
    // grown step by step is copied as often, each time into memory new to
    // the process. Each element's room is its texts' written length (a
    // character is at most its UTF-8 bytes) and a bound on the rest.
    size_t room = 64;
    // A text left out of this list, such as the connection's "ip", has to fit in the element's
    // fixed room.
    for (auto& [id, state] : states)
    {
        const ConnectionEvent& c = *state->connection;
        room += kConnectionRoom;
        for (const wxString* text : {&c.serverName, &c.interfaceName, &c.hostname, &c.serverSerial, &c.host})
            room += servertext::xmlAttributeBytes(*text);
        for (const DeviceEvent& d : state->devices)
        {
            // Hubs are counted too though the second pass skips them, which only makes the
            // reservation larger.
            room += kDeviceRoom;
            for (const wxString* text :
                 {&d.vendor, &d.product, &d.serverSerial, &d.serverName, &d.serverInterfaceName, &d.deviceSerial,
                  &d.boundClientHostname, &d.nickname, &d.clientId, &d.boundTime})
                room += servertext::xmlAttributeBytes(*text);
            // The 16 covers the attribute around the value: a space, "comPortName", "=" and two
            // quotes come to 15.
            if (const wxString* ports = state->comPortOf(d.address))
                room += servertext::xmlAttributeBytes(*ports) + 16;
        }
    }
    out.reserve(room);
    out += L"<state>\n";
    for (auto& [id, state] : states)
    {
        const ConnectionEvent& c = *state->connection;
        out += L"    <server>\n";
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

        // One reader serves the whole device loop, since the server part is the same for each
        // device of the connection.
        AutoUseRules::ServerReader rules(rules_, records_.serverPartOf(c));
        for (const DeviceEvent& d : state->devices)
        {
            // Class 9 is the USB hub class. The test has to come before the writer is constructed,
            // as that already writes "<device".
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
            // With no port recorded the attribute is absent, not empty.
            if (const wxString* ports = state->comPortOf(d.address))
                device.text("comPortName", *ports);
            // Written without escaping, so rule names must stay plain ASCII with no quotes, "&" or
            // "<".
            device.ascii("autoUse", AutoUseRules::appliedRuleName(rules.read(d)));
            device.closeEmpty();
        }
        out += L"    </server>\n";
    }
    out += L"</state>\n";
    return out;
}
