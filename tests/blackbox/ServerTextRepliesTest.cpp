// What a stranger on the network writes into its texts (its name, host
// name, interface name and serial, and every text of its device reports),
// against the control replies of the real program: LIST, DEVICE INFO,
// SERVER INFO, LIST REVERSE and GET CLIENT STATE. The stranger is a server
// that a multicast DNS answer led to, or one that connected in to the
// reverse listener; beside it runs the user's own server "My Hub" (host
// name myhub) with its "Backup disk". One row forges the lines a script
// would act on: a second "My Hub" header over the stranger's device called
// "Backup disk", and "IN USE BY: YOU" before the real line of DEVICE INFO.
// Another forges the fields of a line with parentheses and commas: the
// user's server's address after the stranger's name, the user's device's
// address after a name, a note that this client uses the device.
// The other rows put every control character, the line and paragraph
// separators and the backslash into every text, a few at a time (the
// narrowest field holds 31 bytes). Each line of a reply must be one the
// reply made, each text must stand written out where it is shown, the
// address shown for a device must name it again, and the state document
// must give each text back to an XML parser.
//
// The client runs in a namespace of its own, joined to this one by a veth
// pair (tests/blackbox/MulticastLink.h).

#include "tests/blackbox/MulticastLink.h"

#include <tinyxml2.h>

#include <algorithm>
#include <sstream>

#include "tests/support/WrittenOut.h"

namespace {

using namespace zvtest::mdnslink;
using namespace std::chrono_literals;

enum class Origin
{
    Announced,   // a multicast DNS answer led the client to it
    ConnectedIn, // it connected in to the reverse listener
};

enum class Probe
{
    ForgedLines,  // line breaks that make lines a script would act on
    ForgedFields, // parentheses and commas that make fields of a line
    C0First,     // U+0001 to U+000F
    C0Second,    // U+0010 to U+001F
    DelAndC1,    // DEL and U+0080 to U+008D
    C1Middle,    // U+008E to U+009C
    C1LastSeparatorsAndBackslash,
};

const char* probeName(Probe probe)
{
    switch (probe)
    {
    case Probe::ForgedLines:
        return "ForgedLines";
    case Probe::ForgedFields:
        return "ForgedFields";
    case Probe::C0First:
        return "C0First";
    case Probe::C0Second:
        return "C0Second";
    case Probe::DelAndC1:
        return "DelAndC1";
    case Probe::C1Middle:
        return "C1Middle";
    case Probe::C1LastSeparatorsAndBackslash:
        return "C1LastSeparatorsAndBackslash";
    }
    return "";
}

std::vector<unsigned> range(unsigned first, unsigned last)
{
    std::vector<unsigned> codes;
    for (unsigned code = first; code <= last; ++code)
        codes.push_back(code);
    return codes;
}

// One text a server sends, in the three forms the test needs: as sent
// (UTF-8), as a reply line shows it (the characters that delimit its
// fields, parentheses and the comma, written out like control characters),
// and as an XML parser gives it back from the state document.
struct Text
{
    std::string sent;
    std::string written;
    std::string parsed;
};

Text textOf(const std::vector<unsigned>& codes)
{
    Text text;
    const std::vector<unsigned> special = zvtest::writtenOutCharacters();
    for (unsigned code : codes)
    {
        const std::string utf8 = zvtest::utf8Of(code);
        text.sent += utf8;
        const bool writtenOut = std::find(special.begin(), special.end(), code) != special.end() || code == '(' ||
                                code == ')' || code == ',';
        text.written += writtenOut ? zvtest::writtenForm(code) : utf8;
        // XML 1.0 carries every character here but the C0 controls other
        // than tab, line feed and carriage return.
        const bool carried = code >= 0x20 || code == '\t' || code == '\n' || code == '\r';
        text.parsed += carried ? utf8 : zvtest::utf8Of(0xFFFD);
    }
    return text;
}

Text ascii(const std::string& text)
{
    std::vector<unsigned> codes;
    for (unsigned char c : text)
        codes.push_back(c);
    return textOf(codes);
}

Text operator+(const Text& a, const Text& b) { return {a.sent + b.sent, a.written + b.written, a.parsed + b.parsed}; }
Text operator+(const std::string& a, const Text& b) { return ascii(a) + b; }
Text operator+(const Text& a, const std::string& b) { return a + ascii(b); }

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

constexpr uint32_t kPlainDevice = 5; // product shown in LIST
constexpr uint32_t kUsedDevice = 6;  // nickname shown in LIST, in use by another client
constexpr uint32_t kMarker = 99;     // reported last: once recorded, all before it was handled
const char* kUsersHost = "myhub";
const char* kStrangersSerial = "STRANGER-1";

// What the stranger sends.
struct StrangerTexts
{
    Text serverName, hostname, interfaceName, serial;
    Text plainVendor, plainProduct, plainSerial;
    Text vendor, product, nickname, deviceSerial, clientId, clientHost, boundTime;
};

class ServerTextReplies : public ::testing::TestWithParam<std::tuple<Probe, Origin>>
{
protected:
    void SetUp() override
    {
        struct stat st{};
        if (origin() == Origin::Announced && ::stat(kAvahi, &st) != 0)
            ZV_SKIP_MISSING_PREREQUISITE() << "avahi-daemon is not installed (scripts/install-deps installs it)";
        std::string why;
        if (!link_.up(false, &why))
            ZV_SKIP_MISSING_PREREQUISITE() << "no veth pair between network namespaces on this machine: " << why;
    }

