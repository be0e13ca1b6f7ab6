/*
 * Checks the XML text form of the payload classes: toXml writes a filled object as one element
 * with its event number first, and fromXml reads such text back into the fields. A table of cases
 * pairs each filled object with its exact text and a check on the way back. The later tests feed
 * hand-written XML to fromXml to pin how numbers and the flag are converted, which fields are
 * reset, and which texts are refused. Each test builds its own payload objects, so none depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/HostPortPayload.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"

namespace {

// ---- the written form of every class, and reading it back ----

struct WriteCase
{
    // Shown through SCOPED_TRACE when a case fails; where the attribute order is what matters, the
    // name says so.
    const char* name;
    std::function<wxString()> write;  // toXml of a filled object
    const char* expected;
    // Returns one bool for the whole case, with fromXml tested first, so a refused text fails at
    // once and no field is compared.
    std::function<bool(const wxString&)> readsBack; // fromXml into a default object gives the same fields
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The expected texts fix the attribute order and the closing line feed as well as the
// values, so reordering the attributes of a class breaks its case even though reading would still
// work.
const std::vector<WriteCase>& writeCases()
{
    static const std::vector<WriteCase> cases = {
        {"QualifiedAddressPayload (the use request of the control interface)",
         [] {
             QualifiedAddressPayload p;
             p.address = 3;
             p.connectionId = 1;
             return p.toXml(57);
         },
         "<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>\n",
         [](const wxString& xml) {
             QualifiedAddressPayload p;
             return p.fromXml(xml) && p.address == 3 && p.connectionId == 1;
         }},
        {"HostPortPayload",
         [] {
             HostPortPayload p;
             p.host = "192.168.1.5";
             // A negative port shows that the field is signed and is written with its minus sign,
             // not as a wrapped unsigned number.
             p.port = -7;
             return p.toXml(21);
         },
         "<HostPortPayload eventId=\"21\" host=\"192.168.1.5\" port=\"-7\"/>\n",
         [](const wxString& xml) {
             HostPortPayload p;
             return p.fromXml(xml) && p.host == "192.168.1.5" && p.port == -7;
         }},
        {"StringPayload",
         [] {
             StringPayload p;
             p.string = "abc-def";
             return p.toXml(-3);
         },
         "<StringPayload eventId=\"-3\" string=\"abc-def\"/>\n",
         [](const wxString& xml) {
             StringPayload p;
             return p.fromXml(xml) && p.string == "abc-def";
         }},
        {"AddressConnIdStringPayload",
         [] {
             AddressConnIdStringPayload p;
             // The largest values of a 32-bit and a 16-bit unsigned field. Written through a
             // signed type of the same width, either would come out as -1.
             p.address = 4294967295u;
             p.connectionId = 65535;
             p.string = "secret";
             return p.toXml(80);
         },
         "<AddressConnIdStringPayload eventId=\"80\" address=\"4294967295\" connectionId=\"65535\" "
         "string=\"secret\"/>\n",
         [](const wxString& xml) {
             AddressConnIdStringPayload p;
             return p.fromXml(xml) && p.address == 4294967295u && p.connectionId == 65535 && p.string == "secret";
         }},
        {"RenameServerPayload",
         [] {
             RenameServerPayload p;
             p.serverSerial = "S1";
             p.serverName = "Lab server";
             return p.toXml(18);
         },
         "<RenameServerPayload eventId=\"18\" serverSerial=\"S1\" serverName=\"Lab server\"/>\n",
         [](const wxString& xml) {
             RenameServerPayload p;
             return p.fromXml(xml) && p.serverSerial == "S1" && p.serverName == "Lab server";
         }},
        {"ToggleAutoUsePayload (idProduct before idVendor)",
         [] {
             ToggleAutoUsePayload p;
             p.serverSerial = "S";
             p.serverName = "N";
             p.serverInterfaceName = "eth0";
             // The ids are set in hexadecimal but written in decimal: 0x1234 becomes 4660 and
             // 0xabcd becomes 43981.
             p.idProduct = 0x1234;
             p.idVendor = 0xabcd;
             p.address = 9;
             p.connectionId = 2;
             // The largest value of an 8-bit field, expected as the number 255 and not as a
             // character.
             p.state = 255;
             return p.toXml(50);
         },
         "<ToggleAutoUsePayload eventId=\"50\" serverSerial=\"S\" serverName=\"N\" serverInterfaceName=\"eth0\" "
         "idProduct=\"4660\" idVendor=\"43981\" address=\"9\" connectionId=\"2\" state=\"255\"/>\n",
         [](const wxString& xml) {
             ToggleAutoUsePayload p;
             return p.fromXml(xml) && p.serverSerial == "S" && p.serverName == "N" && p.serverInterfaceName == "eth0" &&
                    p.idProduct == 0x1234 && p.idVendor == 0xabcd && p.address == 9 && p.connectionId == 2 &&
                    p.state == 255;
         }},
        {"SetDeviceNicknamePayload (idVendor before idProduct)",
         [] {
             SetDeviceNicknamePayload p;
             p.address = 10;
             p.connectionId = 3;
             p.idVendor = 1;
             p.idProduct = 2;
             p.deviceSerial = "SN";
             p.nickname = "scanner";
             return p.toXml(25);
         },
         "<SetDeviceNicknamePayload eventId=\"25\" address=\"10\" connectionId=\"3\" idVendor=\"1\" idProduct=\"2\" "
         "deviceSerial=\"SN\" nickname=\"scanner\"/>\n",
         [](const wxString& xml) {
             SetDeviceNicknamePayload p;
             return p.fromXml(xml) && p.address == 10 && p.connectionId == 3 && p.idVendor == 1 && p.idProduct == 2 &&
                    p.deviceSerial == "SN" && p.nickname == "scanner";
         }},
        {"IgnoreDevicePayload",
         [] {
             IgnoreDevicePayload p;
             p.idVendor = 5;
             p.idProduct = 6;
             p.connectionId = 7;
             p.deviceSerial = "X";
             // The flag is written as the word true. A default object holds false, so reading true
             // back proves that the attribute was really taken.
             p.qualifyBySerial = true;
             return p.toXml(72);
         },
         "<IgnoreDevicePayload eventId=\"72\" idVendor=\"5\" idProduct=\"6\" connectionId=\"7\" deviceSerial=\"X\" "
         "qualifyBySerial=\"true\"/>\n",
         [](const wxString& xml) {
             IgnoreDevicePayload p;
             return p.fromXml(xml) && p.idVendor == 5 && p.idProduct == 6 && p.connectionId == 7 &&
                    p.deviceSerial == "X" && p.qualifyBySerial;
         }},
        {"ReversePayload",
         [] {
             ReversePayload p;
             p.serverSerial = "S";
             p.clientHost = "10.0.0.2";
             p.clientPort = 7573;
             return p.toXml(74);
         },
         "<ReversePayload eventId=\"74\" serverSerial=\"S\" clientHost=\"10.0.0.2\" clientPort=\"7573\"/>\n",
         [](const wxString& xml) {
             ReversePayload p;
             return p.fromXml(xml) && p.serverSerial == "S" && p.clientHost == "10.0.0.2" && p.clientPort == 7573;
         }},
    };
    return cases;
}

TEST(SerializablePayload, WritesTheExactElementAndReadsItBack)
{
    for (const WriteCase& c : writeCases())
    {
        SCOPED_TRACE(c.name);
        const wxString xml = c.write();
        // The comparison is made on UTF-8 bytes, so it covers quoting, spacing and the final line
        // feed too.
        EXPECT_EQ(std::string(xml.utf8_str()), c.expected);
        EXPECT_TRUE(c.readsBack(xml));
    }
}

TEST(SerializablePayload, DefaultObjectWritesZerosEmptyTextsAndFalse)
{
    // A default object still writes each attribute; zero, empty and false values are not left out.
    // This also pins the starting values of the fields.
    EXPECT_EQ(std::string(IgnoreDevicePayload().toXml(0).utf8_str()),
              "<IgnoreDevicePayload eventId=\"0\" idVendor=\"0\" idProduct=\"0\" connectionId=\"0\" deviceSerial=\"\" "
              "qualifyBySerial=\"false\"/>\n");
}

TEST(SerializablePayload, SpecialCharactersAreEscapedAndReadBackUnchanged)
{
    StringPayload p;
    // FromUTF8 states the encoding of the literal, so the umlaut and the sharp s do not depend on
    // the locale the test runs in.
    p.string = wxString::FromUTF8("a&b<c\"d'e>f Grüße");
    const wxString xml = p.toXml(62);
    EXPECT_EQ(std::string(xml.utf8_str()),
              "<StringPayload eventId=\"62\" string=\"a&amp;b&lt;c&quot;d&apos;e&gt;f Grüße\"/>\n");
    StringPayload back;
    // An assertion rather than an expectation, because comparing the field means nothing once
    // reading has failed.
    ASSERT_TRUE(back.fromXml(xml));
    EXPECT_EQ(back.string, p.string);

    // A character reference beyond U+10FFFF is no character: the text is
    // not taken, as any text that is not UTF-8.
    ASSERT_TRUE(back.fromXml("<StringPayload string=\"a&#x110000;\"/>"));
    // The object still held the text read before, so an empty string here shows that the bad value
    // replaced it. The read as a whole succeeds all the same.
    EXPECT_EQ(back.string, "");
    ASSERT_TRUE(back.fromXml("<StringPayload string=\"&#x10FFFF;\"/>"));
    // The highest code point is accepted and counts as one character, which holds where wxString
    // stores whole code points; with 16-bit units it would count as two.
    EXPECT_EQ(back.string.length(), 1u);
}

// ---- number conversions on reading ----

struct NumberCase
{
    const char* attributeText;
    uint64_t expected;
};

// An address that does not fit becomes 0 instead of the largest value. The row 4294967296 alone
// could not show this, since its low 32 bits are 0 anyway. The twenty-digit row can: a conversion
// that stops at its maximum would leave 4294967295 in the field.
TEST(SerializablePayload, AddressReadsAsStrtoulDoes)
{
    const NumberCase cases[] = {
        {"3", 3},
        {"12abc", 12},             // the number ends at the first non-digit
        {"  42", 42},              // leading white space
        {"+7", 7},
        {"-1", 4294967295u},       // a minus sign wraps
        {"4294967295", 4294967295u},
        {"4294967296", 0},         // does not fit in 32 bits
        {"99999999999999999999", 0},
        {"abc", 0},                // no leading digits
        {"", 0},
        {"- 5", 0},
    };
    for (const NumberCase& c : cases)
    {
        SCOPED_TRACE(c.attributeText);
        QualifiedAddressPayload p;
        ASSERT_TRUE(p.fromXml(wxString::Format("<QualifiedAddressPayload address=\"%s\"/>", c.attributeText)));
        EXPECT_EQ(p.address, c.expected);
    }
}

// Wider numbers are cut, not clamped or refused: 65537 is 65536 + 1 and leaves 1 in 16 bits, and
// 300 is 256 + 44 and leaves 44 in 8 bits. For the signed port, 2147483648 is one above the
// maximum and turns into the lowest value rather than staying at 2147483647.
TEST(SerializablePayload, SmallerIntegersReadAsAtoiCutToTheFieldWidth)
{
    struct Case
    {
        const char* xml;
        // Each reader widens its field to int64_t, which holds the signed and the unsigned 32-bit
        // range alike, so one column of expected values serves all the fields.
        std::function<int64_t(const wxString&)> read;
        int64_t expected;
    };
    const auto connectionId = [](const wxString& xml) {
        QualifiedAddressPayload p;
        // ASSERT_TRUE returns without a value and so cannot be used in a lambda that returns a
        // number; the expectation records the failure and lets the reader go on.
        EXPECT_TRUE(p.fromXml(xml));
        return static_cast<int64_t>(p.connectionId);
    };
    const auto state = [](const wxString& xml) {
        ToggleAutoUsePayload p;
        EXPECT_TRUE(p.fromXml(xml));
        return static_cast<int64_t>(p.state);
    };
    const auto port = [](const wxString& xml) {
        HostPortPayload p;
        EXPECT_TRUE(p.fromXml(xml));
        return static_cast<int64_t>(p.port);
    };
    const auto clientPort = [](const wxString& xml) {
        ReversePayload p;
        EXPECT_TRUE(p.fromXml(xml));
        return static_cast<int64_t>(p.clientPort);
    };
    const Case cases[] = {
        {"<a connectionId=\"65537\"/>", connectionId, 1},   // low 16 bits
        {"<a connectionId=\"-1\"/>", connectionId, 65535},
        {"<a connectionId=\"x1\"/>", connectionId, 0},
        {"<a state=\"300\"/>", state, 44},                  // low 8 bits
        {"<a state=\"3\"/>", state, 3},
        {"<a port=\" 42a\"/>", port, 42},                   // blank, digits, letter
        {"<a port=\"-5\"/>", port, -5},
        {"<a port=\"2147483648\"/>", port, -2147483648LL}, // cut to 32 bits
        {"<a clientPort=\"7573\"/>", clientPort, 7573},
        {"<a clientPort=\"-1\"/>", clientPort, 4294967295},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(c.read(c.xml), c.expected);
    }
}

TEST(SerializablePayload, QualifyBySerialIsTrueOnlyForExactlyTrue)
{
    const std::pair<const char*, bool> cases[] = {
        {"<a qualifyBySerial=\"true\"/>", true},  {"<a qualifyBySerial=\"True\"/>", false},
        {"<a qualifyBySerial=\"1\"/>", false},    {"<a qualifyBySerial=\"\"/>", false},
        {"<a qualifyBySerial=\"true \"/>", false}, {"<a/>", false},
    };
    for (const auto& [xml, expected] : cases)
    {
        SCOPED_TRACE(xml);
        IgnoreDevicePayload p;
        // Starting from the opposite value means that reading has to store the flag in every row.
        // For the element without the attribute, the field begins as true and must end as false.
        p.qualifyBySerial = !expected;
        ASSERT_TRUE(p.fromXml(xml));
        EXPECT_EQ(p.qualifyBySerial, expected);
    }
}

// ---- what reading ignores, resets and refuses ----

TEST(SerializablePayload, ElementNameAndEventIdPlayNoPart)
{
    HostPortPayload p;
    p.host = "old";
    p.port = 99;
    // Reading succeeds although the element belongs to another class and has neither host nor
    // port. The result of fromXml therefore says nothing about which payload the text was meant
    // for.
    ASSERT_TRUE(p.fromXml("<StringPayload eventId=\"1\" string=\"x\"/>"));
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.port, 0);
}

TEST(SerializablePayload, MissingAttributeResetsItsField)
{
    // All three fields start with non-default values, so a field left alone can be told from one
    // that was reset.
    AddressConnIdStringPayload p;
    p.address = 5;
    p.connectionId = 6;
    p.string = "kept?";
    ASSERT_TRUE(p.fromXml("<AddressConnIdStringPayload eventId=\"2\" connectionId=\"9\"/>"));
    EXPECT_EQ(p.address, 0u);
    EXPECT_EQ(p.connectionId, 9);
    EXPECT_EQ(p.string, "");
}

TEST(SerializablePayload, TextThatIsNotWellFormedLeavesEveryFieldUnchanged)
{
    // Some of these texts hold a complete address attribute before the point where they break. The
    // 3 in it must not reach the object, so fields may be stored only once the whole text has
    // proved well-formed.
    const char* texts[] = {
        "",
        "not xml",
        "<QualifiedAddressPayload address=\"3\"",
        "<QualifiedAddressPayload address=\"3\"></Other>",
        "<QualifiedAddressPayload address=3/>",
        // Well-formed but without any element: nothing to read either.
        "<!-- only a comment -->",
    };
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        ToggleAutoUsePayload p;
        p.serverSerial = "S";
        p.address = 77;
        p.state = 3;
        // Refusal is told by the return value alone; the old values below stay in place, unlike
        // after a successful read that lacks the attributes.
        EXPECT_FALSE(p.fromXml(text));
        EXPECT_EQ(p.serverSerial, "S");
        EXPECT_EQ(p.address, 77u);
        EXPECT_EQ(p.state, 3);
    }
}

TEST(SerializablePayload, ReadsOnlyTheFirstElement)
{
    // The XML declaration and the comment before the element are passed over, and the attribute is
    // taken from the element after them.
    StringPayload p;
    ASSERT_TRUE(p.fromXml("<?xml version=\"1.0\"?><!-- c --><A string=\"first\"/>"));
    EXPECT_EQ(p.string, "first");
}

} // namespace
