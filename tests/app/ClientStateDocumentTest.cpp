/*
 * Checks the XML document that describes every connection and its devices. Tests put a connection
 * and then its devices into the shared records, switch auto-use rules on through the settings, and
 * build the text anew from that state. Fixed states are compared as whole texts, so attribute
 * order and indentation count too, while texts with awkward characters are also read back through
 * tinyxml2. One test measures sizes instead, holding a device's share of the document and of the
 * device list against the bytes it is counted for.
 */
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>

#include "app/ClientStateDocument.h"
#include "app/TextReports.h"
#include "connection/ConnectionManager.h"
#include "connection/StrangerDevices.h"
#include "ipc/IPCClient.h"
#include "tests/app/ReportsFixture.h"
#include "tests/support/WrittenOut.h"

using namespace recordstest;

namespace {

// Sixteen bytes in base64 take 24 characters, the last two of them padding; unset ids and
// addresses of that length appear this way.
const char* const kZero16 = "AAAAAAAAAAAAAAAAAAAAAA==";

class ClientStateDocumentTest : public ReportsFixture
{
protected:
    // A new document object for each call, so the text shows the records and rules as they are at
    // that moment.
    wxString build() { return ClientStateDocument(app, records, rules).buildClientStateXml(); }

    // The ASSERT macros return from this function only, which must therefore be void; the calling
    // test goes on after a failure here.
    static void expectParses(const wxString& text)
    {
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(text.utf8_str()), tinyxml2::XML_SUCCESS) << text;
        ASSERT_NE(document.FirstChildElement("state"), nullptr);
    }
};

// With nothing to list, the root is written as one closed element and not as an opening and a
// closing tag.
TEST_F(ClientStateDocumentTest, NoConnection)
{
    EXPECT_EQ(build(), "<state/>\n");
}

TEST_F(ClientStateDocumentTest, OneConnectionWithOneDevice)
{
    ConnectionEvent c = lab();
    c.rendaloAvailable = true;
    // All bits set give the slash, the last character of the base64 alphabet: 128 bits fill 21
    // slashes, and the two bits left over give the "w" before the padding.
    c.rendaloId.fill(0xff);
    c.rendaloPin = {1, 2, 3, 4};
    c.rendaloAuthorized = 200;
    addConnection(c);
    DeviceEvent d = usedByUs(makeDevice(1, 5));
    d.boundConnectionIp = {10, 0, 0, 2};
    d.firstInterfaceClass = 2;
    d.boundTime = "2023-11-14 22:20:00";
    addDevice(d);
    // The port name is kept with the connection's record under the device's address, not in the
    // device event, yet it is written among the device's attributes.
    records.lock().find(1)->comPortName[5] = "/dev/ttyACM0";
    // A rule for the kind of device shows as autoUse "device"; the rule for everything shows as
    // "all" in a later test.
    app.put("/AutoShare/SER1.24577.1027", "1");

    // Byte arrays are written in base64, so the pin 1, 2, 3, 4 reads AQIDBA==. The connected time
    // is formatted from a number and gets a T between date and time, while boundTime is a text
    // passed on as it came, with its space.
    const wxString expected =
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"1\" secure=\"false\" serverMajor=\"6\" serverMinor=\"0\" "
        "serverRevision=\"2\" remoteAdmin=\"false\" serverName=\"Lab\" interfaceName=\"eth0\" hostname=\"pi\" "
        "serverSerial=\"SER1\" state=\"3\" connectedTime=\"2023-11-14T22:13:20\" host=\"10.0.0.5\" port=\"7575\" "
        "error=\"false\" uuid=\"AQAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "rendaloEnabled=\"false\" rendaloAvailable=\"true\" rendaloId=\"/////////////////////w==\" "
        "rendaloPin=\"AQIDBA==\" rendaloAuthorized=\"200\" ip=\"10.0.0.5\"/>\n"
        "        <device vendor=\"FTDI\" product=\"Reader\" idVendor=\"1027\" idProduct=\"24577\" address=\"5\" "
        "connectionId=\"1\" state=\"3\" serverSerial=\"SER1\" serverName=\"Lab\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" "
        "boundConnectionIp=\"CgAAAg==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" "
        "nickname=\"\" clientId=\"me\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" "
        "firstInterfaceClass=\"2\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" "
        "badSerial=\"false\" parentHubPort=\"0\" parentHubAddress=\"0\" "
        "parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" "
        "containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" "
        "boundTime=\"2023-11-14 22:20:00\" comPortName=\"/dev/ttyACM0\" autoUse=\"device\"/>\n"
        "    </server>\n"
        "</state>\n";
    const wxString text = build();
    EXPECT_EQ(text, expected);
    expectParses(text);
}