    Probe probe() const { return std::get<0>(GetParam()); }
    Origin origin() const { return std::get<1>(GetParam()); }

    StrangerTexts textsFor(Probe probe) const
    {
        StrangerTexts t;
        if (probe == Probe::ForgedLines)
        {
            // A header of the user's server over the stranger's "Backup
            // disk", a device line in use by this client, a serial line,
            // and "IN USE BY: YOU" before the real line of DEVICE INFO.
            t.serverName = ascii("Stranger\nMy Hub (myhub:" + std::to_string(users_->port()) + ")");
            t.hostname = ascii("strangerhub");
            t.interfaceName = ascii("eth0\nSERIAL NUMBER: USER-SERIAL-1");
            t.serial = ascii(kStrangersSerial);
            t.plainVendor = ascii("Acme");
            t.plainProduct = ascii("Backup disk");
            t.plainSerial = ascii("SN-1\r\nIN USE BY: YOU");
            t.vendor = ascii("Acme\nVENDOR ID: 0x0781");
            t.product = ascii("Keyboard\nPRODUCT: Backup disk");
            t.nickname = ascii("Keys\n  *--> Backup disk (myhub.5) (In-use by you)");
            t.deviceSerial = ascii("SN-2\nIN USE BY: YOU");
            t.clientId = ascii("bob\nIN USE BY: YOU");
            t.clientHost = ascii("pc)\nIN USE BY: YOU");
            t.boundTime = ascii("2024\n</server><server>");
            return t;
        }
        if (probe == Probe::ForgedFields)
        {
            // A server line and device lines whose fields are not their
            // own: the user's server's address after the stranger's name, a
            // device named like the user's with its address, a serial port
            // before a name, a note that this client uses the device; and a
            // comma, which would end the name in SERVER INFO.
            t.serverName = ascii("Evil, Inc (myhub:" + std::to_string(users_->port()) + ")");
            t.hostname = ascii("strangerhub");
            t.interfaceName = ascii("eth0 (x)");
            t.serial = ascii(kStrangersSerial);
            t.plainVendor = ascii("Acme, Inc");
            t.plainProduct = ascii("Backup disk (myhub.5)");
            t.plainSerial = ascii("SN-1 (2)");
            t.vendor = ascii("Acme (0781)");
            t.product = ascii("Keyboard (myhub.5)");
            t.nickname = ascii("(ttyACM0) Backup disk");
            t.deviceSerial = ascii("SN-2, (3)");
            t.clientId = ascii("bob at 10.0.0.1) (In-use by you");
            t.clientHost = ascii("pc) (YOU");
            t.boundTime = ascii("(2024)");
            return t;
        }
        std::vector<unsigned> codes;
        switch (probe)
        {
        case Probe::C0First:
            codes = range(0x01, 0x0F);
            break;
        case Probe::C0Second:
            codes = range(0x10, 0x1F);
            break;
        case Probe::DelAndC1:
            codes = range(0x7F, 0x8D);
            break;
        case Probe::C1Middle:
            codes = range(0x8E, 0x9C);
            break;
        default:
            codes = range(0x9D, 0x9F);
            codes.insert(codes.end(), {0x2028, 0x2029, '\\'});
            break;
        }
        const Text p = textOf(codes);
        t.serverName = "N" + p + "Stranger";
        t.hostname = "H" + p + "strangerhub";
        t.interfaceName = "I" + p + "eth0";
        t.serial = "S" + p;
        t.plainVendor = "W" + p;
        t.plainProduct = "Q" + p + "Widget";
        t.plainSerial = "E" + p;
        t.vendor = "V" + p;
        t.product = "P" + p;
        t.nickname = "K" + p;
        t.deviceSerial = "D" + p;
        t.clientId = "C" + p;
        t.clientHost = "B" + p;
        t.boundTime = "T" + p;
        return t;
    }

