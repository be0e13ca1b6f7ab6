/*
 * Checks how command-line arguments become application state, and how a control command's reply
 * becomes an exit code and a file. The parsing tests go through one helper, which lets
 * LocalApplication declare its options on a wxCmdLineParser, parses, and copies the values back
 * only on success, so tests read either the result code or the filled fields. The usage test asks
 * the same option table for its help text without parsing. The last two tests bypass the parser
 * and call the reply functions directly.
 */
#include <gtest/gtest.h>
#include <wx/cmdline.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/CommandOutput.h"
#include "app/LocalApplication.h"
#include "tests/support/ChildProcess.h"

namespace {

// Parses a command line with the program's own option table into a fresh
// application state.
struct Parsed
{
    explicit Parsed(std::vector<const char*> args) : app(wxTheApp)
    {
        // The parser skips argv[0] as the program name, so without this entry the first real
        // option would be lost.
        args.insert(args.begin(), "zvclient");
        wxCmdLineParser parser(static_cast<int>(args.size()), const_cast<char**>(args.data()));
        app.OnInitCmdLine(parser);
        // False keeps the parser from showing the usage text itself; it returns 0 for success, -1
        // for help and a positive number for a syntax error.
        result = parser.Parse(false);
        if (result == 0)
            app.OnCmdLineParsed(parser);
    }
    LocalApplication app;
    int result = -2;
};

TEST(CommandLine, OptionsFillTheApplicationState)
{
    Parsed empty({});
    ASSERT_EQ(empty.result, 0);
    EXPECT_EQ(empty.app.logPath, "OSEventLog");
    EXPECT_TRUE(empty.app.autoFind);
    EXPECT_FALSE(empty.app.daemonMode);
    EXPECT_FALSE(empty.app.traceMessages.load());
    EXPECT_EQ(empty.app.configPath, "");

    Parsed all({"-c", "/etc/x.ini", "-a", "-t", "LIST", "-p", "-q", "fr-fr", "-e", "-r", "/tmp/out", "-l", "/var/log/z",
                "-m", "-n"});
    ASSERT_EQ(all.result, 0);
    EXPECT_EQ(all.app.configPath, "/etc/x.ini");
    EXPECT_TRUE(all.app.adminMode);
    EXPECT_EQ(all.app.controlCommand, "LIST");
    EXPECT_TRUE(all.app.preferIPv6);
    // The value was given as "fr-fr": language codes are stored in upper case.
    EXPECT_EQ(all.app.language, "FR-FR");
    EXPECT_FALSE(all.app.autoFind);
    EXPECT_EQ(all.app.redirectPath, "/tmp/out");
    EXPECT_EQ(all.app.logPath, "/var/log/z");
    EXPECT_TRUE(all.app.traceMessages.load());
    EXPECT_TRUE(all.app.daemonMode);

    Parsed longNames({"--config", "a.ini", "--control", "VERSION", "--daemon", "--log", ""});
    ASSERT_EQ(longNames.result, 0);
    EXPECT_EQ(longNames.app.configPath, "a.ini");
    EXPECT_EQ(longNames.app.controlCommand, "VERSION");
    EXPECT_TRUE(longNames.app.daemonMode);
    // An option given with an empty value still counts as given, so it replaces the default
    // "OSEventLog".
    EXPECT_EQ(longNames.app.logPath, "");
}

TEST(CommandLine, HelpAndErrorsAreTheLibrarys)
{
    EXPECT_EQ(Parsed({"-h"}).result, -1);
    EXPECT_GT(Parsed({"--verbose"}).result, 0); // the library's default switches are not there
    EXPECT_GT(Parsed({"-x"}).result, 0);
    EXPECT_GT(Parsed({"-c"}).result, 0); // a value is missing
}

// Every option of the usage text says what it does.
TEST(CommandLine, UsageDescribesEveryOption)
{
    LocalApplication app(wxTheApp);
    const char* args[] = {"zvclient"};
    wxCmdLineParser parser(1, const_cast<char**>(args));
    app.OnInitCmdLine(parser);
    const wxString usage = parser.GetUsageString();
    size_t options = 0;
    for (const wxString& line : wxSplit(usage, '\n'))
    {
        wxString rest = line;
        // Trim changes the string in place, hence the copy; lines that don't start with a dash
        // after their indent, such as the "Usage:" line, are no options.
        if (!rest.Trim(false).StartsWith("-"))
            continue;
        ++options;
        // The option's names (and value) first, then a tab and its text.
        wxString text = rest.AfterFirst('\t');
        EXPECT_FALSE(text.Trim().Trim(false).empty()) << "no description: \"" << line << "\"";
    }
    // The exact count also keeps the loop from passing without having checked a line.
    EXPECT_EQ(options, 12u) << usage; // with --version
}

TEST(CommandLine, ReplyExitCodes)
{
    // The match is case-sensitive and starts at the first character: "FAILED" gives 1 with or
    // without a reason after it, while " FAILED" and "failed" give 0, as does an empty reply.
    struct Row
    {
        const char* reply;
        int code;
    } rows[] = {{"OK", 0},    {"FAILED: API Timeout 3 sec", 1}, {"FAILED", 1}, {"ERROR: Invalid address", 2},
                {"failed", 0}, {"error", 0},                    {"", 0},       {" FAILED", 0}};
    for (const Row& row : rows)
        EXPECT_EQ(exitCodeForReply(row.reply), row.code) << row.reply;
}

TEST(CommandLine, RedirectFileHoldsOnlyTheLastReply)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/zvcmdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/reply.txt";
    LocalApplication app(wxTheApp);
    app.redirectPath = path;
    app.responseOutputter("first reply");
    app.responseOutputter("second");
    // Each reply replaces the file's content and gets a line end of its own.
    EXPECT_EQ(zvtest::readFile(path), "second\n");
    std::system((std::string("rm -rf ") + dir).c_str());
}

} // namespace
