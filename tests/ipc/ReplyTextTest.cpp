// The reply texts of HELP, LIST, DEVICE INFO and MANUAL HUB LIST, byte for
// byte: people read them and scripts parse them.
#include <gtest/gtest.h>

#include "ipc/SyncClass.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/WrittenOut.h"

using ipctest::BareServer;
using ipctest::FakeHost;

namespace {

// The four words are what each toggle entry offers, which is the opposite of the present state: a
// setting that is on is passed as "off".
std::string help(const char* autoUseAllWord, const char* autoFindWord, const char* reverseWord,
                 const char* sslReverseWord)
{
    std::string t = "\nZorvane Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n";
    t += "List devices:\n    \"LIST\"\n";
    t += "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n";
    t += "Use a device:\n    \"USE,<address>[,password]\"\n";
    t += "Stop using a device:\n    \"STOP USING,<address>\"\n";
    t += "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Rendalo address>]\"\n";
    t += "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n";
    t += "Device Information:\n    \"DEVICE INFO,<address>\"\n";
    t += "Server Information:\n    \"SERVER INFO,<server name>\"\n";
    t += "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n";
    t += "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n";
    t += std::string("Turn auto-use all devices ") + autoUseAllWord + ":\n    \"AUTO USE ALL\"\n";
    t += "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n";
    t += "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n";
    t += "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n";
    t += "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n";
    t += "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n";
    t += "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Rendalo address>\"\n";
    t += "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Rendalo address>\"\n";
    t += "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n";
    t += "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n";
    t += "Remove a reverse client from the server:\n    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n";
    t += "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n";
    t += "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n";
    t += "Get path of the client log:\n    \"GET LOG PATH\"\n";
    t += "Clear client log:\n    \"CLEAR LOG\"\n";
    t += "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n";
    t += std::string("Turn auto-find ") + autoFindWord + ":\n    \"AUTOFIND\"\n";
    t += std::string("Turn reverse lookup ") + reverseWord + ":\n    \"REVERSE\"\n";
    t += std::string("Turn reverse SSL lookup ") + sslReverseWord + ":\n    \"SSLREVERSE\"\n";
    t += "Shutdown the client:\n    \"EXIT\"\n";
    t += "Help:\n    \"HELP\"\n";
    t += "\nE.g: To get a list of devices, /usr/sbin/zvclient -t \"LIST\"";
    t += "\nE.g: Use a device, /usr/sbin/zvclient -t \"USE,QNAP.114\"";
    return t;
}

DeviceEvent& device(FakeHost& host, uint16_t connectionId, uint32_t address)
{
    // The reference is valid until the next device is added to the same connection, so each test
    // fills one device in before it asks for another.
    DeviceEvent& d = host.addDevice(connectionId, address, "Reader 3000");
    d.vendor = "ACME";
    d.idVendor = 0x1a2b;
    // A small value on purpose: it must be printed padded to four digits, as 0x000c.
    d.idProduct = 0x0c;
    return d;
}

} // namespace

TEST(IpcReplyText, Help)
{
    FakeHost host;
    host.programPath = "/usr/sbin/zvclient";
    BareServer server(&host);
    // Defaults: auto-find on (so its entry offers "off"), the others off.
    EXPECT_EQ(server.buildHelpText().utf8_string(), help("on", "off", "on", "on"));

    // Flips all four states on the same server, which shows that the text is built from the
    // settings at the time of the call and not from values kept since construction.
    host.set("/General/AutoFind", "0");
    host.set("/AutoShare/All", "1");
    host.set("/General/ReverseLookup", "1");
    host.set("/General/SSLReverseLookup", "1");
    EXPECT_EQ(server.buildHelpText().utf8_string(), help("off", "on", "off", "off"));

    // Started with autofind-off: the missing setting reads false.
    FakeHost quiet;
    quiet.programPath = "/usr/sbin/zvclient";
    // No setting is written for this host, so the word for auto-find comes from the default alone:
    // off now, so the entry offers "on".
    quiet.autoFindDefault = false;
    BareServer other(&quiet);
    EXPECT_EQ(other.buildHelpText().utf8_string(), help("on", "on", "on", "on"));
}

