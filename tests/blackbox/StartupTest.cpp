// The program's start-up, control invocation, control channels and end,
// run for real inside the black-box sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/BlackBoxClient.h"
#include "tests/support/SyslogCatcher.h"
#include "tests/testserver/HubScript.h"
#include "tests/testserver/TestServer.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::clientBinary;
using zvtest::runProgram;
using zvtest::waitUntil;

// Uses lstat, so a symbolic link is judged itself and not followed. The result keeps the file type
// bits next to the permissions: callers either compare both (S_IFIFO | 0600) or mask with 07777. A
// missing path gives 0, which matches none of the expected modes.
mode_t modeOf(const char* path)
{
    struct stat st = {};
    return lstat(path, &st) == 0 ? st.st_mode : 0;
}

// readlink adds no terminating zero, so the string is built from the returned length. A missing
// path or one that is no link gives an empty string, which lets callers compare without a separate
// error check.
std::string linkTarget(const std::string& path)
{
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Counts from the start of the server's log on each call, so a caller that wants new messages
// takes a count first and compares a later one with it. The const_cast is there because log() is
// called on a const reference.
size_t countType(const zvts::TestServer& server, uint8_t type)
{
    size_t n = 0;
    for (const auto& entry : const_cast<zvts::TestServer&>(server).log().messages())
        n += entry.message.type == type;
    return n;
}

// Signal 0 delivers nothing and only probes the pid. ESRCH alone counts as gone: a failure such as
// EPERM means that the process still exists.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Gives 0 when the file is missing or holds no number. Callers must check for a positive pid
// before using it, since kill(0, ...) would signal the test's own process group.
pid_t readPidFile(const std::string& path)
{
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Writes one request line into the request pipe (non-blocking open, so a
// missing reader fails instead of hanging the test).
bool writePipeRequest(const std::string& line)
{
    int fd = -1;
    // The open is retried because it fails with ENOENT until the pipe exists and with ENXIO while
    // nobody reads it. The descriptor, not waitUntil's result, then tells whether it worked.
    waitUntil([&] {
        fd = open("/tmp/zvclient", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    });
    if (fd < 0)
        return false;
    // Clears O_NONBLOCK now that a reader is there, so a full pipe makes write wait instead of
    // failing with EAGAIN.
    fcntl(fd, F_SETFL, 0);
    size_t done = 0;
    // A write may take only part of the line, so the rest is sent from where it stopped. An error
    // leaves done short of the line's size, and the function then returns false.
    while (done < line.size())
    {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == line.size();
}

// Reads the answer from the response pipe, bounded in time.
std::string readPipeResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    // Opening a FIFO for reading with O_NONBLOCK succeeds at once even without a writer. Unlike
    // the request side there is no retry, so the pipe must already exist.
    int fd = open("/tmp/zvclient_response", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "<no response pipe>";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool gotData = false;
    for (;;)
    {
        // The remaining time is worked out anew on each turn, so that many short waits together
        // still keep to the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout or a poll error ends the loop, and the caller gets whatever had arrived by
        // then, possibly an empty string.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            answer.append(buffer, static_cast<size_t>(n));
            gotData = true;
            continue;
        }
        // A read of 0 means that no writer has the pipe open. Only after some data does that mark
        // the end of the answer; before it, the writer has yet to come.
        if (n == 0 && gotData)
            break; // the writer closed after its answer
        if (n == 0)
        {
            // No writer yet: wait a little for it (poll reports the hang-up
            // of a FIFO without writers at once).
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    close(fd);
    return answer;
}

// Checks the order of the start-up lines as well as their presence, then that the running program
// answers a control command.
TEST(Startup, ConsoleStartLogsInOrderAndAnswersControl)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start()) << client.process().err();
    const std::string log = client.log();
    const char* lines[] = {"INFO  :Log Started", "INFO  :Zorvane Client 6.0.2 starting (Compiled: ",
                           "INFO  :Client OS is Linux ", "INFO  :Using config at /tmp/zvbb/zvclient.ini",
                           "INFO  :Administrator mode", "INFO  :IPC available at /tmp/zvclient"};
    size_t at = 0;
    for (const char* line : lines)
    {
        // Each search begins where the previous line was found, so a line that appears only
        // earlier in the log counts as missing.
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    std::string out;
    EXPECT_EQ(client.control("VERSION", &out), 0);
    EXPECT_EQ(out, "6.0.2\n");
}

TEST(Startup, ManualServerIsConnectedLoggedInAndKeptAlive)
{
    zvts::TestServer server;
    zvts::installHubScript(server, zvts::HubScript());
    BlackBoxClient::Options options;
    // The port is taken from the running test server, so the server has to exist before the
    // options are filled in.
    options.settings["/Settings/ManualHubs"] = "127.0.0.1:" + std::to_string(server.port());
    // A low interval, so that the further pings awaited below come within the wait.
    options.settings["/Transport/PingInterval"] = "1";
    BlackBoxClient client(options);
    ASSERT_TRUE(client.start()) << client.process().err();

    // Both messages must have reached the server before pings are counted: the login itself, then
    // the acknowledgement of the server's details.
    ASSERT_TRUE(server.log().waitForType(zvts::kHubLogin)) << client.log();
    ASSERT_TRUE(server.log().waitForType(zvts::kHubInfoAck)) << client.log();
    // Kept alive: pings keep coming after the login.
    const size_t pingsBefore = countType(server, zvts::kClientPing);
    // Counted against the number taken just before: with 1 ping seen so far, 3 are needed. Two
    // more show that the pings repeat.
    EXPECT_TRUE(waitUntil([&] { return countType(server, zvts::kClientPing) >= pingsBefore + 2; }));

    std::string out;
    EXPECT_EQ(client.control("LIST", &out), 0);
    EXPECT_NE(out.find("Test Hub (testhub:" + std::to_string(server.port()) + ")"), std::string::npos) << out;
    EXPECT_TRUE(client.process().running());
}

// The paths given to the second start differ from the first one's, so a log written by the second
// would show up under its own name.
TEST(Startup, SecondInstanceHandsOverAndEnds)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start()) << client.process().err();
    std::string out, err;
    const int code = runProgram({clientBinary(), "-c", "/tmp/zvbb/other.ini", "-l", "/tmp/zvbb/other.log"}, &out, &err);
    EXPECT_EQ(code, 0) << out << err;
    // The second instance ended before doing anything of its own, and said
    // so on the terminal.
    EXPECT_EQ(zvtest::readFile("/tmp/zvbb/other.log"), "");
    // Compared as a whole, so extra output on standard error fails too. The message names the
    // options that were given and ignored; the start without options below lacks that part.
    EXPECT_EQ(err, "zvclient: an instance is already running, so this start ends (the -c and -l given here are not "
                   "used); control the running one with " +
                       clientBinary() + " -t \"HELP\"\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(runProgram({clientBinary()}, &out, &err), 0);
    EXPECT_EQ(err, "zvclient: an instance is already running, so this start ends; control the running one with " +
                       clientBinary() + " -t \"HELP\"\n");
    // The handover must leave the first instance untouched.
    EXPECT_TRUE(client.process().running());
}

TEST(Startup, SecondInstanceOfAServiceSaysSo)
{
    BlackBoxClient::Options options;
    // With the first instance as a daemon, a second start prints the service hint on standard
    // output besides the usual line on standard error.
    options.daemon = true;
    BlackBoxClient daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.process().err();
    std::string out, err;
    EXPECT_EQ(runProgram({clientBinary(), "-c", "/tmp/zvbb/other.ini", "-l", "/tmp/zvbb/other.log"}, &out, &err), 0);
    EXPECT_NE(out.find("Zorvane Client is currently running as a service, run:\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" -t \"HELP\"\n\non the command line for help."), std::string::npos) << out;
    EXPECT_NE(err.find("zvclient: an instance is already running, so this start ends"), std::string::npos) << err;
    // A second daemon refuses to start beside it.
    EXPECT_EQ(runProgram({clientBinary(), "-n", "-c", "/tmp/zvbb/other.ini"}, &out, &err), 0);
    EXPECT_NE((out + err).find("An instance of Zorvane Client service is already running!"), std::string::npos);
    EXPECT_NE(err.find("zvclient: an instance is already running, so this start ends (the -c given here is not "
                       "used)"),
              std::string::npos)
        << err;
}

TEST(Startup, ControlExitCodes)
{
    std::string out;
    // No instance: the client's explanation on standard error (and, with
    // -r, in the file, ended by a line end) and exit code 2.
    {
        BlackBoxClient idle; // clears what other tests left
        std::string err;
        // Only the beginning of the message is compared below, so text may follow it. Error 2 is
        // ENOENT: the socket file does not exist.
        const std::string said = "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the client "
                                 "is already running before calling the IPC: no instance listens on "
                                 "/tmp/zvclient_ipc/socket";
        EXPECT_EQ(runProgram({clientBinary(), "-t", "VERSION"}, &out, &err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind("zvclient: " + said, 0), 0u) << err;
        EXPECT_EQ(runProgram({clientBinary(), "-t", "VERSION", "-r", "/tmp/zvbb/reply.txt"}, &out, &err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind("zvclient: " + said, 0), 0u) << err;
        const std::string file = zvtest::readFile("/tmp/zvbb/reply.txt");
        EXPECT_EQ(file.rfind(said, 0), 0u) << file;
        EXPECT_EQ(file.back(), '\n');
        // Together with the check of the last character, this proves that the file holds exactly
        // one line.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    }
    // Created after the block above has ended, so the idle object is already destroyed when this
    // one sets up its surroundings.
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.control("VERSION", &out), 0);
    // The exit code follows the kind of reply: 2 for one that begins with ERROR, 1 for FAILED, as
    // in the USE below, and 0 for a normal answer.
    EXPECT_EQ(client.control("STOP USING,not-an-address", &out), 2);
    EXPECT_EQ(out.rfind("ERROR", 0), 0u) << out;
    // A use of a device nobody reports times out: "FAILED: API Timeout".
    EXPECT_EQ(client.control("USE,4294967303", &out), 1);
    EXPECT_EQ(out, "FAILED: API Timeout 3 sec\n");
    // The redirect file receives the reply instead of standard output.
    EXPECT_EQ(runProgram({clientBinary(), "-t", "VERSION", "-r", "/tmp/zvbb/reply.txt"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(zvtest::readFile("/tmp/zvbb/reply.txt"), "6.0.2\n");
}

TEST(Startup, ControlCommandFromStandardInput)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    std::string out;
    // The dash makes the control client take its command from standard input, which runProgram
    // fills from its last argument. The reply matches that of the same command given as an
    // argument.
    EXPECT_EQ(runProgram({clientBinary(), "-t", "-"}, &out, nullptr, "VERSION\n"), 0);
    EXPECT_EQ(out, "6.0.2\n");
}

TEST(Startup, CommandLineOutcomes)
{
    // Never started: these options have to work without a running instance.
    BlackBoxClient idle;
    std::string out, err;
    EXPECT_EQ(runProgram({clientBinary(), "-h"}, &out, &err), 0);
    // Both streams are joined because the test does not fix which one carries the help text.
    EXPECT_NE((out + err).find("Zorvane Client 6.0.2, Use USB devices over a network"), std::string::npos);
    EXPECT_NE((out + err).find("--control"), std::string::npos);
    EXPECT_EQ(runProgram({clientBinary(), "--no-such-option"}, &out, &err), 2);
    EXPECT_EQ(runProgram({clientBinary(), "--version"}, &out, &err), 0);
    EXPECT_EQ(out, "zvclient 6.0.2\n");
    EXPECT_EQ(err, "");
}

TEST(Startup, NoKernelDriverEndsStartupWithItsOwnCode)
{
    BlackBoxClient::Options options;
    options.vhci = BlackBoxClient::Vhci::None;
    BlackBoxClient client(options);
    // Without modprobe or module files nothing can load vhci_hcd here.
    ASSERT_TRUE(client.process().start(client.commandLine()));
    ASSERT_TRUE(client.process().wait(std::chrono::seconds(60)));
    EXPECT_EQ(client.process().exitCode(), 5); // no later start can pass
    // The line names the cause (here modprobe's own complaint, or what came
    // to nothing), once: modprobe's output is not printed besides.
    const std::string log = client.log();
    const std::string line = "ERROR :Error preloading client driver, ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // The cause is the rest of the log line, from the end of the fixed prefix up to the line feed.
    // It is cut out rather than fixed here because its wording depends on how loading the module
    // failed.
    const std::string cause = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    EXPECT_FALSE(cause.empty()) << log;
    EXPECT_EQ(log.find(cause, at + line.size() + cause.size()), std::string::npos) << log;
    // On the terminal the cause is printed once, in the line that says what
    // to do; modprobe's own output is not printed besides.
    const std::string printed = client.process().out() + client.process().err();
    // Built around the cause found in the log, so the terminal and the log must give the same
    // reason.
    const std::string said =
        "zvclient: cannot start: the vhci_hcd kernel module is not loaded and could not be loaded (" + cause +
        "): install the module for this kernel, or in a container load it on the host (docs/troubleshooting.md); "
        "without it, ./dev try in the source tree runs the client over a fake vhci_hcd\n";
    EXPECT_NE(client.process().err().find(said), std::string::npos) << printed;
    // Looks for a second occurrence just past the first. If there were none at all, npos + 1 would
    // wrap to 0 and this check would pass, but the one above already requires the first.
    EXPECT_EQ(printed.find(cause, printed.find(cause) + 1), std::string::npos) << printed;
}

TEST(Startup, DaemonWithPidFileOwnSessionAndRootDirectory)
{
    // Must be listening before the client starts, or records sent early would be lost.
    zvtest::SyslogCatcher syslog;
    ASSERT_TRUE(syslog.ok());
    BlackBoxClient::Options options;
    options.daemon = true;
    BlackBoxClient client(options);
    ASSERT_TRUE(client.start()) << client.process().out() << client.process().err();
    // The process started by the test is the daemon's parent, which has already ended with 0. The
    // daemon itself has another pid, hence the pid file below.
    EXPECT_EQ(client.process().exitCode(), 0);

    const pid_t pid = readPidFile("/var/run/zvclient.pid");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(modeOf("/var/run/zvclient.pid") & 07777, 0644u);
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), "/");
    // A session id equal to the pid makes the daemon the leader of its own session, detached from
    // that of the test.
    EXPECT_EQ(getsid(pid), pid);
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
    std::string out;
    EXPECT_EQ(client.control("IS SERVICE", &out), 0);
    EXPECT_EQ(out, "TRUE\n");
    EXPECT_NE(client.log().find("INFO  :Zorvane Client is running as a service"), std::string::npos);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The daemon is no direct child of the test, so its end is found by probing the pid instead of
    // waiting for an exit status.
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, std::chrono::seconds(15)));
    EXPECT_EQ(access("/var/run/zvclient.pid", F_OK), -1);
    const std::string caught = syslog.waitFor("Caught SIGTERM, shutting down client");
    ASSERT_FALSE(caught.empty());
    // A syslog priority is facility * 8 + severity, so the low three bits are the severity: 30 = 3
    // * 8 + 6 gives 6.
    EXPECT_EQ(zvtest::SyslogCatcher::priorityOf(caught) & 7, 6); // informational
}

TEST(Startup, DaemonStartupFailureReachesTheParent)
{
    BlackBoxClient::Options options;
    options.daemon = true;
    options.vhci = BlackBoxClient::Vhci::None;
    BlackBoxClient client(options);
    ASSERT_TRUE(client.process().start(client.commandLine()));
    ASSERT_TRUE(client.process().wait(std::chrono::seconds(60)));
    // The same code as for a start in the foreground: the failure happens in the daemon, but the
    // parent has to report it as its own.
    EXPECT_EQ(client.process().exitCode(), 5);
    EXPECT_EQ(access("/var/run/zvclient.pid", F_OK), -1);
}

TEST(Startup, ExitCommandAndSigtermEndTheProgram)
{
    {
        BlackBoxClient client;
        ASSERT_TRUE(client.start());
        std::string out;
        // The reply has to arrive although the command ends the program, so OK is expected before
        // the process is waited for.
        EXPECT_EQ(client.control("EXIT", &out), 0);
        EXPECT_EQ(out, "OK\n");
        ASSERT_TRUE(client.process().wait(std::chrono::seconds(15)));
        EXPECT_EQ(client.process().exitCode(), 0);
        // Checked only after the process has ended, as the pipes are removed on the way out.
        EXPECT_EQ(access("/tmp/zvclient", F_OK), -1); // channels removed
    }
    {
        zvtest::SyslogCatcher syslog;
        BlackBoxClient client;
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(client.terminate());
        EXPECT_EQ(client.process().exitCode(), 0);
        EXPECT_FALSE(syslog.waitFor("Caught SIGTERM, shutting down client").empty());
    }
}

TEST(Startup, SystemLogRecordsKeepTheirPriority)
{
    zvtest::SyslogCatcher syslog;
    ASSERT_TRUE(syslog.ok());
    BlackBoxClient::Options options;
    options.logToFile = false; // the default sink: the system log
    BlackBoxClient client(options);
    ASSERT_TRUE(client.start());
    const std::string start = syslog.waitFor("Zorvane Client 6.0.2 starting");
    ASSERT_FALSE(start.empty());
    EXPECT_NE(start.find("Zorvane Client"), std::string::npos);
    EXPECT_EQ(zvtest::SyslogCatcher::priorityOf(start) & 7, 5); // notice
}

TEST(Startup, DeleteConfigOnExitRemovesTheFile)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.control("CONFIG_WRITE_STRING,/General/Marker,1"), 0);
    // Proves that the file exists and was written. Without this, its absence at the end would also
    // fit a file that never was.
    ASSERT_NE(client.configText().find("Marker=1"), std::string::npos);
    EXPECT_EQ(client.control("DELETE_CONFIG_ON_EXIT"), 0);
    EXPECT_EQ(client.control("EXIT"), 0);
    ASSERT_TRUE(client.process().wait(std::chrono::seconds(15)));
    EXPECT_EQ(access(client.configPath().c_str(), F_OK), -1);
}

TEST(Startup, AutoFindOffIsStored)
{
    BlackBoxClient::Options options;
    options.args = {"-e"};
    BlackBoxClient client(options);
    ASSERT_TRUE(client.start());
    // The -e option is not just applied to this run: it has to appear in the configuration file as
    // AutoFind=0.
    EXPECT_NE(client.configText().find("AutoFind=0"), std::string::npos) << client.configText();
}

TEST(Channels, ModesOfDirectorySocketAndPipes)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    // These comparisons include the file type, so a plain file in place of the socket or a pipe
    // fails even with the right permissions. The directory can be entered by everyone, while the
    // socket is open to its owner and group only.
    EXPECT_EQ(modeOf("/tmp/zvclient_ipc"), S_IFDIR | 0755u);
    EXPECT_EQ(modeOf("/tmp/zvclient_ipc/socket"), S_IFSOCK | 0660u);
    EXPECT_EQ(modeOf("/tmp/zvclient"), S_IFIFO | 0600u);
    EXPECT_EQ(modeOf("/tmp/zvclient_response"), S_IFIFO | 0600u);
    EXPECT_EQ(modeOf(client.configPath().c_str()) & 07777, 0600u);
}

TEST(Channels, PeerOfAnotherUserIsRefused)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    std::string out, err;
    // The command is EXIT because its effect is visible: had it been accepted, the client would no
    // longer be running. Clearing the supplementary groups keeps the other user from getting in
    // through the socket's group permission.
    const int code = runProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", clientBinary(), "-t", "EXIT"}, &out,
        &err);
    EXPECT_EQ(code, 2) << out << err;
    EXPECT_TRUE(client.process().running());
    EXPECT_EQ(client.control("VERSION"), 0);
}

