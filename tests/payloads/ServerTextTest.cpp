// Server texts on their way into the log, the control replies, the state
// document and settings keys.

#include <gtest/gtest.h>

#include <string>

#include "payloads/ServerText.h"

namespace {

// The length is passed along so that a zero byte inside the text does not end it. Bytes that are
// not valid UTF-8 would give an empty string.
wxString fromBytes(const std::string& bytes) { return wxString::FromUTF8(bytes.data(), bytes.size()); }

} // namespace

// The escaped form and the control flag are checked separately because they differ for the
// backslash: it is doubled in the log, yet it is no control character. Doubling keeps the forms
// apart, as a real line feed gives one backslash and n, while a typed backslash and n gives two
// backslashes and n.
TEST(ServerText, ControlCharactersAreWrittenOutAndNothingElse)
{
    struct Row
    {
        const char* what;
        // A hexadecimal escape in a literal takes in every hex digit that follows, so some rows
        // are split into adjacent literals: without the split, the letter b after \x85 would
        // become part of the number.
        std::string bytes;   // UTF-8, as a server sends it
        std::string escaped; // UTF-8, as it reaches the log
        bool control;        // never part of a settings key
    } rows[] = {
        {"plain", "Widget 3.0 (rev. B)", "Widget 3.0 (rev. B)", false},
        {"forged log record", "ok\n2030-01-01 00:00:00 INFO  :Using config at /etc/FORGED.ini",
         "ok\\n2030-01-01 00:00:00 INFO  :Using config at /etc/FORGED.ini", true},
        {"forged settings section", "x\n[Events]\nonClientAfterBind.0=id", "x\\n[Events]\\nonClientAfterBind.0=id",
         true},
        {"carriage return, line feed, tab", "a\r\nb\tc", "a\\r\\nb\\tc", true},
        {"zero byte", std::string("a\0b", 3), "a\\x00b", true},
        {"other C0 bytes and DEL", "\x01\x0b\x0c\x1b[2J\x1f\x7f", "\\x01\\x0b\\x0c\\x1b[2J\\x1f\\x7f", true},
        {"C1: next line, CSI, last",
         "a\xC2\x85"
         "b\xC2\x9B"
         "c\xC2\x9F",
         "a\\x85b\\x9bc\\x9f", true},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u2028b\\u2029", true},
        {"a backslash is doubled", "C:\\new", "C:\\\\new", false},
        {"a backslash before an escaped line feed", "\\\n", "\\\\\\n", true},
        {"beyond the control ranges", "Ger\xC3\xA4t \xC2\xA0\xE2\x82\xAC \xF0\x9F\x98\x80",
         "Ger\xC3\xA4t \xC2\xA0\xE2\x82\xAC \xF0\x9F\x98\x80", false},
        {"empty", "", "", false},
    };
    for (const Row& row : rows)
    {
        const wxString text = fromBytes(row.bytes);
        // Without this check, a mistyped row would decode to an empty text and the two
        // expectations below would be testing that instead.
        ASSERT_EQ(text.utf8_string(), row.bytes) << row.what; // the row's bytes are valid UTF-8
        EXPECT_EQ(servertext::forLog(text).utf8_string(), row.escaped) << row.what;
        EXPECT_EQ(servertext::hasControl(text), row.control) << row.what;
    }
}

TEST(ServerText, NoCharacterSurvivesThatCouldBreakALine)
{
    // Every character of the first planes alone and between two letters:
    // the written-out form holds no control character, and a character
    // that needs no escape is left as it is.
    for (unsigned code = 0; code < 0x3000; ++code)
    {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;
        const wxString text = wxString("a") + wxUniChar(code) + "b";
        const wxString escaped = servertext::forLog(text);
        EXPECT_FALSE(servertext::hasControl(escaped)) << code;
        // The backslash is the one character in this range that changes without being a control
        // character, so it belongs to the branch that expects a difference.
        if (!servertext::hasControl(text) && code != '\\')
            EXPECT_EQ(escaped, text) << code;
        else
            EXPECT_NE(escaped, text) << code;
    }
}

