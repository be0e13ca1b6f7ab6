#include <gtest/gtest.h>

#include "payloads/Translation.h"

namespace {

// Restores the current language after a test.
class LanguageGuard
{
public:
    explicit LanguageGuard(const wxString& language) : saved_(currentLanguage()) { setCurrentLanguage(language); }
    ~LanguageGuard() { setCurrentLanguage(saved_); }

private:
    wxString saved_;
};

std::string s(const wxString& text) { return std::string(text.utf8_str()); }

// ---- the section and fallback rules, on a table of the test's own ----

const wxString kTable = "EN-US\n"
                        "KEY_A\t\t\t= Text A  \n"
                        "KEY_EQ   =  x = y\n"
                        "KEY_NL\t= line one\\nline two\\n\n"
                        "KEY_ESC\t= a \\t b \\\\ c\n"
                        "KEY_EMPTY =\n"
                        "  KEY_SPACED  = spaced\n"
                        "\n"
                        "FR-FR\n"
                        "KEY_A\t= Texte A\n"
                        "\n"
                        "KEY_LATE = after the empty line\n"
                        "DE-DE\n"
                        "KEY_A = Text A auf Deutsch\n";

TEST(Translation, LooksUpTheKeyInTheNamedSectionOnly)
{
    struct Case
    {
        const char* key;
        const char* language;
        const char* expected;
    };
    const Case cases[] = {
        {"KEY_A", "EN-US", "Text A"},            // white space around key and text dropped
        {"KEY_A", "FR-FR", "Texte A"},
        {"KEY_EQ", "EN-US", "x = y"},            // the first "=" separates
        {"KEY_SPACED", "EN-US", "spaced"},
        {"KEY_NL", "EN-US", "line one\nline two\n"}, // escapes resolved after trimming
        {"KEY_ESC", "EN-US", "a \\t b \\\\ c"},  // other backslash sequences mean nothing
        {"KEY_EQ", "FR-FR", ""},                 // the section lacks the key
        {"KEY_EMPTY", "EN-US", ""},
        {"key_a", "EN-US", ""},                  // keys are case-sensitive
        {"KEY_A", "fr-fr", ""},                  // so are language codes
        {"KEY_A", "XX-YY", ""},
        {"KEY_LATE", "FR-FR", ""},               // an empty line ends the section
        {"KEY_A", "DE-DE", "Text A auf Deutsch"}, // a section ended by the end of the text
        {"KEY_A", "", ""},                       // the empty line is the header; "FR-FR" ends it
        {"KEY_LATE", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " in '" + c.language + "'");
        EXPECT_EQ(s(lookupTranslation(c.key, c.language, kTable)), c.expected);
    }
}

TEST(Translation, AcceptsEveryLineEnding)
{
    EXPECT_EQ(s(lookupTranslation("B", "EN-US", "EN-US\r\nA = a\r\nB = b\r\n")), "b");
    EXPECT_EQ(s(lookupTranslation("B", "EN-US", "EN-US\rA = a\rB = b\r")), "b");
    EXPECT_EQ(s(lookupTranslation("B", "EN-US", "EN-US\nB = b")), "b"); // no final line feed
    EXPECT_EQ(s(lookupTranslation("B", "FR-FR", "EN-US\r\nB = b\r\n\r\nFR-FR\r\nB = fr\r\n")), "fr");
}

// ---- the embedded table ----

TEST(Translation, EmbeddedTableHoldsTheEnglishTexts)
{
    LanguageGuard guard("EN-US");
    EXPECT_EQ(s(translate("LOGFILE_OPEN_ERROR_MSG")), "The log file %s cannot be opened (%s)");
    EXPECT_EQ(s(translate("GET_SSL_PASSWORD")), "Enter the SSL certificate password:");
    EXPECT_EQ(s(translate("PLEASE_WAIT_SEARCHING_HUBS")), "(Please wait, searching for servers...)");
    EXPECT_EQ(s(translate("ERROR_USING_DEVICE")), "There was a error using this device.\n%s");
    EXPECT_EQ(s(translate("NOT_AUTHORIZED")), "You are not authorized to access this device.");
    EXPECT_EQ(s(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE")),
              "Note, you are auto-using server '%s' but you are not authorized to use attached device '%s'");
    EXPECT_EQ(s(translate("INSTALL_SERVICE_BUSY_USING_MSG")),
              "You must stop using all USB devices before installing the client as a service");
    EXPECT_EQ(s(translate("ENTER_ADMIN_PASSWORD")), s(lookupTranslation("ENTER_ADMIN_PASSWORD", "EN-US")));
    EXPECT_FALSE(lookupTranslation("ENTER_ADMIN_PASSWORD", "EN-US").empty()); // the last key of the section
}

TEST(Translation, FallsBackToEnglishThenToTheKey)
{
    for (const char* language : {"FR-FR", "en-us", "XX-YY", ""})
    {
        SCOPED_TRACE(language);
        LanguageGuard guard(language);
        EXPECT_EQ(s(translate("PLEASE_WAIT_SEARCHING_HUBS")), "(Please wait, searching for servers...)");
        EXPECT_EQ(s(translate("NO_SUCH_KEY")), "NO_SUCH_KEY");
    }
}

TEST(Translation, GetResourceMatchesTheNameExactly)
{
    const wxString table = getResource("language.txt");
    EXPECT_TRUE(table.StartsWith("EN-US\n"));
    EXPECT_TRUE(table.EndsWith("\n"));
    EXPECT_TRUE(getResource("Language.txt").empty());
    EXPECT_TRUE(getResource("LANGUAGE.TXT").empty());
    EXPECT_TRUE(getResource("").empty());
    EXPECT_TRUE(getResource("language.txt ").empty());
}

} // namespace