TEST(IpcReplyText, List)
{
    FakeHost host;
    BareServer server(&host);
    // With no devices the list text is empty, and the two line breaks around its place remain as
    // two blank lines. The last line has no line break at its end.
    EXPECT_EQ(server.buildListText().utf8_string(),
              "Zorvane Client IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n"
              "\n"
              "\n"
              "Auto-Find currently on\n"
              "Auto-Use All currently off\n"
              "Reverse Lookup currently off\n"
              "Reverse SSL Lookup currently off\n"
              "Zorvane Client not running as a service");

    // The list text brings its own final line break and is put in unchanged, spaces before the
    // breaks included.
    host.deviceListText = "Lab (pi:7575) \n    --> Reader (pi.114) \n";
    host.set("/AutoShare/All", "1");
    host.set("/General/SSLReverseLookup", "1");
    // The second argument marks the server as a service, which changes the last line of the reply.
    // Both servers share the host and so its settings.
    BareServer service(&host, true);
    EXPECT_EQ(service.buildListText().utf8_string(),
              "Zorvane Client IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n"
              "\n"
              "Lab (pi:7575) \n    --> Reader (pi.114) \n"
              "\n"
              "Auto-Find currently on\n"
              "Auto-Use All currently on\n"
              "Reverse Lookup currently off\n"
              "Reverse SSL Lookup currently on\n"
              "Zorvane Client is running as a service");
}

