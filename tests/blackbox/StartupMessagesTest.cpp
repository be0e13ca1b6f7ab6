// What a user meets on the terminal at start-up: a start that ends for an
// error says why on standard error, in one line naming the cause and what to
// do, whatever the log is set to; options that cannot work say so; a
// settings file with lines the settings library would misread prints nothing
// of the library's on the console and keeps those lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/BlackBoxClient.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::clientBinary;
using zvtest::readFile;
using zvtest::runProgram;

constexpr const char* kConfig = "/tmp/zvbb/zvclient.ini";
constexpr const char* kLog = "/tmp/zvbb/client.log";
// A directory and settings file of an unprivileged user (nobody).
constexpr const char* kNobodyDir = "/tmp/zvbb/nobody";
constexpr const char* kNobodyConfig = "/tmp/zvbb/nobody/zv.ini";
constexpr uid_t kNobody = 65534;

const std::string kModuleMissingBegins =
    "zvclient: cannot start: the vhci_hcd kernel module is not loaded and could not be loaded (";
const std::string kModuleMissingEnds =
    "): install the module for this kernel, or in a container load it on the host (docs/troubleshooting.md); "
    "without it, ./dev try in the source tree runs the client over a fake vhci_hcd";

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// How many lines begin with `begins` and end with `ends`.
size_t countLines(const std::string& text, const std::string& begins, const std::string& ends = "")
{
    size_t n = 0;
    for (const std::string& line : linesOf(text))
        n += line.size() >= begins.size() + ends.size() && line.compare(0, begins.size(), begins) == 0 &&
             line.compare(line.size() - ends.size(), ends.size(), ends) == 0;
    return n;
}

std::vector<std::string> asNobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

void layNobodyFiles()
{
    ASSERT_EQ(mkdir(kNobodyDir, 0700), 0);
    ASSERT_EQ(chown(kNobodyDir, kNobody, kNobody), 0);
    std::ofstream(kNobodyConfig) << "[General]\nClientId=zv-test\n";
    ASSERT_EQ(chown(kNobodyConfig, kNobody, kNobody), 0);
    chmod(kNobodyConfig, 0600);
}