// Tab, line feed and carriage return become references because an XML parser turns the raw
// characters in an attribute value into spaces. The other characters below U+0020 are not allowed
// in XML 1.0 even as references, so they are replaced.
TEST(ServerText, XmlAttributeValues)
{
    // U+FFFD in UTF-8. It takes three bytes, which the byte count has to include: the row of C0
    // controls comes to 1 + 9 + 1 = 11.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Row
    {
        const char* what;
        // Held as text and not as bytes, since a lone surrogate or a value above U+10FFFF has no
        // valid UTF-8 form to start from.
        wxString text;
        std::string written; // UTF-8, as the attribute value holds it
    } rows[] = {
        {"plain", "Widget 3.0", "Widget 3.0"},
        {"the five entities", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#x9;b&#xa;c&#xd;d"},
        {"other C0 controls", wxString("a") + wxUniChar(0) + wxUniChar(1) + wxUniChar(0x1F) + "b",
         "a" + replacement + replacement + replacement + "b"},
        {"DEL and C1", wxString(wxUniChar(0x7F)) + wxUniChar(0x85) + wxUniChar(0x9F), "&#x7f;&#x85;&#x9f;"},
        {"separators", wxString(wxUniChar(0x2028)) + wxUniChar(0x2029), "&#x2028;&#x2029;"},
        {"not characters", wxString(wxUniChar(0xFFFE)) + wxUniChar(0xFFFF) + wxUniChar(0xD800) + wxUniChar(0x110000),
         replacement + replacement + replacement + replacement},
        {"beyond the control ranges", fromBytes("\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
         "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"empty", "", ""},
    };
    for (const Row& row : rows)
    {
        // The string is not empty at the start, so the test also shows that the value is appended
        // and that no closing quote is added.
        wxString out = "x=\"";
        servertext::appendXmlAttribute(out, row.text);
        EXPECT_EQ(out.utf8_string(), "x=\"" + row.written) << row.what;
        // Counts the bytes of the value alone, without the text already in the output. The row
        // with tab, line feed and carriage return gives 4 letters and 3 references of 5 bytes, so
        // 19.
        EXPECT_EQ(servertext::xmlAttributeBytes(row.text), row.written.size()) << row.what;
    }
}

// In a reply line the characters that delimit its fields are written out
// too, as control characters are; the rest is as in the log.
TEST(ServerText, ReplyFieldsWriteOutTheirDelimiters)
{
    // Delimiters take the same two-digit form as control characters, so an opening parenthesis
    // becomes \x28. A server that sends those four characters itself gets its backslash doubled
    // and cannot be mistaken for it.
    struct Row
    {
        const char* what;
        std::string bytes;
        std::string replied;
    } rows[] = {
        {"an address of its own", "Backup disk (myhub.1)", "Backup disk \\x28myhub.1\\x29"},
        {"a note of its own", "x) (In-use by you", "x\\x29 \\x28In-use by you"},
        {"a comma ends a name in a request", "Evil, Inc", "Evil\\x2c Inc"},
        {"control characters as in the log", "a\n\x01\\", "a\\n\\x01\\\\"},
        {"the written-out form of a delimiter", "\\x28", "\\\\x28"},
        {"plain", "Widget 3.0: rev. B", "Widget 3.0: rev. B"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(servertext::forReply(fromBytes(row.bytes)).utf8_string(), row.replied) << row.what;
    // A log line has no such fields.
    EXPECT_EQ(servertext::forLog("Evil, Inc (myhub.1)"), "Evil, Inc (myhub.1)");
}

// Long texts are written in pieces: every character keeps its form across
// the pieces' borders, whatever the forms' lengths around them.
TEST(ServerText, LongTextsKeepEveryForm)
{
    // The written forms run from one byte to eight, so a piece can end at many different offsets
    // within a form.
    const unsigned cycle[] = {'a', 1, 0x2028, '\\', 0x85, '&', 0xE9, '\n', 0x1F600, '"', 0x7F, 'z', 0};
    wxString text;
    std::string logWant, xmlWant;
    for (size_t i = 0; i < 50000; ++i)
    {
        // As 7 and 13 share no factor, each run of 13 steps visits every entry once, and i / 13
        // moves the start on by one per run. The sequence repeats only after 169 characters.
        const unsigned code = cycle[(i * 7 + i / 13) % std::size(cycle)];
        text += wxUniChar(code);
        // The expected texts are put together by hand here, independently of the functions under
        // test.
        switch (code)
        {
        case 'a':
        case 'z':
            logWant += static_cast<char>(code);
            xmlWant += static_cast<char>(code);
            break;
        case 1:
            logWant += "\\x01";
            xmlWant += "\xEF\xBF\xBD";
            break;
        case 0:
            logWant += "\\x00";
            xmlWant += "\xEF\xBF\xBD";
            break;
        case 0x2028:
            logWant += "\\u2028";
            xmlWant += "&#x2028;";
            break;
        // Doubled in the log only; in XML a backslash has no special meaning.
        case '\\':
            logWant += "\\\\";
            xmlWant += "\\";
            break;
        case 0x85:
            logWant += "\\x85";
            xmlWant += "&#x85;";
            break;
        case '&':
            logWant += "&";
            xmlWant += "&amp;";
            break;
        case 0xE9:
            logWant += "\xC3\xA9";
            xmlWant += "\xC3\xA9";
            break;
        case '\n':
            logWant += "\\n";
            xmlWant += "&#xa;";
            break;
        case 0x1F600:
            logWant += "\xF0\x9F\x98\x80";
            xmlWant += "\xF0\x9F\x98\x80";
            break;
        case '"':
            logWant += "\"";
            xmlWant += "&quot;";
            break;
        case 0x7F:
            logWant += "\\x7f";
            xmlWant += "&#x7f;";
            break;
        }
    }
    // A single comparison of the whole text also catches a character lost, repeated or moved at a
    // border.
    EXPECT_EQ(servertext::forLog(text).utf8_string(), logWant);
    wxString xml;
    servertext::appendXmlAttribute(xml, text);
    EXPECT_EQ(xml.utf8_string(), xmlWant);
}