TEST(IpcReplyText, DeviceInfo)
{
    FakeHost host;
    host.addConnection(1, "pi");
    host.addConnection(2, ""); // no host name: the number form
    // The bytes have no meaning. What counts is whether a device's bound UUID equals its
    // connection UUID: equal means this client uses it, different means another client does.
    const std::array<uint8_t, 16> us{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const std::array<uint8_t, 16> them{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

    device(host, 1, 114); // free, without serial and nickname: six lines

    DeviceEvent& mine = device(host, 1, 115);
    mine.deviceSerial = "SN-1";
    mine.nickname = "Scanner";
    mine.clientId = "me";
    mine.connectionUUID = us;
    mine.boundConnectionUUID = us;
    mine.hideClientInfo = true; // in use by this client wins

    // Same hide flag as the device before, but bound to another client, so the name must give way
    // to SOMEONE.
    DeviceEvent& hidden = device(host, 1, 116);
    hidden.clientId = "bob";
    hidden.connectionUUID = us;
    hidden.boundConnectionUUID = them;
    hidden.hideClientInfo = true;

    // On connection 2, which has no host name, and with a host name for the client, which is
    // expected in brackets after the IP.
    DeviceEvent& bob = device(host, 2, 5);
    bob.clientId = "bob";
    bob.connectionUUID = us;
    bob.boundConnectionUUID = them;
    bob.boundConnectionIp = {10, 0, 0, 7};
    bob.boundClientHostname = "bobs-pc";

    DeviceEvent& v6 = device(host, 2, 6);
    v6.clientId = "eve";
    v6.connectionUUID = us;
    v6.boundConnectionUUID = them;
    // Just the IPv6 field is set here, so the reply must use it, in the shortened form fe80::1.
    // Without a client host name there are no brackets either.
    v6.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    BareServer server(&host);
    // The lines that are the same for each device here; the address goes before them, the optional
    // serial and nickname after.
    const std::string head = "VENDOR: ACME\nVENDOR ID: 0x1a2b\nPRODUCT: Reader 3000\nPRODUCT ID: 0x000c\n";
    EXPECT_EQ(server.buildDeviceInfoText(1, 114).utf8_string(), "ADDRESS: pi.114\n" + head + "IN USE BY: NO ONE\n");
    EXPECT_EQ(server.buildDeviceInfoText(1, 115).utf8_string(),
              "ADDRESS: pi.115\n" + head + "SERIAL: SN-1\nNICKNAME: Scanner\nIN USE BY: YOU\n");
    // The SOMEONE reply ends without a line break, unlike the other forms. That is part of the
    // byte-for-byte text, so keep the difference.
    EXPECT_EQ(server.buildDeviceInfoText(1, 116).utf8_string(), "ADDRESS: pi.116\n" + head + "IN USE BY: SOMEONE");
    // The number form is connection id * 2^32 + address: 2 * 4294967296 + 5 = 8589934597.
    EXPECT_EQ(server.buildDeviceInfoText(2, 5).utf8_string(),
              "ADDRESS: 8589934597\n" + head + "IN USE BY: bob AT 10.0.0.7 (bobs-pc)\n");
    EXPECT_EQ(server.buildDeviceInfoText(2, 6).utf8_string(),
              "ADDRESS: 8589934598\n" + head + "IN USE BY: eve AT fe80::1\n");
    // An unknown address on a known connection and an unknown connection both give an empty text.
    EXPECT_EQ(server.buildDeviceInfoText(2, 7), "");
    EXPECT_EQ(server.buildDeviceInfoText(3, 5), "");

    // The number printed for a server without host name selects the device again.
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // Takes the number apart again: the upper part gives connection 2, the low 32 bits give
    // address 5.
    ASSERT_TRUE(server.parseQualifiedAddress("8589934597", &address, &connectionId));
    EXPECT_EQ(connectionId, 2);
    EXPECT_EQ(address, 5u);
}

TEST(IpcReplyText, ManualHubList)
{
    FakeHost host;
    BareServer server(&host);
    EXPECT_EQ(server.listManualHubs(), "");
    // The empty entry between the two commas keeps its place as a blank line.
    host.set("/Settings/ManualHubs", "10.0.0.1:7575,,hub.lan:7574");
    EXPECT_EQ(server.listManualHubs(), "10.0.0.1:7575\n\nhub.lan:7574\n");
    // Spaces around an entry are kept, and the empty entries after the last name give no lines: "
    // a " and "b" make two lines, although three commas are in the text.
    host.set("/Settings/ManualHubs", " a ,b,,");
    EXPECT_EQ(server.listManualHubs(), " a \nb\n");
}

// Every text of a device a server chose, holding each control character,
// line break and the backslash: DEVICE INFO keeps its eight lines, each
// text stands written out on its own line, and "IN USE BY:" comes once.
// The address of a server whose host name would have to be written out is
// the number form, which names the device again as it stands.
TEST(IpcReplyText, DeviceInfoWritesOutServerTexts)
{
    for (unsigned code : zvtest::writtenOutCharacters())
    {
        // c is the raw character that goes into the device's texts, w the form expected in the
        // reply. For a line break, c is one character and w is a backslash followed by n.
        const wxString c = wxString::FromUTF8(zvtest::utf8Of(code));
        const std::string w = zvtest::writtenForm(code);
        // Names the character in the failure message, since the checks below are the same in each
        // round.
        SCOPED_TRACE(w);
        FakeHost host;
        // The character in the host name forces the number form: 1 * 4294967296 + 5 = 4294967301.
        host.addConnection(1, "H" + c + "pi");
        DeviceEvent& d = device(host, 1, 5);
        d.vendor = "V" + c + "ACME";
        d.product = "P" + c + "Reader";
        d.deviceSerial = "S" + c + "SN-1";
        // Imitates a status line. If a line break were passed on raw, this would stand on a line
        // of its own and read as the device being in use by this client.
        d.nickname = "K" + c + "IN USE BY: YOU";
        d.clientId = "C" + c + "bob";
        d.boundClientHostname = "B" + c + "bobs-pc";
        // The two UUIDs must differ: the device then counts as used by another client, and the
        // reply includes clientId and boundClientHostname, which are under test too.
        d.connectionUUID.fill(7);
        d.boundConnectionUUID.fill(9);
        d.boundConnectionIp = {10, 0, 0, 7};

        BareServer server(&host);
        // A character right after the first letter of each text shows that the text on both sides
        // of it is kept.
        EXPECT_EQ(server.buildDeviceInfoText(1, 5).utf8_string(),
                  "ADDRESS: 4294967301\n"
                  "VENDOR: V" + w + "ACME\n"
                  "VENDOR ID: 0x1a2b\n"
                  "PRODUCT: P" + w + "Reader\n"
                  "PRODUCT ID: 0x000c\n"
                  "SERIAL: S" + w + "SN-1\n"
                  "NICKNAME: K" + w + "IN USE BY: YOU\n"
                  "IN USE BY: C" + w + "bob AT 10.0.0.7 (B" + w + "bobs-pc)\n");
        uint32_t address = 0;
        uint16_t connectionId = 0;
        ASSERT_TRUE(server.parseQualifiedAddress("4294967301", &address, &connectionId));
        EXPECT_EQ(connectionId, 1);
        EXPECT_EQ(address, 5u);
    }
}

// The other replies that can hold a text from elsewhere: the manual list
// (written by a user, through EVT or CONFIG_WRITE_STRING anything) keeps one
// entry to a line, and the certificate text of a server is written out.
TEST(IpcReplyText, ManualHubListAndCertificateAreWrittenOut)
{
    std::string sent, written;
    for (unsigned code : zvtest::writtenOutCharacters())
    {
        // All characters go into one setting, each in an entry of its own. The ":1" after it shows
        // that the rest of the entry survives, and the comma after the last entry must add no
        // line.
        sent += "h" + zvtest::utf8Of(code) + ":1,";
        written += "h" + zvtest::writtenForm(code) + ":1\n";
    }
    FakeHost host;
    host.set("/Settings/ManualHubs", wxString::FromUTF8(sent));
    host.sslPeerInfo = wxString::FromUTF8("CN=x\nIN USE BY: YOU\x1b[2J\xe2\x80\xa8");
    BareServer server(&host);
    EXPECT_EQ(server.listManualHubs().utf8_string(), written);
    SyncClass sync;
    // FakeHost returns sslPeerInfo for id 1 without looking at its records, so no connection has
    // to be added. The reply comes straight from the call, with no outcome to wait for.
    EXPECT_EQ(server.executeRequest("GET_SSL_PEER_INFO_STRING,1", &sync).utf8_string(),
              "CN=x\\nIN USE BY: YOU\\x1b[2J\\u2028");
}