TEST_F(ClientStateDocumentTest, HubOnlyConnectionAndDroppedManagerEntry)
{
    addConnection(hubOnly()); // app.ips has no entry: the manager no longer knows it
    DeviceEvent hub = makeDevice(2, 1);
    // Class 9 is the USB hub class. Such a device gets no element, so the server element holds
    // nothing but its connection.
    hub.firstInterfaceClass = 9;
    addDevice(hub);
    const wxString text = build();
    // The host is still written from the connection event, but ip comes from the manager's entry
    // and is empty without one.
    EXPECT_EQ(text,
              "<state>\n"
              "    <server>\n"
              "        <connection connectionId=\"2\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" "
              "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Hub\" interfaceName=\"\" hostname=\"\" "
              "serverSerial=\"SER2\" state=\"3\" connectedTime=\"1970-01-01T00:00:00\" host=\"10.0.0.9\" "
              "port=\"7574\" error=\"false\" uuid=\"AgAAAAAAAAAAAAAAAAAAAA==\" transportId=\"" +
                  wxString(kZero16) +
                  "\" rendaloEnabled=\"false\" rendaloAvailable=\"false\" rendaloId=\"" + kZero16 +
                  "\" rendaloPin=\"AAAAAA==\" rendaloAuthorized=\"0\" ip=\"\"/>\n"
                  "    </server>\n"
                  "</state>\n");
    expectParses(text);
}

TEST_F(ClientStateDocumentTest, TextsNeedingEscapesAndForbiddenCharacters)
{
    ConnectionEvent c = lab();
    c.serverName = "A&B \"q\" <x> 'y'";
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // "\x01ad" would be read as one escape.
    c.hostname = wxString::FromUTF8("b\x01" "ad\tname\xc3\xa9");
    addConnection(c);
    DeviceEvent d = makeDevice(1, 5);
    d.product = wxString("P") + wxUniChar(0x1b) + "[1m" + wxUniChar(0xFFFF);
    addDevice(d);

    const wxString text = build();
    EXPECT_TRUE(text.Contains("serverName=\"A&amp;B &quot;q&quot; &lt;x&gt; &apos;y&apos;\""));
    // The tab is written as a character reference because a parser turns a raw tab inside an
    // attribute into a space. The 0x01 has no form in XML 1.0, not even as a reference, and
    // becomes U+FFFD.
    EXPECT_TRUE(text.Contains(wxString::FromUTF8("hostname=\"b\xef\xbf\xbd" "ad&#x9;name\xc3\xa9\"")));
    EXPECT_TRUE(text.Contains(wxString::FromUTF8("product=\"P\xef\xbf\xbd[1m\xef\xbf\xbd\"")));
    expectParses(text);

    tinyxml2::XMLDocument document;
    document.Parse(text.utf8_str());
    const auto* connection = document.FirstChildElement("state")->FirstChildElement("server")->FirstChildElement("connection");
    EXPECT_STREQ(connection->Attribute("serverName"), "A&B \"q\" <x> 'y'");
}