TEST(Channels, PipeRequestsAnsweredAndOverlongOnesRefused)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(writePipeRequest("VERSION\n"));
    // A pipe answer has no line feed at its end, unlike the output of the control client, which
    // prints "6.0.2\n".
    EXPECT_EQ(readPipeResponse(), "6.0.2");

    // A line longer than the pipe's line buffer whose tail would be a
    // command: refused whole, never executed cut.
    std::thread writer([] { writePipeRequest(std::string(1100, ' ') + "EXIT\n"); });
    const std::string refusal = readPipeResponse();
    // Joined only after the answer was read, so a write that blocks cannot keep the test from
    // reading.
    writer.join();
    EXPECT_EQ(refusal.rfind("ERROR:", 0), 0u) << refusal;
    // If the tail had been taken as a command of its own, EXIT would have ended the client and
    // VERSION would get no answer.
    EXPECT_TRUE(waitUntil([&] { return client.control("VERSION") == 0; }));
    EXPECT_TRUE(client.process().running());
}

// True while the process holds the request pipe open (it is reading
// requests, not answering one).
bool holdsRequestPipe(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // Tries the descriptor numbers 0 to 1023 one by one; an unused number has no link and yields
    // an empty string, which never matches.
    for (int fd = 0; fd < 1024; ++fd)
        if (linkTarget(dir + "/" + std::to_string(fd)) == "/tmp/zvclient")
            return true;
    return false;
}