// Every start below ends with an error; its line on standard error is the
// one the user needs.
TEST(StartupMessages, StartThatEndsSaysWhyOnStandardError)
{
    struct Row
    {
        const char* name;
        BlackBoxClient::Vhci vhci;
        std::function<void()> lay;
        std::vector<std::string> argv;
        int exitCode;
        std::string begins; // the line: its beginning and its end
        std::string ends;
        std::string out; // expected on standard output besides; empty: nothing but blank lines
    };
    const auto none = BlackBoxClient::Vhci::None;
    const auto present = BlackBoxClient::Vhci::NewLayout;
    const std::string bin = clientBinary();
    const Row rows[] = {
        {"module missing, log file",
         none,
         [] {},
         {bin, "-c", kConfig, "-l", kLog},
         5,
         kModuleMissingBegins,
         kModuleMissingEnds,
         ""},
        {"module missing, log in memory",
         none,
         [] {},
         {bin, "-c", kConfig, "-l", ""},
         5,
         kModuleMissingBegins,
         kModuleMissingEnds,
         ""},
        {"module missing, system log",
         none,
         [] {},
         {bin, "-c", kConfig},
         5,
         kModuleMissingBegins,
         kModuleMissingEnds,
         ""},
        {"module missing, daemon",
         none,
         [] {},
         {bin, "-n", "-c", kConfig, "-l", kLog},
         5,
         kModuleMissingBegins,
         kModuleMissingEnds,
         ""},
        {"settings file others may write",
         present,
         [] { chmod(kConfig, 0646); },
         {bin, "-c", kConfig, "-l", kLog},
         6,
         std::string("zvclient: cannot start: Config file ") + kConfig +
             " is not safe to use as root: it is writable by others: run as root, the settings files must be regular "
             "files that only root can change, in directories that only root can change (fix this, or name another "
             "file with -c)",
         "",
         ""},
        {"settings file that cannot be read", none, [] { ASSERT_EQ(mkdir("/tmp/zvbb/nobody.ini", 0), 0); },
         asNobody({bin, "-c", "/tmp/zvbb/nobody.ini/zv.ini", "-l", ""}), 6,
         "zvclient: cannot start: Cannot read config /tmp/zvbb/nobody.ini/zv.ini: error 13 (Permission denied): make "
         "it readable, or name another file with -c",
         "", ""},
        {"empty settings path",
         present,
         [] {},
         {bin, "-c", "", "-l", kLog},
         2,
         "zvclient: -c (--config) names no file: give the settings file, or leave -c out for the default one",
         "",
         ""},
        {"output file in a missing directory",
         present,
         [] {},
         {bin, "-c", kConfig, "-r", "/no/such/dir/out"},
         1,
         "zvclient: cannot write /no/such/dir/out, the file that -r (--redirect) names: error 2 (No such file or "
         "directory)",
         "",
         ""},
        {"empty output path",
         present,
         [] {},
         {bin, "-c", kConfig, "-r", ""},
         2,
         "zvclient: -r (--redirect) names no file: give the file for the output, or leave -r out",
         "",
         ""},
        {"daemon, log file that cannot be opened",
         present,
         [] {},
         {bin, "-n", "-c", kConfig, "-l", "/no/dir/x.log"},
         6,
         "zvclient: cannot start: cannot open the log file /no/dir/x.log: error 2 (No such file or directory): give "
         "-l a file the daemon can write, or leave -l out for the system log",
         "",
         ""},
        {"daemon, control channels' directory of another user",
         present,
         [] {
             ASSERT_EQ(mkdir("/tmp/zvclient_ipc", 0755), 0);
             ASSERT_EQ(chown("/tmp/zvclient_ipc", kNobody, kNobody), 0);
         },
         {bin, "-n", "-c", kConfig, "-l", kLog},
         1,
         "zvclient: cannot start: the control channels cannot be set up (IPC Server refuses /tmp/zvclient_ipc: it is "
         "not a directory owned by this user)",
         "",
         ""},
        {"not root, no access to vhci_hcd", present, layNobodyFiles,
         asNobody({bin, "-c", kNobodyConfig, "-l", "/tmp/zvbb/nobody/log"}), 4,
         "zvclient: cannot start: this user may not use the vhci_hcd control files (attach, detach and status under "
         "/sys/devices/platform/vhci_hcd*): run this program as root, e.g. with sudo",
         "", "Please run with sudo\n"},
        {"not root, module missing", none, layNobodyFiles,
         asNobody({bin, "-c", kNobodyConfig, "-l", "/tmp/zvbb/nobody/log"}), 4,
         "zvclient: cannot start: the vhci_hcd kernel module is not loaded, and only root can load it: load it with "
         "\"sudo modprobe vhci-hcd\", or run this program as root (e.g. with sudo)",
         "", "Please run with sudo\n"},
        {"not root, daemon", present, layNobodyFiles,
         asNobody({bin, "-n", "-c", kNobodyConfig, "-l", "/tmp/zvbb/nobody/log"}), 4,
         "zvclient: cannot start: this user may not use the vhci_hcd control files (attach, detach and status under "
         "/sys/devices/platform/vhci_hcd*): run this program as root, e.g. with sudo",
         "", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        BlackBoxClient::Options options;
        options.vhci = row.vhci;
        BlackBoxClient client(options);
        std::system("rm -rf /tmp/zvclient_ipc");
        row.lay();
        std::string out, err;
        EXPECT_EQ(runProgram(row.argv, &out, &err, "", std::chrono::seconds(60)), row.exitCode) << out << err;
        EXPECT_EQ(countLines(err, row.begins, row.ends), 1u) << err;
        // The one line of its kind: a warning may come besides, no other end.
        EXPECT_EQ(countLines(err, "zvclient: ") - countLines(err, "zvclient: warning: "), 1u) << err;
        EXPECT_EQ(err.find("assert"), std::string::npos) << err;
        if (!row.out.empty())
        {
            EXPECT_NE(out.find(row.out), std::string::npos) << out;
        }
        for (const std::string& line : linesOf(out))
        {
            if (line != "Please run with sudo")
            {
                EXPECT_EQ(line, "") << out;
            }
        }
        EXPECT_EQ(access("/var/run/zvclient.pid", F_OK), -1); // no daemon stayed
    }
    std::system("rm -rf /tmp/zvclient_ipc");
}

// Options that cannot work but leave a usable start: the start goes on, and
// says on standard error what it does instead.
TEST(StartupMessages, StartThatGoesOnWarnsOnStandardError)
{
    struct Row
    {
        const char* name;
        std::function<void()> lay;
        std::vector<std::string> args; // after -c
        std::string warning;
        bool controlAnswers;
    };
    const Row rows[] = {
        {"log file that cannot be opened",
         [] {},
         {"-l", "/no/dir/x.log"},
         "zvclient: warning: cannot open the log file /no/dir/x.log: error 2 (No such file or directory): the log goes "
         "to standard error instead",
         true},
        {"system log that nothing answers",
         [] {},
         {},
         "zvclient: warning: nothing answers on the system log's socket /dev/log, so the log is lost: give a log file "
         "with -l FILE",
         true},
        {"control channels' directory of another user",
         [] {
             ASSERT_EQ(mkdir("/tmp/zvclient_ipc", 0755), 0);
             ASSERT_EQ(chown("/tmp/zvclient_ipc", kNobody, kNobody), 0);
         },
         {"-l", kLog},
         "zvclient: warning: the control channels cannot be set up (IPC Server refuses /tmp/zvclient_ipc: it is not a "
         "directory owned by this user): \"zvclient -t\" cannot reach this instance",
         false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        BlackBoxClient client;
        std::system("rm -rf /tmp/zvclient_ipc");
        row.lay();
        std::vector<std::string> argv = {clientBinary(), "-c", kConfig};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ASSERT_TRUE(client.process().start(argv));
        EXPECT_TRUE(client.process().waitForOutput(row.warning)) << client.process().err();
        if (row.controlAnswers)
        {
            EXPECT_TRUE(zvtest::waitUntil([&] { return client.control("VERSION") == 0; }));
        }
        EXPECT_TRUE(client.process().running()) << client.process().err();
        EXPECT_EQ(countLines(client.process().err(), row.warning), 1u) << client.process().err();
        EXPECT_EQ(countLines(client.process().err(), "zvclient: "), 1u) << client.process().err();
        EXPECT_TRUE(client.terminate());
    }
    std::system("rm -rf /tmp/zvclient_ipc");
}

// A control command whose reply file cannot be written is not sent, as a
// shell would not run a command whose redirection fails.
TEST(StartupMessages, ControlWithAnOutputFileThatCannotBeWrittenSendsNothing)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start()) << client.process().err();
    std::string out, err;
    EXPECT_EQ(runProgram({clientBinary(), "-t", "EXIT", "-r", "/no/such/dir/reply"}, &out, &err), 2);
    EXPECT_EQ(err, "zvclient: cannot write /no/such/dir/reply, the file that -r (--redirect) names: error 2 (No such "
                   "file or directory); the command was not sent\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(client.control("VERSION"), 0);
    EXPECT_TRUE(client.process().running());
}

// A daemon works in "/", but the files its command line names are those of
// the directory it was started in.
TEST(StartupMessages, DaemonTakesRelativePathsFromWhereItWasStarted)
{
    BlackBoxClient client;
    std::string out, err;
    ASSERT_EQ(runProgram({"/usr/bin/env", "-C", "/tmp/zvbb", clientBinary(), "-n", "-c", "zvclient.ini", "-l",
                          "client.log", "-e"},
                         &out, &err, "", std::chrono::seconds(60)),
              0)
        << out << err;
    EXPECT_TRUE(client.waitForLog(std::string("INFO  :Using config at ") + kConfig)) << client.log();
    EXPECT_NE(client.configText().find("AutoFind=0"), std::string::npos) << client.configText();
    std::string reply;
    EXPECT_EQ(client.control("GET LOG PATH", &reply), 0);
    EXPECT_EQ(reply, std::string(kLog) + "\n");
}

// Lines that the settings library would misread: nothing of the library's
// reaches the console, the log names the file and the line, the settings
// after a NUL byte are read, and a rewrite keeps the lines byte for byte.
TEST(StartupMessages, MalformedSettingsLinesAreReportedAndKept)
{
    using namespace std::string_literals;
    BlackBoxClient client;
    const std::string text = "[General]\n=novalue\nClientId=zv-test\nbad\0line\n[Settings]\nManualHubs=1.2.3.4:5\n"s;
    std::ofstream(kConfig, std::ios::binary | std::ios::trunc) << text;
    ASSERT_TRUE(client.start()) << client.process().err();
    const std::string printed = client.process().out() + client.process().err();
    EXPECT_EQ(printed.find("assert"), std::string::npos) << printed;
    const std::string log = client.log();
    EXPECT_NE(log.find(std::string("WARN  :Config file ") + kConfig +
                       ", line 2: no entry name before '=': not read, and kept as it is when the file is written\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("WARN  :Config file ") + kConfig +
                       ", line 4: holds a NUL byte: not read, and kept as it is when the file is written\n"),
              std::string::npos)
        << log;
    std::string out;
    EXPECT_EQ(client.control("CONFIG_READ_STRING,/Settings/ManualHubs", &out), 0);
    EXPECT_EQ(out, "1.2.3.4:5\n");
    EXPECT_EQ(client.control("CONFIG_WRITE_STRING,/General/Language,DE-DE", &out), 0) << out;
    const std::string written = client.configText();
    EXPECT_NE(written.find("\n=novalue\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nbad\0line\n"s), std::string::npos) << written;
    EXPECT_NE(written.find("ManualHubs=1.2.3.4:5"), std::string::npos) << written;
    EXPECT_NE(written.find("Language=DE-DE"), std::string::npos) << written;
}

} // namespace

