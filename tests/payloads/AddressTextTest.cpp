#include <gtest/gtest.h>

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

} // namespace