// Every text a server chose, holding each character a server could use to
// break a line or to upset a parser: the document parses, keeps one element
// to a line, holds no control character but its own line feeds, and a
// parser gives back each text as sent, but for the characters XML cannot
// carry at all, which read as U+FFFD.
TEST_F(ClientStateDocumentTest, ServerTextsComeOutOfAParserAsSent)
{
    std::vector<unsigned> codes = zvtest::writtenOutCharacters();
    // Adds the edges of what XML can carry and the characters with a meaning in markup. U+FFFD
    // itself is among them, to show that a real one passes through unchanged.
    codes.insert(codes.end(), {0, 0xFFFE, 0xFFFF, '&', '<', '"', 0xFFFD});
    for (unsigned code : codes)
    {
        SCOPED_TRACE(code);
        const wxString c(wxUniChar(static_cast<wxUint32>(code)));
        // XML 1.0 allows three characters below 0x20: tab, line feed and carriage return. So 0x0A
        // must come back as itself, while 0x0B is expected as U+FFFD.
        const bool carried = code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code < 0xFFFE);
        const std::string expected = "x" + zvtest::utf8Of(carried ? code : 0xFFFD) + "y";
        // Each round needs a single connection with a single device, or the line count and the
        // first elements looked up below would belong to earlier rounds.
        records.lock().states().clear();

        ConnectionEvent connection = lab();
        // Pointers to the fields let one loop give them all the same text; the names checked after
        // parsing must match these lists.
        wxString* connectionTexts[] = {&connection.serverName, &connection.interfaceName, &connection.hostname,
                                       &connection.serverSerial, &connection.host};
        for (wxString* text : connectionTexts)
            *text = "x" + c + "y";
        addConnection(connection);
        DeviceEvent device = usedByOther(makeDevice(1, 5));
        wxString* deviceTexts[] = {&device.vendor,       &device.product,  &device.serverSerial,
                                   &device.serverName,   &device.serverInterfaceName,
                                   &device.deviceSerial, &device.boundClientHostname,
                                   &device.nickname,     &device.clientId, &device.boundTime};
        for (wxString* text : deviceTexts)
            *text = "x" + c + "y";
        addDevice(device);

        const std::string text = build().utf8_string();
        EXPECT_TRUE(zvtest::onlyLineFeeds(text)) << text;
        // One each for the opening and closing tags of state and server, plus the connection and
        // the device. A line feed inside a text must appear as a reference and so adds none.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
        const auto* server = document.FirstChildElement("state")->FirstChildElement("server");
        for (const char* name : {"serverName", "interfaceName", "hostname", "serverSerial", "host"})
            EXPECT_STREQ(server->FirstChildElement("connection")->Attribute(name), expected.c_str()) << name;
        for (const char* name : {"vendor", "product", "serverSerial", "serverName", "serverInterfaceName",
                                 "deviceSerial", "boundClientHostname", "nickname", "clientId", "boundTime"})
            EXPECT_STREQ(server->FirstChildElement("device")->Attribute(name), expected.c_str()) << name;
    }
}

TEST_F(ClientStateDocumentTest, DeviceOrderAndAutoUseOfEachDevice)
{
    addConnection(lab());
    addDevice(makeDevice(1, 5));
    addDevice(makeDevice(1, 6));
    app.put("/AutoShare/All", "1");
    const wxString text = build();
    EXPECT_LT(text.Find("address=\"5\""), text.Find("address=\"6\""));
    // The six lines of a document with one device, and one more for the second.
    EXPECT_EQ(text.Freq('\n'), 7u);
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(text.utf8_str()), tinyxml2::XML_SUCCESS);
    for (auto* device = document.FirstChildElement("state")->FirstChildElement("server")->FirstChildElement("device");
         device; device = device->NextSiblingElement("device"))
        EXPECT_STREQ(device->Attribute("autoUse"), "all");
}