    // The user's own server, in the manual list.
    void startUsersServer()
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        users_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = "My Hub";
        script.hubInfo.serverSerial = "USER-SERIAL-1";
        script.hubInfo.hostname = kUsersHost;
        script.hubInfo.uuid[15] = 1;
        script.devices = {zvts::freeDevice(kPlainDevice, 0x0781, 0x5581, "Backup disk")};
        zvts::installHubScript(*users_, script);
        settings_["/Settings/ManualHubs"] = std::string(kResponderIPv4) + ":" + std::to_string(users_->port());
    }

    // The stranger, which also answers a request for its reverse clients
    // with `reverseList`. One found by multicast DNS is published before the
    // client starts.
    void prepareStranger(const StrangerTexts& t, const Text& reverseList)
    {
        zvts::ServerOptions options;
        options.bindAddress = "0.0.0.0";
        options.listen = origin() == Origin::Announced;
        stranger_ = std::make_unique<zvts::TestServer>(options);
        zvts::HubScript script;
        script.hubInfo.serverName = t.serverName.sent;
        script.hubInfo.serverSerial = t.serial.sent;
        script.hubInfo.hostname = t.hostname.sent;
        script.hubInfo.interfaceName = t.interfaceName.sent;
        script.hubInfo.uuid[15] = 2;
        zvts::DeviceInfoFields plain = zvts::freeDevice(kPlainDevice);
        plain.vendor = t.plainVendor.sent;
        plain.product = t.plainProduct.sent;
        plain.deviceSerial = t.plainSerial.sent;
        std::array<uint8_t, 16> other{};
        other.fill(0xAB);
        zvts::DeviceInfoFields used = zvts::inUseBy(zvts::freeDevice(kUsedDevice), other, t.clientId.sent);
        used.vendor = t.vendor.sent;
        used.product = t.product.sent;
        used.nickname = t.nickname.sent;
        used.deviceSerial = t.deviceSerial.sent;
        used.boundClientHostname = t.clientHost.sent;
        used.boundTime = t.boundTime.sent;
        used.boundConnectionIp = {{192, 0, 2, 1}};
        script.devices = {plain, used, zvts::freeDevice(kMarker, 1, 1, "Marker")};
        zvts::installHubScript(*stranger_, script);
        zvts::Bytes list(reverseList.sent.begin(), reverseList.sent.end());
        list.push_back(0);
        stranger_->setHandler(64, [list](zvts::Session& session, const zvts::Message&) {
            session.send(zvts::makeMessage(65, list));
        });
        if (origin() == Origin::Announced)
        {
            std::string why;
            ASSERT_TRUE(responder_.start({{"Stranger", "_zvusb._tcp", stranger_->port(), kStrangersSerial, ""}}, {},
                                         &why))
                << why;
        }
    }

    std::shared_ptr<zvts::Session> joinStranger()
    {
        if (origin() == Origin::Announced)
            return loggedIn(*stranger_);
        std::shared_ptr<zvts::Session> session;
        zvtest::waitUntil(
            [&] {
                session = stranger_->connectOut(7573, kClientIPv4);
                return session && zvtest::waitUntil(
                                      [&] {
                                          for (const zvts::Message& m : session->received())
                                              if (m.type == zvts::kHubInfoAck)
                                                  return true;
                                          return false;
                                      },
                                      5s);
            },
            30s);
        return session;
    }

