#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "payloads/AddressText.h"

namespace {

TEST(AddressText, SplitHostPort)
{
    struct Case
    {
        const char* text;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"192.168.1.20:7574", "192.168.1.20", 7574},
        {"server.example", "server.example", 7575},
        {"  server.example:80 \t\r\n", "server.example", 80}, // white space around the whole text dropped
        {"server.example :80", "server.example ", 80},        // white space before the colon stays
        {"host:80x", "host", 80},                             // the number ends at the first non-digit
        {"host: 81", "host", 81},
        {"host:+82", "host", 82},
        {"fe80::1", "fe80::1", 7575},                         // bare IPv6: two or more colons
        {"fe80::1:7574", "fe80::1:7574", 7575},
        {"[fe80::1]:7574", "[fe80::1]", 7574},
        {"[fe80::1]", "[fe80::1]", 7575},
        {"[fe80::1]x", "[fe80::1]x", 7575},
        {"host:99999", "host", 99999},                        // no range check: the caller's concern
        {"host:-1", "host", -1},
        {"", "", 7575},
        // No number after the colon, or one outside the int range: port 0.
        {"host:", "host", 0},
        {"host:http", "host", 0},
        {"host:2147483648", "host", 0},
        {"[fe80::1]:", "[fe80::1]", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        wxString host = "unchanged";
        int port = -12345;
        splitHostPort(c.text, host, port);
        EXPECT_EQ(std::string(host.utf8_str()), c.host);
        EXPECT_EQ(port, c.port);
    }
}

// A peer's address made into the host of a MANUAL HUB ADD item: with a
// port after it, the item is one that command accepts and reads back.
TEST(AddressText, PeerAddressAsAManualListHost)
{
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"fe80::1", "[fe80::1]"},
        {"::1", "[::1]"},
        {"::ffff:0:1", "[::ffff:0:1]"}, // not a mapped IPv4 address
    };
    for (const auto& [address, host] : cases)
    {
        SCOPED_TRACE(address);
        EXPECT_EQ(std::string(manualListHost(address).utf8_str()), host);
        const wxString item = manualListHost(address) + ":7574";
        EXPECT_TRUE(isServerAddress(item));
        wxString readHost;
        int readPort = 0;
        splitHostPort(item, readHost, readPort);
        EXPECT_EQ(std::string(readHost.utf8_str()), host);
        EXPECT_EQ(readPort, 7574);
    }
}

// What MANUAL HUB ADD accepts as a server. Every accepted text must read
// back from the stored "host:port" entry as the same host and port (the
// manual lookup splits the entry at its last ":").
TEST(AddressText, ServerAddress)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:7574", true},
        {"hub.example.com:1", true},
        {"hub.example.com.:65535", true}, // a final dot
        {"HUB-2_lab", true},
        {"hub:07575", true}, // leading zeros: 7575
        {"::1", true},       // bare IPv6: port 7575
        {"fe80::1%eth0", true},
        {"::ffff:10.0.0.1", true},
        {"[::1]", true},
        {"[::1]:7574", true},
        {"[fe80::1%eth0]:7574", true},
        // Refused: what the list would store mangled or never reach.
        {"", false},
        {":7575", false},          // empty host
        {"127.0.0.1:abc", false},  // stored as port 0 before
        {"127.0.0.1 7575", false}, // a blank inside
        {"127.0.0.1:", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:-1", false},
        {"127.0.0.1:80x", false},
        {"host: 80", false},
        {"host:80:81", false}, // neither host:port nor IPv6
        {"300.1.1.1", false},  // digits and dots but no IPv4 address
        {"7575", false},       // a port alone
        {"1.2.3", false},
        {"hub..example", false},
        {".hub", false},
        {"hub/x:80", false},
        {"hub\xc3\xa9", false}, // not ASCII
        {"[::1]x", false},
        {"[::1]:", false},
        {"[::1]:0", false},
        {"[hub]:80", false}, // brackets hold an IPv6 address only
        {"[::1", false},
        {"fe80::1%", false},
        {"fe80::1%eth 0", false},
        {"::1::2", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        const wxString text = wxString::FromUTF8(c.text);
        ASSERT_EQ(isServerAddress(text), c.accepted);
        if (!c.accepted)
            continue;
        // The entry the list stores, split the way the manual lookup splits it.
        wxString host;
        int port = 0;
        splitHostPort(text, host, port);
        const wxString entry = wxString::Format("%s:%d", host, port);
        const int colon = entry.Find(':', true);
        long readBack = 0;
        EXPECT_EQ(entry.Left(colon), host);
        ASSERT_TRUE(entry.Mid(colon + 1).ToLong(&readBack));
        EXPECT_EQ(readBack, port);
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
    }
}

TEST(AddressText, RendaloAddressLengthsAndCharacters)
{
    const auto text = [](size_t length, const std::string& with = "-") {
        std::string t = with;
        t.resize(length, 'A');
        return wxString(t);
    };
    struct Case
    {
        wxString text;
        bool expected;
    };
    const Case cases[] = {
        {text(20), false},
        {text(21), true},
        {text(25), true},
        {text(29), true},
        {text(30), false},
        {text(25, "--"), false},  // two "-"
        {text(25, "A"), false},   // no "-"
        {text(25, "-:"), false},
        {text(25, "-."), false},
        {"", false},
        {"4eb8XqKcAqQ37LDFvMMNPE-2Gm9kX", true}, // 29 characters: a Base58 id and a PIN
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text.utf8_str()));
        EXPECT_EQ(isRendaloAddress(c.text), c.expected);
    }
}

TEST(AddressText, RendaloAddressParsesIntoIdAndPin)
{
    struct Case
    {
        const char* text;
        bool parses;
        std::vector<uint8_t> id, pin;
    };
    const std::vector<uint8_t> zeroId(16, 0);
    std::vector<uint8_t> shortId(16, 0);
    shortId[15] = 0x61; // "2g"
    const Case cases[] = {
        {"1111111111111111111-3EFU7m", true, zeroId, {0x57, 0x2e, 0x47, 0x94}},
        {"11111111111111111112g-Rt5zm", true, shortId, {0x10, 0xc8, 0x51, 0x1e}},
        {"1111111111111111111-1111111", true, zeroId, {0, 0, 0, 0}},
        {"111111111111111111l-3EFU7m", false, {}, {}},             // "l" is no digit
        {"1111111111111111111-7YXq9H", false, {}, {}},             // PIN above 32 bits
        {"zzzzzzzzzzzzzzzzzzzzzzz-2", false, {}, {}},              // id above 128 bits
        {"1111111111111111111:3EFU7m", false, {}, {}},             // no rendezvous address
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint8_t id[16];
        uint8_t pin[4];
        std::memset(id, 0xee, sizeof id);
        std::memset(pin, 0xee, sizeof pin);
        ASSERT_EQ(parseRendaloAddress(c.text, id, pin), c.parses);
        if (!c.parses)
        {
            EXPECT_EQ(std::vector<uint8_t>(id, id + 16), std::vector<uint8_t>(16, 0xee));
            continue;
        }
        EXPECT_EQ(std::vector<uint8_t>(id, id + 16), c.id);
        EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), c.pin);
    }
}

} // namespace
