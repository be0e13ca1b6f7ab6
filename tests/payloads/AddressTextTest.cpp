#include <gtest/gtest.h>

#include <cstring>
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