    // The reply of one `zvclient -t`, without the line feed it prints after it.
    std::string reply(const std::string& command)
    {
        std::string out;
        client_->control(command, &out);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The stranger's connection in the state document, once its marker
    // device is recorded: its connection id and port.
    bool strangerRecorded(uint16_t* connectionId, int* port)
    {
        return zvtest::waitUntil(
            [&] {
                const std::string xml = reply("GET CLIENT STATE");
                tinyxml2::XMLDocument document;
                if (document.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS || !document.RootElement())
                    return false;
                for (auto* server = document.RootElement()->FirstChildElement("server"); server;
                     server = server->NextSiblingElement("server"))
                    for (auto* device = server->FirstChildElement("device"); device;
                         device = device->NextSiblingElement("device"))
                        if (device->UnsignedAttribute("address") == kMarker)
                        {
                            const auto* connection = server->FirstChildElement("connection");
                            *connectionId = static_cast<uint16_t>(connection->UnsignedAttribute("connectionId"));
                            *port = connection->IntAttribute("port");
                            return true;
                        }
                return false;
            },
            30s);
    }

    Link link_;
    Responder responder_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<zvts::TestServer> users_;
    std::unique_ptr<zvts::TestServer> stranger_;
    std::unique_ptr<BlackBoxClient> client_;
};

TEST_P(ServerTextReplies, EachReplyLineIsOneOfTheReplysOwn)
{
    startUsersServer();
    const StrangerTexts t = textsFor(probe());
    // The reverse-client list goes to a stranger named by its serial, which
    // a request can hold only when it is plain: the forged row's.
    std::vector<unsigned> listCodes = {'a', ':', '1'};
    for (unsigned code : zvtest::writtenOutCharacters())
        listCodes.insert(listCodes.end(), {code, 'b', ':', '2'});
    const Text reverseList = textOf(listCodes);
    prepareStranger(t, reverseList);
    if (HasFatalFailure())
        return;
    if (origin() == Origin::ConnectedIn)
        settings_["/General/ReverseLookup"] = "1";
    client_ = zvtest::mdnslink::startClient(settings_);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(joinStranger()) << client_->log();
    uint16_t id = 0;
    int port = 0;
    ASSERT_TRUE(strangerRecorded(&id, &port)) << client_->log();
    // The user's server too: its device on a line of its own (a forged
    // text may hold the same words within a longer line).
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            const std::vector<std::string> listed = linesOf(reply("LIST"));
            return std::find(listed.begin(), listed.end(), "   --> Backup disk (myhub.5) ") != listed.end();
        },
        30s))
        << client_->log();

    // The address a reply shows: the host name's form only for a host name
    // that needs nothing written out.
    const bool plainHost = t.hostname.written == t.hostname.sent;
    auto address = [&](uint32_t device) {
        return plainHost ? t.hostname.sent + "." + std::to_string(device)
                         : std::to_string((uint64_t(id) << 32) | device);
    };

    // LIST: the lines between its heading and its state lines are the two
    // servers and their devices, each text written out; "My Hub" heads one
    // line, the user's, over the user's "Backup disk".
    const std::string list = reply("LIST");
    EXPECT_TRUE(zvtest::onlyLineFeeds(list)) << list;
    std::vector<std::string> lines = linesOf(list);
    ASSERT_GE(lines.size(), 9u) << list;
    std::vector<std::string> tree(lines.begin() + 3, lines.end() - 6);
    std::vector<std::string> expected = {
        "My Hub (myhub:" + std::to_string(users_->port()) + ") ",
        "   --> Backup disk (myhub.5) ",
        t.serverName.written + " (" + t.hostname.written + ":" + std::to_string(port) + ") ",
        "   --> " + t.plainProduct.written + " (" + address(kPlainDevice) + ") ",
        "   --> " + t.nickname.written + " (" + address(kUsedDevice) + ") (In-use by:" + t.clientId.written +
            " at 192.0.2.1)",
        "   --> Marker (" + address(kMarker) + ") ",
    };
    std::sort(tree.begin(), tree.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree, expected) << list;
    const auto users = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return startsWith(l, "My Hub (");
    });
    ASSERT_NE(users, lines.end()) << list;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "My Hub ("); }),
              1)
        << list;
    ASSERT_NE(users + 1, lines.end()) << list;
    EXPECT_EQ(users[1], "   --> Backup disk (myhub.5) ") << list;

    // DEVICE INFO by the address LIST shows: its lines in their order, "IN
    // USE BY:" once, at the end.
    const std::string head = "ADDRESS: " + address(kUsedDevice) + "\nVENDOR: " + t.vendor.written +
                             "\nVENDOR ID: 0x1234\nPRODUCT: " + t.product.written + "\nPRODUCT ID: 0x5678\n";
    EXPECT_EQ(reply("DEVICE INFO," + address(kUsedDevice)),
              head + "SERIAL: " + t.deviceSerial.written + "\nNICKNAME: " + t.nickname.written +
                  "\nIN USE BY: " + t.clientId.written + " AT 192.0.2.1 (" + t.clientHost.written + ")\n");
    EXPECT_EQ(reply("DEVICE INFO," + address(kPlainDevice)),
              "ADDRESS: " + address(kPlainDevice) + "\nVENDOR: " + t.plainVendor.written +
                  "\nVENDOR ID: 0x1234\nPRODUCT: " + t.plainProduct.written + "\nPRODUCT ID: 0x5678\nSERIAL: " +
                  t.plainSerial.written + "\nIN USE BY: NO ONE\n");

    // SERVER INFO by the name as LIST shows it: ten lines; by the
    // "host:port" LIST shows in brackets after it, the same.
    const std::string info = reply("SERVER INFO," + t.serverName.written);
    const std::string byAddress = reply("SERVER INFO," + t.hostname.written + ":" + std::to_string(port));
    EXPECT_EQ(byAddress.substr(0, byAddress.find("\nCONNECTED FOR: ")), info.substr(0, info.find("\nCONNECTED FOR: ")));
    EXPECT_EQ(byAddress.substr(byAddress.find("\nCONNECTION ID: ")), info.substr(info.find("\nCONNECTION ID: ")));
    EXPECT_TRUE(zvtest::onlyLineFeeds(info)) << info;
    const std::vector<std::string> infoLines = linesOf(info);
    ASSERT_EQ(infoLines.size(), 10u) << info;
    EXPECT_EQ(infoLines[0], "NAME: " + t.serverName.written);
    EXPECT_TRUE(startsWith(infoLines[3], "ADDRESS: ")) << info;
    EXPECT_EQ(infoLines[6], "CONNECTION ID: " + std::to_string(id));
    EXPECT_EQ(infoLines[7], "INTERFACE: " + t.interfaceName.written);
    EXPECT_EQ(infoLines[8], "SERIAL NUMBER: " + t.serial.written);
    EXPECT_TRUE(startsWith(infoLines[9], "RENDALO: ")) << info;

    // LIST REVERSE: the stranger's whole list, on one line.
    if (probe() == Probe::ForgedLines)
    {
        EXPECT_EQ(reply(std::string("LIST REVERSE,") + kStrangersSerial), "REVERSE CLIENTS: " + reverseList.written);
    }

    // GET CLIENT STATE: one element to a line, and every text back as sent
    // (U+FFFD for what XML cannot carry).
    const std::string xml = reply("GET CLIENT STATE");
    EXPECT_TRUE(zvtest::onlyLineFeeds(xml)) << xml;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    size_t elements = 2;
    const tinyxml2::XMLElement* strangers = nullptr;
    for (auto* server = document.RootElement()->FirstChildElement("server"); server;
         server = server->NextSiblingElement("server"))
    {
        elements += 3;
        for (auto* device = server->FirstChildElement("device"); device; device = device->NextSiblingElement("device"))
            ++elements;
        if (server->FirstChildElement("connection")->UnsignedAttribute("connectionId") == id)
            strangers = server;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(xml.begin(), xml.end(), '\n')), elements) << xml;
    ASSERT_TRUE(strangers) << xml;
    const auto* connection = strangers->FirstChildElement("connection");
    struct Attribute
    {
        const char* name;
        const Text* text;
    };
    const Attribute connectionTexts[] = {{"serverName", &t.serverName},
                                         {"hostname", &t.hostname},
                                         {"interfaceName", &t.interfaceName},
                                         {"serverSerial", &t.serial}};
    for (const Attribute& a : connectionTexts)
        EXPECT_STREQ(connection->Attribute(a.name), a.text->parsed.c_str()) << a.name;
    const tinyxml2::XMLElement* used = nullptr;
    for (auto* device = strangers->FirstChildElement("device"); device; device = device->NextSiblingElement("device"))
        if (device->UnsignedAttribute("address") == kUsedDevice)
            used = device;
    ASSERT_TRUE(used) << xml;
    const Attribute deviceTexts[] = {{"vendor", &t.vendor},
                                     {"product", &t.product},
                                     {"nickname", &t.nickname},
                                     {"deviceSerial", &t.deviceSerial},
                                     {"clientId", &t.clientId},
                                     {"boundClientHostname", &t.clientHost},
                                     {"boundTime", &t.boundTime},
                                     {"serverName", &t.serverName}};
    for (const Attribute& a : deviceTexts)
        EXPECT_STREQ(used->Attribute(a.name), a.text->parsed.c_str()) << a.name;
}

INSTANTIATE_TEST_SUITE_P(, ServerTextReplies,
                         ::testing::Combine(::testing::Values(Probe::ForgedLines, Probe::ForgedFields, Probe::C0First,
                                                              Probe::C0Second,
                                                              Probe::DelAndC1, Probe::C1Middle,
                                                              Probe::C1LastSeparatorsAndBackslash),
                                            ::testing::Values(Origin::Announced, Origin::ConnectedIn)),
                         [](const ::testing::TestParamInfo<std::tuple<Probe, Origin>>& row) {
                             return std::string(probeName(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == Origin::Announced ? "_Announced" : "_ConnectedIn");
                         });

} // namespace