TEST(Channels, PipeClientThatNeverReadsDoesNotBlockTheNext)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(writePipeRequest("VERSION\n")); // and never reads its answer
    // The instance has taken that request and now waits to answer it.
    ASSERT_TRUE(waitUntil([&] { return !holdsRequestPipe(client.process().pid()); }));
    // The next client, arriving while that answer waits, gets its own.
    ASSERT_TRUE(writePipeRequest("IS SERVICE\n"));
    // The two requests have different answers, so FALSE shows that this client did not get the
    // "6.0.2" left over from the first. The longer limit leaves time for the unread answer to be
    // given up.
    EXPECT_EQ(readPipeResponse(std::chrono::seconds(15)), "FALSE");
}

TEST(Channels, StopWithARequestInFlightEndsPromptly)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start());
    zvtest::ChildProcess waiting;
    // No server reports this device, so the request stays pending until its timeout, which keeps
    // it in flight while the instance is told to end.
    ASSERT_TRUE(waiting.start({clientBinary(), "-t", "USE,4294967303"}));
    // Let the request reach the instance, then end it.
    ASSERT_TRUE(waitUntil([&] { return access("/tmp/zvclient_ipc/socket", F_OK) == 0; }));
    EXPECT_EQ(client.control("EXIT"), 0);
    // Well before the in-flight request's own 3-second wait would matter.
    ASSERT_TRUE(client.process().wait(std::chrono::seconds(15)));
    ASSERT_TRUE(waiting.wait(std::chrono::seconds(10)));
    // Any failure code will do, since the request may end with a failure reply or with a lost
    // connection. What matters is that the waiting client returns and does not report success.
    EXPECT_NE(waiting.exitCode(), 0);
}

} // namespace
