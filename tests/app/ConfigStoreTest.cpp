#include <gtest/gtest.h>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/ConfigStore.h"
#include "app/LocalApplication.h"
#include "app/SettingsLines.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/LogCapture.h"

namespace {

// A private directory for one test, removed afterwards.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/zvconfig-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { wxFileName::Rmdir(path_, wxPATH_RMDIR_RECURSIVE); }
    wxString path() const { return path_; }
    wxString file(const wxString& name) const { return path_ + "/" + name; }

private:
    wxString path_;
};

using zvtest::LogCapture;

std::string fileText(const wxString& path)
{
    std::ifstream in(path.ToStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t fileMode(const wxString& path)
{
    struct stat st;
    return stat(path.fn_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The settings file "zv.ini" of the directory, holding `text`; its path.
wxString settingsFile(const TempDir& dir, const std::string& text)
{
    const wxString path = dir.file("zv.ini");
    std::ofstream(path.ToStdString(), std::ios::binary) << text;
    return path;
}

ConfigStore::Locations locationsIn(const TempDir& dir)
{
    if (!wxFileName::DirExists(dir.file("bin")))
        wxFileName::Mkdir(dir.file("bin"));
    return {dir.file("bin"), dir.file("home/.zvui")};
}

// ---- where the file is ----

TEST(ConfigStore, ConfigOptionIsMadeAbsolute)
{
    TempDir dir;
    wxFileName::Mkdir(dir.file("etc"));
    const wxString savedCwd = wxGetCwd();
    ASSERT_TRUE(wxSetWorkingDirectory(dir.path()));
    struct Case
    {
        const char* option;
        wxString expected;
    };
    const Case cases[] = {
        {"client.ini", dir.file("client.ini")},
        {"./etc/../etc/client.ini", dir.file("etc/client.ini")},
        {"~/zv-test.ini", wxGetHomeDir() + "/zv-test.ini"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.option);
        ConfigStore store(locationsIn(dir));
        LogCapture log;
        EXPECT_EQ(store.load(c.option), c.expected);
        wxLog::FlushActive();
        EXPECT_TRUE(log.contains("Using config at " + c.expected));
    }
    wxSetWorkingDirectory(savedCwd);
}

TEST(ConfigStore, FileBesideTheExecutableWinsOverThePerUserFile)
{
    TempDir dir;
    const ConfigStore::Locations where = locationsIn(dir);
    const wxString beside = dir.file("bin/zvui.ini");
    {
        std::ofstream(beside.ToStdString()) << "[General]\nLanguage=DE-DE\n";
        ConfigStore store(where);
        LogCapture log;
        EXPECT_EQ(store.load(""), beside);
        wxLog::FlushActive();
        EXPECT_TRUE(log.contains("Found config in executable path, using " + beside));
        EXPECT_EQ(store.readString("/General/Language", "EN-US"), "DE-DE");
    }
    wxRemoveFile(beside);
    {
        ConfigStore store(where);
        LogCapture log;
        EXPECT_EQ(store.load(""), dir.file("home/.zvui"));
        wxLog::FlushActive();
        EXPECT_TRUE(log.contains("Using config at " + dir.file("home/.zvui")));
        EXPECT_EQ(store.readString("/General/Language", "EN-US"), "EN-US");
    }
}

// ---- reads and writes ----

TEST(ConfigStore, EveryWriteIsInTheFileWhenItReturns)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    EXPECT_FALSE(wxFileExists(path)); // a missing file is not an error

    EXPECT_TRUE(store.writeString("/General/ClientId", "desk-7"));
    EXPECT_TRUE(store.writeBool("/General/AutoFind", false));
    EXPECT_TRUE(store.writeLong("/Transport/PingInterval", 5, true));
    std::string text = fileText(path);
    EXPECT_NE(text.find("ClientId=desk-7"), std::string::npos);
    EXPECT_NE(text.find("AutoFind=0"), std::string::npos);
    EXPECT_NE(text.find("[Transport]\nPingInterval=5"), std::string::npos);

    // Without flush the value stays in memory until the next flushed write.
    EXPECT_TRUE(store.writeLong("/Transport/PingTimeout", 11, false));
    EXPECT_EQ(fileText(path).find("PingTimeout"), std::string::npos);
    EXPECT_EQ(store.readLong("/Transport/PingTimeout", 10), 11);
    store.writeString("/General/Language", "EN-US");
    EXPECT_NE(fileText(path).find("PingTimeout=11"), std::string::npos);
}

TEST(ConfigStore, KeysNamingAGroupNestedTooDeepOrHoldingControlCharactersAreNotWritten)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    ASSERT_TRUE(store.writeString("/General/ClientId", "c1"));
    wxString deepest, tooDeep;
    for (int i = 1; i < ConfigStore::kMaxKeyDepth; ++i)
        deepest += "/g";
    deepest += "/e";
    tooDeep = "/g" + deepest;
    LogCapture log;
    EXPECT_FALSE(store.writeString("/General/", "x"));
    EXPECT_FALSE(store.writeLong("/", 5, true));
    EXPECT_FALSE(store.writeBool("/Events/onClientAfterBind/", true));
    EXPECT_FALSE(store.writeString("", "x"));
    EXPECT_FALSE(store.writeString(tooDeep, "x"));
    // A line break in a key would break the file's lines.
    EXPECT_FALSE(store.writeString("/AutoShare/x\n[Events]\nonClientAfterBind.0=id", "0"));
    EXPECT_FALSE(store.writeBool("/AutoShare/a\rb", false));
    EXPECT_EQ(log.countAt(wxLOG_Warning), 7u);
    EXPECT_TRUE(log.contains("Setting \"/General/\" names a group, not a value: not written"));
    EXPECT_TRUE(log.contains("is nested more than 32 levels deep: not written"));
    EXPECT_TRUE(log.contains(
        "Setting \"/AutoShare/x\\n[Events]\\nonClientAfterBind.0=id\" holds control characters: not written"));
    EXPECT_EQ(fileText(path), "[General]\nClientId=c1\n");
    wxString value = "untouched";
    EXPECT_FALSE(store.readString("/General/ClientId\n", &value));
    EXPECT_EQ(store.readString("/General/ClientId\n", "default"), "default");
    EXPECT_TRUE(store.writeString(deepest, "x"));
    EXPECT_EQ(store.readString(deepest, ""), "x");
}

// Hand-edited lines that the INI library would misread: no library check
// fires (the test's assert handler would fail the test), the log names the
// file and the line as an editor counts it, the other settings keep their
// values, and a rewrite keeps a line that was not read byte for byte.
TEST(ConfigStore, HandEditedLinesAreReportedByFileAndLineAndKept)
{
    using namespace std::string_literals;
    const struct
    {
        const char* what;
        std::string text;
        // The warning after "Config file <path>, "; empty: none.
        const char* warning;
        // The line that is not read and must come back as it was.
        std::string kept;
    } rows[] = {
        {"entry without a name", "=1\n[General]\nClientId=c1\nLanguage=DE-DE\n",
         "line 1: no entry name before '=': not read, and kept as it is when the file is written", "=1"},
        {"blank name", "[General]\nClientId=c1\n \\ = x\nLanguage=DE-DE\n",
         "line 3: no entry name before '=': not read, and kept as it is when the file is written", " \\ = x"},
        {"NUL byte, settings after it", "[General]\nClientId=c1\nab\0cd=2\nLanguage=DE-DE\n"s,
         "line 3: holds a NUL byte: not read, and kept as it is when the file is written", "ab\0cd=2"s},
        {"no '=', after a blank line", "[General]\nClientId=c1\n\njunk\nLanguage=DE-DE\n",
         "line 4: no '=' after the entry's name: not read, and kept as it is when the file is written", "junk"},
        {"header without ']'", "[General]\nClientId=c1\n[Transport\nLanguage=DE-DE\n",
         "line 3: a group header without ']': not read, and kept as it is when the file is written", "[Transport"},
        {"entry given twice", "[General]\nClientId=c0\r\nClientId=c1\r\nLanguage=DE-DE\r\n",
         "line 3: entry \"ClientId\" was set on line 2 already: this later value is used", ""},
        {"text after a quoted value", "[General]\nClientId=c1\nRDPMode=\"1\" x\nLanguage=DE-DE\n",
         "line 3: a '\"' inside the quoted value is dropped", ""},
        {"text after a header", "[General] x\nClientId=c1\nLanguage=DE-DE\n",
         "line 1: text after the group header's ']' is ignored", ""},
        {"group given twice", "[General]\nClientId=c1\n[Transport]\nPingInterval=5\n[General]\nLanguage=DE-DE\n", "",
         ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const wxString path = settingsFile(dir, row.text);
        ConfigStore store(locationsIn(dir));
        LogCapture log;
        store.load(path);
        EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
        EXPECT_EQ(store.readString("/General/Language", ""), "DE-DE");
        EXPECT_EQ(log.countAt(wxLOG_Warning), row.warning[0] ? 1u : 0u);
        if (row.warning[0])
        {
            EXPECT_EQ(log.countExact("Config file " + path.ToStdString() + ", " + row.warning), 1u);
        }

        ASSERT_TRUE(store.writeString("/General/Marker", "1"));
        const std::string written = fileText(path);
        EXPECT_NE(written.find("Marker=1"), std::string::npos) << written;
        if (!row.kept.empty())
        {
            EXPECT_NE(("\n" + written).find("\n" + row.kept + "\n"), std::string::npos) << written;
        }
        // Nothing but the kept lines stands for them.
        EXPECT_EQ(written.find("zvclient-kept-line"), std::string::npos) << written;
        // A new store reads the rewritten file as the first read the old one.
        ConfigStore again(locationsIn(dir));
        again.load(path);
        EXPECT_EQ(again.readString("/General/Language", ""), "DE-DE");
        EXPECT_EQ(again.readString("/General/Marker", ""), "1");
    }

    // A file of nothing but one or two NUL bytes (which begin like the
    // UTF-32 byte-order mark) is such a line too, not an empty file.
    for (const std::string& text : {"\0"s, "\0\0"s})
    {
        TempDir dir;
        const wxString path = dir.file("zv.ini");
        std::ofstream(path.ToStdString(), std::ios::binary) << text;
        ConfigStore store(locationsIn(dir));
        LogCapture log;
        store.load(path);
        EXPECT_EQ(log.countExact("Config file " + path.ToStdString() +
                                 ", line 1: holds a NUL byte: not read, and kept as it is when the file is written"),
                  1u);
        ASSERT_TRUE(store.writeString("/General/Marker", "1"));
        // The line had no line end, and keeps none while it is the last.
        EXPECT_NE(("\n" + fileText(path) + "\n").find("\n" + text + "\n"), std::string::npos) << text.size();
    }
}

// A rewrite changes the lines it changes and nothing else: each line keeps
// its own line end ("\r\n", "\n", a lone "\r"), a "\r" inside a line stays
// where it was, and a new or changed line ends as most lines of the file do.
TEST(ConfigStore, RewriteKeepsEveryLineEndAndCarriageReturn)
{
    const struct
    {
        const char* what;
        std::string text;
        std::string written; // after Language=FR-FR and a new Marker=1
    } rows[] = {
        {"CRLF", "[General]\r\nClientId=c1\r\nLanguage=DE-DE\r\n",
         "[General]\r\nClientId=c1\r\nLanguage=FR-FR\r\nMarker=1\r\n"},
        {"CR inside a line", "[General]\nClientId=c1\rjunk\nLanguage=DE-DE\n",
         "[General]\nClientId=c1\rjunk\nLanguage=FR-FR\nMarker=1\n"},
        {"mixed, no end at the end", "; by hand\r\n[General]\nClientId=c1\r\nLanguage=DE-DE",
         "; by hand\r\n[General]\nClientId=c1\r\nLanguage=FR-FR\r\nMarker=1\r\n"},
        {"CR only", "[General]\rClientId=c1\rLanguage=DE-DE\r", "[General]\rClientId=c1\rLanguage=FR-FR\rMarker=1\r"},
        {"unread lines with CRLF", "[General]\r\n=x\r\nClientId=c1\r\n[Transport\r\nLanguage=DE-DE\r\n",
         "[General]\r\n=x\r\nClientId=c1\r\n[Transport\r\nLanguage=FR-FR\r\nMarker=1\r\n"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const wxString path = settingsFile(dir, row.text);
        ConfigStore store(locationsIn(dir));
        LogCapture log;
        store.load(path);
        EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
        ASSERT_TRUE(store.writeString("/General/Language", "FR-FR"));
        ASSERT_TRUE(store.writeString("/General/Marker", "1"));
        EXPECT_EQ(fileText(path), row.written);
    }

    // A file of junk: every line of it comes back byte for byte, the two
    // lines of the new setting aside.
    std::mt19937 random(55);
    const char alphabet[] = "ab=[];#\\\"\r\n\r\n\t \0xyz=\n";
    std::string junk;
    for (int i = 0; i < 20000; ++i)
        junk += alphabet[random() % (sizeof alphabet - 1)];
    TempDir dir;
    const wxString path = settingsFile(dir, junk);
    ConfigStore store(locationsIn(dir));
    {
        const wxLogNull quiet;
        store.load(path);
        ASSERT_TRUE(store.writeString("/ZvTest/Marker", "1"));
    }
    std::string written = fileText(path);
    const std::string added = "[ZvTest]\nMarker=1\n";
    const size_t at = written.find(added);
    ASSERT_NE(at, std::string::npos);
    written.erase(at, added.size());
    EXPECT_EQ(written.size(), junk.size());
    EXPECT_TRUE(written == junk);
}

// A line longer than the bound is not read (the library would take many
// times its size in memory) and is kept; the lines around it are read.
TEST(ConfigStore, OverlongLineIsNotReadButKept)
{
    const size_t bound = SettingsLines::kMaxLineBytes;
    const std::string longest = "ClientId=" + std::string(bound - 9, 'a');
    const std::string tooLong = "RDPMode=" + std::string(bound - 7, '1');
    TempDir dir;
    const wxString path = settingsFile(dir, "[General]\n" + tooLong + "\n" + longest + "\nLanguage=DE-DE\n");
    ConfigStore store(locationsIn(dir));
    LogCapture log;
    store.load(path);
    EXPECT_EQ(log.countExact(wxString::Format("Config file %s, line 2: is %zu bytes long, more than the %zu a line "
                                              "may have: not read, and kept as it is when the file is written",
                                              path, bound + 1, bound)
                                 .ToStdString()),
              1u);
    EXPECT_EQ(log.countAt(wxLOG_Warning), 1u);
    EXPECT_EQ(store.readString("/General/RDPMode", "absent"), "absent");
    EXPECT_EQ(store.readString("/General/ClientId", "").size(), bound - 9);
    EXPECT_EQ(store.readString("/General/Language", ""), "DE-DE");
    EXPECT_EQ(store.unused().lines, 1u);
    ASSERT_TRUE(store.writeString("/General/Language", "FR-FR"));
    EXPECT_EQ(fileText(path), "[General]\n" + tooLong + "\n" + longest + "\nLanguage=FR-FR\n");
}

// However many lines of a file are wrong, the log names the first few and
// counts the rest in one line; every one of them is counted as not read.
TEST(ConfigStore, WarningsAboutOneFileAreLimited)
{
    std::string text = "[General]\nClientId=c1\n";
    for (int i = 0; i < 25; ++i)
        text += "junk\n";
    TempDir dir;
    const wxString path = settingsFile(dir, text);
    ConfigStore store(locationsIn(dir));
    LogCapture log;
    store.load(path);
    EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
    EXPECT_EQ(log.countAt(wxLOG_Warning), 11u);
    EXPECT_EQ(log.count("line 12: no '=' after the entry's name: not read"), 1u);
    EXPECT_EQ(log.count("line 13:"), 0u);
    EXPECT_EQ(log.countExact("Config file " + path.ToStdString() +
                             ": and 15 more problems with its lines, not listed one by one"),
              1u);
    EXPECT_EQ(store.unused().lines, 25u);
    EXPECT_EQ(store.unused().values, 0u);
}

TEST(ConfigStore, FileThatIsNotUtf8IsReadAsLatin1AndStaysWritable)
{
    // The library's decoder takes these for UTF-8; read so, the value could
    // not be written back and no later setting would reach the file.
    const struct
    {
        const char* what;
        std::string value;
        const char* latin1;
    } rows[] = {
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\u00F4\u0090\u0080\u0080"},
        {"overlong form", "\xF0\x80\x80\xAF", "\u00F0\u0080\u0080\u00AF"},
        {"plain Latin-1", "C\xF4t\xE9", "C\u00F4t\u00E9"},
    };
    for (const auto& row : rows)
    {
        TempDir dir;
        const wxString path = dir.file("zv.ini");
        std::ofstream(path.ToStdString()) << "[General]\nClientId=" << row.value << "\n";
        ConfigStore store(locationsIn(dir));
        store.load(path);
        EXPECT_EQ(store.readString("/General/ClientId", ""), wxString::FromUTF8(row.latin1)) << row.what;
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE")) << row.what;
        EXPECT_TRUE(store.flush()) << row.what;
        EXPECT_NE(fileText(path).find("Language=DE-DE"), std::string::npos) << row.what;
        EXPECT_NE(fileText(path).find("ClientId=" + row.value), std::string::npos) << row.what; // kept as it was
    }

    // A byte-order mark over text that is not valid in its encoding (UTF-16
    // with a lone surrogate): read so, nothing could be written back.
    {
        TempDir dir;
        const wxString path = dir.file("zv.ini");
        const std::string bytes("\xFF\xFE[\0G\0e\xDE\xDE\xDE\0]\0\n\0", 16);
        std::ofstream(path.ToStdString(), std::ios::binary) << bytes;
        ConfigStore store(locationsIn(dir));
        zvtest::AssertCapture libraryChecks;
        store.load(path);
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE"));
        EXPECT_TRUE(store.flush());
        EXPECT_NE(fileText(path).find("Language=DE-DE"), std::string::npos);
    }

    // A byte-order mark of UTF-32 over numbers beyond U+10FFFF, and one of
    // UTF-8 over such a number, which no conversion to UTF-8 takes: read as
    // Latin-1 with no failed check of the library (the test's handler would
    // fail the test), and kept as they were.
    for (const std::string& bytes : {std::string("\0\0\xFE\xFF\x8D\xFC\x6E\x65\n[General]\nClientId=c1\n\n", 32),
                                     std::string("\xEF\xBB\xBFx\n[General]\nClientId=c1\nClient-d=\xF4\x90\x80\x80\n")})
    {
        TempDir dir;
        const wxString path = dir.file("zv.ini");
        std::ofstream(path.ToStdString(), std::ios::binary) << bytes;
        ConfigStore store(locationsIn(dir));
        store.load(path);
        EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE"));
        EXPECT_EQ(fileText(path).compare(0, 9, bytes, 0, 9), 0);
        EXPECT_NE(fileText(path).find("Language=DE-DE"), std::string::npos);
    }

    // UTF-8 stays UTF-8.
    TempDir dir;
    const wxString path = dir.file("zv.ini");
    std::ofstream(path.ToStdString()) << "[General]\nClientId=Gr\xC3\xBC\xC3\x9F" "e\n";
    ConfigStore store(locationsIn(dir));
    store.load(path);
    EXPECT_EQ(store.readString("/General/ClientId", ""), wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e"));
}

// A value the file's own encoding cannot hold (a euro sign in a Latin-1
// file) is not saved: the file keeps every setting it had, and the log says
// why. Nothing is written until the value is changed back.
TEST(ConfigStore, ValueTheFileEncodingCannotHoldLeavesTheFileAsItWas)
{
    TempDir dir;
    const wxString path = dir.file("zv.ini");
    const std::string before = "[General]\nClientId=C\xF4t\xE9\nLanguage=EN-US\n";
    std::ofstream(path.ToStdString()) << before;
    ConfigStore store(locationsIn(dir));
    store.load(path);
    LogCapture log;
    store.writeString("/General/ServerName", wxString::FromUTF8("Caf\xE2\x82\xAC"));
    EXPECT_FALSE(store.flush());
    EXPECT_EQ(fileText(path), before);
    EXPECT_GE(log.count("Cannot write config " + path.ToStdString() + ": error " + std::to_string(EILSEQ)), 1u);

    store.writeString("/General/ServerName", "Cafe");
    EXPECT_TRUE(store.flush());
    EXPECT_NE(fileText(path).find("ClientId=C\xF4t\xE9"), std::string::npos);
    EXPECT_NE(fileText(path).find("ServerName=Cafe"), std::string::npos);
}

TEST(ConfigStore, ReadsGiveTheValueOrTheDefault)
{
    TempDir dir;
    LocalApplication app(wxTheApp, locationsIn(dir));
    app.configPath = dir.file("zv.ini");
    app.initializeAndLoadConfig();

    EXPECT_TRUE(app.readBool("/General/AdminMode", true));
    EXPECT_FALSE(app.readBool("/General/RDPMode", false));
    EXPECT_FALSE(app.readConfigBool("/General/RDPMode"));
    EXPECT_EQ(app.readLong("/Transport/CompressionLimit", 384), 384);
    EXPECT_EQ(app.readInt("/General/AutoRefreshLookupPeriod", 30), 30);

    wxString out = "x";
    EXPECT_FALSE(app.readString("/General/ClientId", &out));
    EXPECT_FALSE(app.readString("/General/ClientId", &out, "dflt"));
    EXPECT_EQ(out, "dflt");
    long number = 0;
    EXPECT_FALSE(app.readLong("/General/Number", &number, 42));
    EXPECT_EQ(number, 42);

    app.writeString("/General/ClientId", "c1");
    app.writeBool("/General/RDPMode", true);
    app.writeLong("/General/Number", -3, true);
    EXPECT_TRUE(app.readString("/General/ClientId", &out));
    EXPECT_EQ(out, "c1");
    EXPECT_EQ(app.readString("/General/ClientId", "dflt"), "c1");
    EXPECT_TRUE(app.readConfigBool("/General/RDPMode"));
    EXPECT_TRUE(app.readLong("/General/Number", &number, 42));
    EXPECT_EQ(number, -3);
    EXPECT_EQ(app.readInt("/General/Number", 0), -3);
}

TEST(ConfigStore, BrokenValuesReadAsTheDefaultWithOneWarning)
{
    TempDir dir;
    LocalApplication app(wxTheApp, locationsIn(dir));
    app.configPath = dir.file("zv.ini");
    app.initializeAndLoadConfig();
    app.writeString("/Transport/PingInterval", "abc");
    app.writeString("/General/AdminMode", "2");
    app.writeString("/General/RDPMode", "yes");
    app.writeString("/Transport/PingTimeout", " 12 ");

    LogCapture log;
    EXPECT_EQ(app.readLong("/Transport/PingInterval", 3), 3);
    EXPECT_EQ(app.readLong("/Transport/PingInterval", 3), 3);
    long number = 0;
    EXPECT_TRUE(app.readLong("/Transport/PingInterval", &number, 5)); // the key exists
    EXPECT_EQ(number, 5);
    EXPECT_TRUE(app.readBool("/General/AdminMode", true));
    EXPECT_FALSE(app.readBool("/General/RDPMode", false));
    EXPECT_EQ(app.readLong("/Transport/PingTimeout", 10), 12); // blanks around a number are fine
    EXPECT_TRUE(log.contains("Setting /Transport/PingInterval holds \"abc\", which is not a number: using 3"));
    EXPECT_TRUE(log.contains("Setting /General/AdminMode holds \"2\", which is not 0 or 1: using 1"));
    EXPECT_TRUE(log.contains("Setting /General/RDPMode holds \"yes\", which is not 0 or 1: using 0"));
    EXPECT_EQ(log.count("/Transport/PingInterval"), 1u); // once per key
    EXPECT_EQ(log.countAt(wxLOG_Warning), 3u);
}

TEST(ConfigStore, ToggleConfigFlag)
{
    TempDir dir;
    LocalApplication app(wxTheApp, locationsIn(dir));
    app.configPath = dir.file("zv.ini");
    app.initializeAndLoadConfig();
    const wxString key = "/AutoShare/S1.4";
    EXPECT_EQ(toggleConfigFlag(&app, key), "1"); // missing
    EXPECT_EQ(app.readString(key, ""), "1");
    EXPECT_EQ(toggleConfigFlag(&app, key), "0");
    EXPECT_NE(fileText(app.configPath).find("S1.4=0"), std::string::npos); // flushed
    EXPECT_EQ(toggleConfigFlag(&app, key), "1");
    app.writeString(key, "yes");
    EXPECT_EQ(toggleConfigFlag(&app, key), "1");
}

TEST(ConfigStore, DeletesOfEntriesAndGroupsAreFlushedAtOnce)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    store.writeString("/Events/onClientAfterBind_1234_5678", "logger bound");
    store.writeString("/AutoShare/All", "1");
    store.writeString("/AutoShare/S1.4", "1");
    store.writeString("/General/ClientId", "c1");

    EXPECT_TRUE(store.deleteEntry("/Events/onClientAfterBind_1234_5678"));
    EXPECT_EQ(fileText(path).find("onClientAfterBind"), std::string::npos);
    EXPECT_TRUE(store.deleteGroup("/AutoShare"));
    const std::string text = fileText(path);
    EXPECT_EQ(text.find("AutoShare"), std::string::npos);
    EXPECT_NE(text.find("ClientId=c1"), std::string::npos);
    EXPECT_FALSE(store.deleteEntry("/General/Missing"));
}

TEST(ConfigStore, DeleteAllRemovesTheFileForGood)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    store.writeString("/General/ClientId", "c1");
    ASSERT_TRUE(wxFileExists(path));
    EXPECT_TRUE(store.deleteAll());
    store.release();
    EXPECT_FALSE(wxFileExists(path));
}

TEST(ConfigStore, MissingDirectoryIsCreated)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("sub/dir/zv.ini"));
    EXPECT_TRUE(store.writeString("/General/ClientId", "c1"));
    EXPECT_NE(fileText(path).find("ClientId=c1"), std::string::npos);
    EXPECT_EQ(fileMode(dir.file("sub/dir")), 0700u);
}

TEST(ConfigStore, SystemWideFileIsReadNeverWritten)
{
    TempDir dir;
    wxFileName::Mkdir(dir.file("etc"));
    wxFileName::Mkdir(dir.file("home"));
    std::ofstream(dir.file("etc/zvui.conf").ToStdString())
        << "[General]\nClientId=from-etc\nLanguage=DE-DE\n[AutoShare]\nAll=1\n";
    std::ofstream(dir.file("home/.zvui").ToStdString()) << "[General]\nLanguage=FR-FR\n";
    ConfigStore::Locations where = locationsIn(dir);
    where.globalFile = dir.file("etc/zvui.conf");
    ConfigStore store(where);
    store.load("");
    EXPECT_EQ(store.readString("/General/ClientId", ""), "from-etc");
    EXPECT_EQ(store.readString("/General/Language", ""), "FR-FR"); // the user's own file wins
    wxString out;
    EXPECT_TRUE(store.readString("/AutoShare/All", &out, "0"));
    EXPECT_EQ(out, "1");
    EXPECT_TRUE(store.readBool("/AutoShare/All", false));

    EXPECT_TRUE(store.writeString("/General/AdminMode", "0"));
    EXPECT_TRUE(store.deleteGroup("/AutoShare"));
    EXPECT_FALSE(store.readBool("/AutoShare/All", false));
    const std::string text = fileText(dir.file("home/.zvui"));
    EXPECT_NE(text.find("AdminMode=0"), std::string::npos);
    EXPECT_EQ(text.find("from-etc"), std::string::npos) << text;
    EXPECT_EQ(fileText(dir.file("etc/zvui.conf")),
              "[General]\nClientId=from-etc\nLanguage=DE-DE\n[AutoShare]\nAll=1\n");
}

// The store writes in the directory it found the file in, through the
// descriptor it holds: a link to the file stays a link, a directory renamed
// meanwhile takes the writes along, and a hard link's other name keeps the
// old file.
TEST(ConfigStore, WritesReplaceTheFileWhereItWasFound)
{
    {
        TempDir dir;
        wxFileName::Mkdir(dir.file("real"), 0700);
        std::ofstream(dir.file("real/zv.ini").ToStdString()) << "[General]\nClientId=c1\n";
        ASSERT_EQ(symlink("real/zv.ini", dir.file("link.ini").fn_str()), 0);
        ConfigStore store(locationsIn(dir));
        EXPECT_EQ(store.load(dir.file("link.ini")), dir.file("link.ini"));
        EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE"));
        EXPECT_EQ(fileText(dir.file("real/zv.ini")), "[General]\nClientId=c1\nLanguage=DE-DE\n");
        struct stat st;
        ASSERT_EQ(lstat(dir.file("link.ini").fn_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(store.deleteAll());
        EXPECT_FALSE(wxFileExists(dir.file("real/zv.ini")));
        EXPECT_EQ(lstat(dir.file("link.ini").fn_str(), &st), 0);
    }
    {
        TempDir dir;
        wxFileName::Mkdir(dir.file("a"), 0700);
        ConfigStore store(locationsIn(dir));
        store.load(dir.file("a/sub/zv.ini"));
        EXPECT_TRUE(store.writeString("/General/ClientId", "c1"));
        ASSERT_EQ(rename(dir.file("a").fn_str(), dir.file("b").fn_str()), 0);
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE"));
        EXPECT_EQ(fileText(dir.file("b/sub/zv.ini")), "[General]\nClientId=c1\nLanguage=DE-DE\n");
        EXPECT_FALSE(wxDirExists(dir.file("a")));
    }
    {
        // A file with another name: the write replaces this name only.
        TempDir dir;
        const std::string old = "[General]\nClientId=c1\n";
        std::ofstream(dir.file("other.ini").ToStdString()) << old;
        chmod(dir.file("other.ini").fn_str(), 0644);
        ASSERT_EQ(link(dir.file("other.ini").fn_str(), dir.file("zv.ini").fn_str()), 0);
        ConfigStore store(locationsIn(dir));
        store.load(dir.file("zv.ini"));
        EXPECT_TRUE(store.writeString("/General/Language", "DE-DE"));
        EXPECT_EQ(fileText(dir.file("zv.ini")), "[General]\nClientId=c1\nLanguage=DE-DE\n");
        EXPECT_EQ(fileMode(dir.file("zv.ini")), 0600u);
        EXPECT_EQ(fileText(dir.file("other.ini")), old);
        EXPECT_EQ(fileMode(dir.file("other.ini")), 0644u);
        struct stat st;
        ASSERT_EQ(stat(dir.file("other.ini").fn_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST(ConfigStore, UnchangedStoreLeavesTheFileAsItWas)
{
    TempDir dir;
    const wxString path = dir.file("zv.ini");
    const std::string text = "; by hand\r\n[General]\r\nClientId = c1\r\nLanguage=DE-DE";
    std::ofstream(path.ToStdString(), std::ios::binary) << text;
    {
        ConfigStore store(locationsIn(dir));
        store.load(path);
        EXPECT_EQ(store.readString("/General/ClientId", ""), "c1");
        EXPECT_TRUE(store.flush());
    }
    EXPECT_EQ(fileText(path), text);
}

// ---- the file stays private ----

TEST(ConfigStore, FileIsCreatedOwnerOnlyWhateverTheUmask)
{
    TempDir dir;
    const mode_t savedMask = umask(0); // the IPC server runs the process with umask 0
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    store.writeString("/General/ClientId", "c1");
    umask(savedMask);
    EXPECT_EQ(fileMode(path), 0600u);
}

TEST(ConfigStore, ExistingOpenFileIsNarrowedToOwnerOnly)
{
    TempDir dir;
    const wxString path = dir.file("zv.ini");
    std::ofstream(path.ToStdString()) << "[General]\nClientId=old\n";
    chmod(path.fn_str(), 0666);
    ConfigStore store(locationsIn(dir));
    store.load(path);
    EXPECT_EQ(store.readString("/General/ClientId", ""), "old");
    store.writeString("/General/ClientId", "new");
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_NE(fileText(path).find("ClientId=new"), std::string::npos);
}

// ---- any thread may write ----

TEST(ConfigStore, ConcurrentWritersLoseNothing)
{
    TempDir dir;
    ConfigStore store(locationsIn(dir));
    const wxString path = store.load(dir.file("zv.ini"));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i)
                store.writeString(wxString::Format("/Settings/Key%d_%d", t, i), "v");
        });
    for (std::thread& w : writers)
        w.join();
    const std::string text = fileText(path);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_NE(text.find(wxString::Format("Key%d_%d=v", t, i).ToStdString()), std::string::npos);
}

} // namespace
