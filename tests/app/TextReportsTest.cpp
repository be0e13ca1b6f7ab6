#include <gtest/gtest.h>

#include "app/TextReports.h"
#include "tests/app/ReportsFixture.h"
#include "tests/support/WrittenOut.h"

using namespace recordstest;

namespace {

class TextReportsTest : public ReportsFixture
{
protected:
    TextReports reports() { return TextReports(app, records, rules, [this] { return now; }); }

    int64_t now = 1700000100;
};

TEST_F(TextReportsTest, NoConnection)
{
    EXPECT_EQ(reports().buildDeviceListText(), "");
    EXPECT_EQ(reports().buildServerInfoText("Lab"), "");
}

TEST_F(TextReportsTest, OneConnectionWithOneDevice)
{
    addConnection(lab());
    addDevice(makeDevice(1, 114));
    EXPECT_EQ(reports().buildDeviceListText(),
              "Lab (pi:7575) \n"
              "   --> Reader (pi.114) \n");
    EXPECT_EQ(reports().buildServerInfoText("Lab"),
              "NAME: Lab\n"
              "VERSION: 6.0.2\n"
              "STATE: Logged in\n"
              "ADDRESS: 10.0.0.5 (10.0.0.5)\n"
              "PORT: 7575\n"
              "CONNECTED FOR: 100 sec\n"
              "CONNECTION ID: 1\n"
              "INTERFACE: eth0\n"
              "SERIAL NUMBER: SER1\n"
              "RENDALO: not available\n");
    EXPECT_EQ(reports().buildServerInfoText("lab"), "");
}

TEST_F(TextReportsTest, HubOnlyConnection)
{
    addConnection(hubOnly());
    DeviceEvent hub = makeDevice(2, 1);
    hub.firstInterfaceClass = 9;
    addDevice(hub);
    EXPECT_EQ(reports().buildDeviceListText(), "Hub (10.0.0.9:7574) \n");
    EXPECT_EQ(reports().buildServerInfoText("Hub"),
              "NAME: Hub\n"
              "VERSION: 0.0.0\n"
              "STATE: Logged in\n"
              "ADDRESS: 10.0.0.9 ()\n"
              "PORT: 7574\n"
              "CONNECTED FOR: \n"
              "CONNECTION ID: 2\n"
              "INTERFACE: \n"
              "SERIAL NUMBER: \n"
              "RENDALO: not available\n");
}

TEST_F(TextReportsTest, DeviceLinesMarkersPortsNamesAndNotes)
{
    addConnection(lab());
    DeviceEvent free = makeDevice(1, 5);
    DeviceEvent nicknamed = usedByUs(makeDevice(1, 6));
    nicknamed.nickname = "Scanner";
    nicknamed.hideClientInfo = true;
    DeviceEvent hidden = usedByOther(makeDevice(1, 7));
    hidden.hideClientInfo = true;
    DeviceEvent other = usedByOther(makeDevice(1, 8));
    other.boundConnectionIp = {10, 0, 0, 7};
    DeviceEvent other6 = usedByOther(makeDevice(1, 9));
    other6.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    DeviceEvent noClient = usedByOther(makeDevice(1, 10));
    noClient.clientId = "";
    for (const DeviceEvent& d : {free, nicknamed, hidden, other, other6, noClient})
        addDevice(d);
    records.lock().find(1)->comPortName[6] = "/dev/ttyACM0";
    app.put("/AutoShare/SER1", "1");
    app.put("/AutoShare/SER1.7", "0");

    EXPECT_EQ(reports().buildDeviceListText(),
              "Lab (pi:7575) *\n"
              "  *--> Reader (pi.5) \n"
              "  *--> (/dev/ttyACM0) Scanner (pi.6) (In-use by you)\n"
              "  *--> Reader (pi.7) (In-use by someone)\n"
              "  *--> Reader (pi.8) (In-use by:bob at 10.0.0.7)\n"
              "  *--> Reader (pi.9) (In-use by:bob at 2001:db8::1)\n"
              "  *--> Reader (pi.10) \n");
}

TEST_F(TextReportsTest, DisplayAddressWithoutHostNameIsTheSixtyFourBitNumber)
{
    ConnectionEvent c = hubOnly();
    EXPECT_EQ(TextReports::displayAddress(c, makeDevice(2, 5)), "8589934597");
    c.connectionId = 1;
    EXPECT_EQ(TextReports::displayAddress(c, makeDevice(1, 5)), "4294967301");
    c.connectionId = 65535;
    EXPECT_EQ(TextReports::displayAddress(c, makeDevice(65535, 4294967295u)), "281474976710655");
}

// A host name a request cannot carry as it stands (a comma ends the
// address, a parenthesis its field in LIST; the replies show at most 255
// bytes of it) names no device: its
// devices are shown in the number form too.
TEST_F(TextReportsTest, DisplayAddressIsTheNumberWhereTheHostNameCannotBePassedBack)
{
    const wxString twoBytes = wxString::FromUTF8("\xc3\xa9"); // U+00E9
    const struct
    {
        wxString hostname;
        wxString shown;
    } rows[] = {
        {"ev,il.7", "8589934597"},
        {"ev(il)", "8589934597"},
        {wxString('h', 255), wxString('h', 255) + ".5"},
        {wxString('h', 256), "8589934597"},
        {wxString('h', 253) + twoBytes, wxString('h', 253) + twoBytes + ".5"}, // 255 bytes
        {wxString('h', 254) + twoBytes, "8589934597"},                         // 256 bytes
        {"lab.example.org", "lab.example.org.5"},
    };
    for (const auto& row : rows)
    {
        ConnectionEvent c = lab();
        c.connectionId = 2;
        c.hostname = row.hostname;
        EXPECT_EQ(TextReports::displayAddress(c, makeDevice(2, 5)), row.shown) << row.hostname;
    }
}

// Servers that share a host name: an address with it names the device of
// the one the user chose (else of the first), as the address parser reads
// it; the others' devices are shown in the number form, which names them.
TEST_F(TextReportsTest, DevicesOfAServerWhoseHostNameIsAnothersAreShownAsNumbers)
{
    for (const bool secondChosen : {true, false})
    {
        SCOPED_TRACE(secondChosen);
        records.lock().states().clear();
        ConnectionEvent first = lab();
        first.chosenByUser = false;
        ConnectionEvent second = lab();
        second.connectionId = 2;
        second.chosenByUser = secondChosen;
        addConnection(first);
        addConnection(second);
        addDevice(makeDevice(1, 5));
        addDevice(makeDevice(2, 5));
        EXPECT_EQ(reports().buildDeviceListText(), secondChosen ? "Lab (pi:7575) \n   --> Reader (4294967301) \n"
                                                                  "Lab (pi:7575) \n   --> Reader (pi.5) \n"
                                                                : "Lab (pi:7575) \n   --> Reader (pi.5) \n"
                                                                  "Lab (pi:7575) \n   --> Reader (8589934597) \n");
    }
}

TEST_F(TextReportsTest, TextsAreNeverFormatStrings)
{
    ConnectionEvent c = lab();
    c.serverName = "100%s %d";
    addConnection(c);
    DeviceEvent d = makeDevice(1, 5);
    d.product = "50%n";
    addDevice(d);
    EXPECT_EQ(reports().buildDeviceListText(), "100%s %d (pi:7575) \n   --> 50%n (pi.5) \n");
    EXPECT_TRUE(reports().buildServerInfoText("100%s %d").StartsWith("NAME: 100%s %d\n"));
}

// Every text a server chose, holding each control character, line break
// and the backslash: each line of the list is still one server or one
// device, the server information keeps its ten lines, and each text stands
// written out where it is shown. A device address whose host name would
// have to be written out is shown in the number form, which a request
// takes back as it stands.
TEST_F(TextReportsTest, ServerTextsAreWrittenOutOnTheLinesOfTheReports)
{
    for (unsigned code : zvtest::writtenOutCharacters())
    {
        const wxString c = wxString::FromUTF8(zvtest::utf8Of(code));
        const std::string w = zvtest::writtenForm(code);
        SCOPED_TRACE(w);
        records.lock().states().clear();

        ConnectionEvent lab = this->lab();
        lab.serverName = "N" + c + "Lab";
        lab.hostname = "H" + c + "pi";
        lab.interfaceName = "I" + c + "eth0";
        lab.serverSerial = "S" + c + "SER1";
        lab.host = "A" + c + "10.0.0.5";
        lab.secure = true;
        app.certificates[1] = "CN=C" + c + "lab";
        addConnection(lab);
        DeviceEvent product = makeDevice(1, 5);
        product.product = "P" + c + "Reader";
        DeviceEvent nickname = usedByOther(makeDevice(1, 6));
        nickname.nickname = "K" + c + "Scanner";
        nickname.clientId = "C" + c + "bob";
        nickname.boundConnectionIp = {10, 0, 0, 7};
        addDevice(product);
        addDevice(nickname);
        ConnectionEvent hub = hubOnly(); // no host name: its host is shown
        hub.host = "A" + c + "10.0.0.9";
        addConnection(hub);

        EXPECT_EQ(reports().buildDeviceListText().utf8_string(),
                  "N" + w + "Lab (H" + w + "pi:7575) \n"
                  "   --> P" + w + "Reader (4294967301) \n"
                  "   --> K" + w + "Scanner (4294967302) (In-use by:C" + w + "bob at 10.0.0.7)\n"
                  "Hub (A" + w + "10.0.0.9:7574) \n");
        const std::string info = "NAME: N" + w + "Lab\n"
                                 "VERSION: 6.0.2\n"
                                 "STATE: Logged in\n"
                                 "ADDRESS: A" + w + "10.0.0.5 (CN=C" + w + "lab) (10.0.0.5)\n"
                                 "PORT: 7575\n"
                                 "CONNECTED FOR: 100 sec\n"
                                 "CONNECTION ID: 1\n"
                                 "INTERFACE: I" + w + "eth0\n"
                                 "SERIAL NUMBER: S" + w + "SER1\n"
                                 "RENDALO: not available\n";
        // Asked for by the name as the server sent it, or as LIST shows it.
        EXPECT_EQ(reports().buildServerInfoText(lab.serverName).utf8_string(), info);
        EXPECT_EQ(reports().buildServerInfoText(wxString::FromUTF8("N" + w + "Lab")).utf8_string(), info);
    }
}

// A server's text cannot forge a field of a LIST line: the parentheses
// that enclose an address, a port or a note, and the comma that ends a name
// in a request, are written out in every text a server chose, as control
// characters are. A host name holding one names no device.
TEST_F(TextReportsTest, FieldDelimitersInServerTextsAreWrittenOut)
{
    ConnectionEvent evil = lab();
    evil.serverName = "Evil, Inc (myhub:7575)";
    evil.hostname = "evil(1)";
    addConnection(evil);
    DeviceEvent disk = makeDevice(1, 7);
    disk.product = "Backup disk (myhub.1)";
    DeviceEvent used = usedByOther(makeDevice(1, 8));
    used.nickname = "(ttyACM0) Keys";
    used.clientId = "x) (In-use by you";
    used.boundConnectionIp = {10, 0, 0, 7};
    addDevice(disk);
    addDevice(used);
    EXPECT_EQ(reports().buildDeviceListText(),
              "Evil\\x2c Inc \\x28myhub:7575\\x29 (evil\\x281\\x29:7575) \n"
              "   --> Backup disk \\x28myhub.1\\x29 (4294967303) \n"
              "   --> \\x28ttyACM0\\x29 Keys (4294967304) (In-use by:x\\x29 \\x28In-use by you at 10.0.0.7)\n");
    EXPECT_TRUE(reports()
                    .buildServerInfoText("Evil\\x2c Inc \\x28myhub:7575\\x29")
                    .StartsWith("NAME: Evil\\x2c Inc \\x28myhub:7575\\x29\n"));
}

// SERVER INFO takes a server by every name LIST shows of it: its name (as
// sent, or as LIST writes it), the "host:port" in brackets after it, its
// host name alone and its address. Of the servers one form names, the one
// the user chose comes first: a stranger may claim the user's server's name.
TEST_F(TextReportsTest, ServerInfoTakesEveryNameListShows)
{
    auto add = [&](uint16_t id, const char* name, const char* hostname, const char* host, int port, bool chosen) {
        ConnectionEvent c = lab();
        c.connectionId = id;
        c.serverName = name;
        c.hostname = hostname;
        c.host = host;
        c.port = port;
        c.chosenByUser = chosen;
        addConnection(c);
    };
    addConnection(lab());     // 1: Lab (pi:7575), address 10.0.0.5
    addConnection(hubOnly()); // 2: Hub (10.0.0.9:7574), no host name
    add(3, "Evil, Inc", "evil.lan", "192.0.2.1", 7000, false);
    add(4, "Mine", "mine", "10.0.0.6", 7575, true);
    add(5, "Mine", "other", "10.0.0.8", 7575, false); // a stranger claims the name
    const struct
    {
        const char* name;
        int connection; // 0: none
    } rows[] = {
        {"Lab", 1},
        {"pi:7575", 1},
        {"pi", 1},
        {"10.0.0.5", 1},
        {"Hub", 2},
        {"10.0.0.9:7574", 2},
        {"10.0.0.9", 2},
        {"Evil\\x2c Inc", 3},
        {"Evil, Inc", 3},
        {"evil.lan:7000", 3},
        {"evil.lan", 3},
        {"192.0.2.1", 3},
        {"Mine", 4},
        {"other", 5},
        {"pi:7574", 0},
        {"lab", 0},
        {"192.0.2.1:7000", 0},
        {"Evil\\x2c", 0},
    };
    for (const auto& row : rows)
    {
        const wxString info = reports().buildServerInfoText(row.name);
        if (row.connection == 0)
            EXPECT_EQ(info, "") << row.name;
        else
            EXPECT_TRUE(info.Contains(wxString::Format("\nCONNECTION ID: %d\n", row.connection))) << row.name << info;
    }
}

TEST_F(TextReportsTest, ServerInfoByNameTakesTheNameAsSentFirst)
{
    // One server is called by the written-out form of the other's name.
    ConnectionEvent broken = lab();
    broken.serverName = "My\nHub";
    addConnection(broken);
    ConnectionEvent literal = lab();
    literal.connectionId = 4;
    literal.serverName = "My\\nHub";
    addConnection(literal);
    EXPECT_TRUE(reports().buildServerInfoText("My\\nHub").Contains("CONNECTION ID: 4\n"));
    EXPECT_TRUE(reports().buildServerInfoText("My\nHub").Contains("CONNECTION ID: 1\n"));
    EXPECT_EQ(reports().buildServerInfoText("My Hub"), "");
}

TEST_F(TextReportsTest, ServerInfoStateAddressAndRendezvousLines)
{
    struct Case
    {
        const char* name;
        int state;
        bool error;
        bool secure;
        bool available;
        bool enabled;
        const char* stateLine;
        const char* addressLine;
        const char* last;
    };
    const Case cases[] = {
        {"connected", 1, true, false, false, false, "STATE: Connected (error)\n", "ADDRESS: 10.0.0.5 (10.0.0.5)\n",
         "RENDALO: not available\n"},
        {"connecting", 4, false, true, true, false, "STATE: Connecting\n",
         "ADDRESS: 10.0.0.5 (CN=lab, O=Test) (10.0.0.5)\n", "RENDALO: not enabled\n"},
        {"logged in", 3, true, true, true, true, "STATE: Logged in (error)\n",
         "ADDRESS: 10.0.0.5 (CN=lab, O=Test) (10.0.0.5)\n", "RENDALO: 1111111111111111-3EFU7m"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConnectionEvent connection = lab();
        connection.state = c.state;
        connection.error = c.error;
        connection.secure = c.secure;
        connection.rendaloAvailable = c.available;
        connection.rendaloEnabled = c.enabled;
        connection.rendaloPin = {0x57, 0x2e, 0x47, 0x94};
        app.certificates[1] = "CN=lab, O=Test";
        addConnection(connection);
        const wxString text = reports().buildServerInfoText("Lab");
        EXPECT_TRUE(text.Contains(c.stateLine)) << text;
        EXPECT_TRUE(text.Contains(c.addressLine)) << text;
        EXPECT_TRUE(text.EndsWith(c.last)) << text;
    }
    // A secure connection the manager no longer knows.
    app.certificates.clear();
    app.ips.clear();
    EXPECT_TRUE(reports().buildServerInfoText("Lab").Contains("ADDRESS: 10.0.0.5 () ()\n"));
}

TEST_F(TextReportsTest, FirstServerOfTheNameIsReported)
{
    addConnection(lab());
    ConnectionEvent second = lab();
    second.connectionId = 4;
    addConnection(second);
    EXPECT_TRUE(reports().buildServerInfoText("Lab").Contains("CONNECTION ID: 1\n"));
}

} // namespace