// What a stranger's device counts in its allowance bounds what it takes in
// both replies that show every device: its element in the state document
// and its line in LIST, for texts of every character that either writes out
// at length, every field full and every number at its longest. So the
// strangers' ledger at the cap on their connections, with every text at its
// worst, keeps both replies within the control channel's reply limit.
TEST_F(ClientStateDocumentTest, AStrangersDeviceTakesNoMoreOfTheRepliesThanItCounts)
{
    // Each code is costly in at least one reply. A quote, for one, grows from one byte to the six
    // of &quot; in XML, so a field of 64 quotes takes 384 bytes there.
    const unsigned codes[] = {'"', '&', '(', ',', 0x01, 0x85, 0x2028, 0xE9};
    // A text of as many of the character as fit the field's bytes.
    auto full = [](unsigned code, size_t bytes) {
        const std::string utf8 = zvtest::utf8Of(code);
        wxString text;
        for (size_t used = 0; used + utf8.size() <= bytes; used += utf8.size())
            text += wxString::FromUTF8(utf8);
        return text;
    };
    // Sizes are taken in UTF-8 bytes, the unit of the limits; a count of characters would make é
    // look half as large as it is.
    auto utf8Bytes = [](const wxString& text) { return text.utf8_str().length(); };
    size_t worstConnection = 0;
    for (unsigned code : codes)
    {
        SCOPED_TRACE(code);
        records.lock().states().clear();
        ConnectionEvent c = makeConnection(2, 3, full(code, 37), full(code, 128));
        c.hostname = wxString('h', 255); // the longest that names devices
        c.interfaceName = full(code, 256);
        c.host = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
        // The lowest int, the longest to write at eleven characters. It is put as a subtraction
        // because 2147483648 alone does not fit an int.
        c.port = -2147483647 - 1;
        c.connectedTime = -1;
        addConnection(c);
        // Measured with the connection in place but no device, so that subtracting these sizes
        // later leaves the share of the device alone.
        const size_t emptyState = utf8Bytes(build());
        const size_t emptyList = utf8Bytes(TextReports(app, records, rules).buildDeviceListText());
        worstConnection = std::max(worstConnection, emptyState);

        DeviceEvent d = makeDevice(2, 4294967295u, 3, 65535, 65535);
        d.vendor = full(code, 64);
        d.product = full(code, 64);
        d.nickname = full(code, 64);
        d.clientId = full(code, 64);
        d.deviceSerial = full(code, 128);
        d.boundClientHostname = full(code, 64);
        d.boundTime = full(code, 32);
        d.serverSerial = c.serverSerial;
        d.serverName = c.serverName;
        d.serverInterfaceName = c.interfaceName;
        d.boundConnectionUUID = uuidOf(99);
        d.boundConnectionIp6.fill(0xFF); // the longest client address
        d.numConfigurations = d.numInterfacesInFirstConfiguration = 255;
        d.firstInterfaceClass = d.firstInterfaceSubClass = d.firstInterfaceProtocol = 255;
        d.hideClientInfo = d.badSerial = true;
        d.parentHubPort = d.parentHubContainerIDPrefix = d.containerIDPrefix = d.numPorts = 255;
        d.parentHubAddress = 4294967295u;
        // Both settings are measured because hiding the client's details may change what is
        // written; the allowance has to cover either.
        for (const bool hidden : {false, true})
        {
            d.hideClientInfo = hidden;
            // Removes the device of the previous round, since the subtraction holds for one device
            // only.
            records.lock().find(2)->devices.clear();
            addDevice(d);
            const size_t element = utf8Bytes(build()) - emptyState;
            const size_t line = utf8Bytes(TextReports(app, records, rules).buildDeviceListText()) - emptyList;
            EXPECT_LE(element, StrangerDevices::bytesOf(d));
            EXPECT_LE(line, StrangerDevices::bytesOf(d));
        }
    }
    // The whole ledger, with room for the user's own servers beside it.
    const size_t ledger = ConnectionManager::kMaxStrangerConnections * (StrangerDevices::kMaxBytes + worstConnection);
    EXPECT_LE(ledger, ipcClientMaxReplyBytes - 2 * 1024 * 1024) << worstConnection;
}

// The expected texts are the UTC readings of the seconds since 1970, so a local clock gives them
// when its zone is UTC. The last value falls on the leap day of 2000, a century year that has one
// because it divides by 400.
TEST(ClientStateDocumentTime, ConnectedTimeIsWrittenAsTheLocalClockReadsIt)
{
    EXPECT_EQ(ClientStateDocument::formatConnectedTime(0), "1970-01-01T00:00:00");
    EXPECT_EQ(ClientStateDocument::formatConnectedTime(1700000000), "2023-11-14T22:13:20");
    EXPECT_EQ(ClientStateDocument::formatConnectedTime(951782400), "2000-02-29T00:00:00");
}

} // namespace