namespace {

// Lines of the settings file that were not read, and a number setting that
// is not a number, are told on the terminal at start in one line that says
// where the log names them; the log names the setting, its value and the
// default used, before any server is connected.
TEST(StartupMessages, SettingsNotReadAreCountedOnTheTerminal)
{
    for (const bool daemon : {false, true})
    {
        SCOPED_TRACE(daemon ? "daemon" : "console");
        BlackBoxClient::Options options;
        options.daemon = daemon;
        BlackBoxClient client(options);
        std::ofstream(kConfig, std::ios::binary | std::ios::trunc)
            << "[General]\nClientId=zv-test\n=novalue\njunk\n[Transport]\nPingInterval=abc\n";
        ASSERT_TRUE(client.start()) << client.process().err();
        const std::string err = client.process().err();
        EXPECT_EQ(countLines(err, std::string("zvclient: warning: the settings file ") + kConfig +
                                      " has 2 lines that were not read and 1 setting whose value is not used: the "
                                      "log file " +
                                      kLog + " names them"),
                  1u)
            << err;
        EXPECT_EQ(countLines(err, "zvclient: "), 1u) << err;
        const std::string log = client.log();
        EXPECT_NE(log.find("WARN  :Setting /Transport/PingInterval holds \"abc\", which is not a number: using 3\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("WARN  :Config file ") + kConfig + ", line 4: no '=' after the entry's name"),
                  std::string::npos)
            << log;
        std::string out;
        EXPECT_EQ(client.control("EXIT", &out), 0) << out;
    }
}

} // namespace
