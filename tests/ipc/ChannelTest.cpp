// The local channels with their real paths, inside the private mount
// namespace of tests/ipc/runner: file modes, peer checks, limits, the `-t`
// client, and a stop that ends while requests are in flight.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <tuple>

#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "payloads/Bus.h"
#include "payloads/StringPayload.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/BusHarness.h"
#include "tests/support/ChildProcess.h"
#include "usbip/LinuxKernelSide.h"

using ipctest::FakeHost;

namespace {

// Built at first use with default options and kept to the end of the process, so the paths follow
// the machine the tests run on.
KernelSide& machineKernel()
{
    static LinuxKernelSide kernel;
    return kernel;
}

// Serves as the group id too, in the chown and setgid calls below.
constexpr uid_t nobody = 65534;

// Runs `work` on a thread of its own while the main thread answers requests.
template <class Work>
auto onWorker(Work work) -> decltype(work())
{
    auto future = std::async(std::launch::async, work);
    // The client call blocks until the main thread has answered, so making it on this thread would
    // wait for itself. Polling the future with a zero wait keeps the main thread running. After 30
    // seconds the expectation fails, but get() still waits for the worker to end.
    EXPECT_TRUE(zvtest::pumpUntil(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30)));
    return future.get();
}

// Folds a failure into the returned text, so that one comparison covers both outcomes and a
// mismatch prints the client's error.
std::string request(const std::string& text)
{
    wxString reply, error;
    if (!sendIPCRequest(wxString::FromUTF8(text), &reply, &error))
        return "<failed: " + error.utf8_string() + ">";
    return reply.utf8_string();
}

// lstat reports a symbolic link as itself, not as its target. The mask keeps the permission,
// set-id and sticky bits; callers take the file type from *st. On failure the result has bits
// outside the mask, so it equals no expected mode.
mode_t modeOf(const char* path, struct stat* st)
{
    if (lstat(path, st) != 0)
        return static_cast<mode_t>(-1);
    return st->st_mode & 07777;
}

// A dangling symbolic link counts as existing, because lstat does not follow it.
bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Reads what a forked child reports through a pipe, running the main
// thread meanwhile, then reaps the child.
std::string childReport(pid_t pid, int readEnd)
{
    std::string out;
    zvtest::pumpUntil([&] {
        char buffer[256];
        // read returns 0 only when no write end is open any more. The caller must therefore close
        // its own copy of the write end first, or the end of the report never comes.
        ssize_t n = read(readEnd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        return n == 0;
    }, std::chrono::seconds(20));
    close(readEnd);
    int status = 0;
    // The exit status is not looked at: a child that left early, say with _exit(3), shows only as
    // an empty report.
    waitpid(pid, &status, 0);
    return out;
}

// Gives each test a started server over a host with connection 1 ("pi") and its device 5. The one
// FakeHost stands for both interfaces the server takes, and it is declared first so that it
// outlives the server.
class IpcChannels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first because everything after it creates and removes fixed paths under /tmp.
        // initIPCPaths sets the global pipe paths, so it has to precede the server.
        REQUIRE_PRIVATE_TMP();
        initIPCPaths(machineKernel());
        host.addConnection(1, "pi");
        host.addDevice(1, 5, "Reader");
        server = std::make_unique<PosixIPCServer>(&host, &host, false);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp ended early, so there may be no server. Tests that stop
        // the server themselves cause a second stop() here, which has to be harmless.
        if (server)
            server->stop();
        server.reset();
        zvtest::pumpIdle();
    }

    FakeHost host;
    std::unique_ptr<PosixIPCServer> server;
};

} // namespace

TEST(IpcChannelFiles, ModesOwnersAndRemoval)
{
    REQUIRE_PRIVATE_TMP();
    initIPCPaths(machineKernel());
    FakeHost host;
    // The two masks are opposites: with 0 nothing is taken from a requested mode, with 077 a file
    // created as 0660 would come out as 0600. The modes expected below are the same for both, so
    // the server cannot leave them to the mask.
    for (mode_t mask : {mode_t(0), mode_t(077)})
    {
        SCOPED_TRACE(mask);
        umask(mask);
        PosixIPCServer server(&host, &host, false);
        ASSERT_TRUE(server.start());
        // umask can be read only by setting it: this sets the same value again and compares the
        // one that was in force.
        EXPECT_EQ(umask(mask), mask); // the file-creation mask is left alone

        struct stat st;
        EXPECT_EQ(modeOf(kIpcSocketDirectory, &st), 0755u);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(modeOf(ipcSocketPath().utf8_str(), &st), 0660u);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        for (const char* pipe : {ipcRequestPipePath, ipcResponsePipePath})
        {
            EXPECT_EQ(modeOf(pipe, &st), 0600u) << pipe;
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << pipe;
        }
        server.stop();
        for (const char* path : std::vector<const char*>{kIpcSocketDirectory, ipcRequestPipePath, ipcResponsePipePath})
            EXPECT_FALSE(exists(path)) << path;
    }
    // The loop leaves 077 behind, under which a later mkdir with 0755 in this process would make a
    // 0700 directory.
    umask(022);
}

TEST(IpcChannelFiles, ForeignOrLinkedSocketDirectoryIsRefused)
{
    REQUIRE_PRIVATE_TMP();
    initIPCPaths(machineKernel());
    FakeHost host;
    {
        ipctest::LogCapture log;
        ASSERT_EQ(mkdir(kIpcSocketDirectory, 0755), 0);
        // Giving a directory away needs root, so this test has to run as root. The mode is already
        // right; the owner alone is the reason to refuse.
        ASSERT_EQ(chown(kIpcSocketDirectory, nobody, nobody), 0);
        PosixIPCServer server(&host, &host, false);
        EXPECT_FALSE(server.start());
        // stop() has to cope with a server whose start() failed.
        server.stop();
        EXPECT_TRUE(log.contains("not a directory owned by this user"));
        EXPECT_FALSE(exists(ipcRequestPipePath));
        EXPECT_FALSE(exists(ipcResponsePipePath));
        // The refused directory is still in place. It has to go before the next block, whose
        // symlink() would otherwise fail because the name is taken.
        rmdir(kIpcSocketDirectory);
    }
    {
        ipctest::LogCapture log;
        // The link's target belongs to this user and has an acceptable mode, so the link itself is
        // the only reason to refuse. A check that followed links would put the socket in the
        // target.
        ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
        ASSERT_EQ(symlink("/tmp/elsewhere", kIpcSocketDirectory), 0);
        PosixIPCServer server(&host, &host, false);
        EXPECT_FALSE(server.start());
        server.stop();
        EXPECT_FALSE(exists("/tmp/elsewhere/socket"));
        // unlink removes the link; rmdir would fail on it, since a link is not a directory.
        unlink(kIpcSocketDirectory);
        rmdir("/tmp/elsewhere");
    }
    {
        // A directory of our own from an earlier run serves, with its mode set.
        ASSERT_EQ(mkdir(kIpcSocketDirectory, 0777), 0);
        // mkdir's mode is cut by the mask: 0777 under 022 gives 0755, the very value expected
        // below. The explicit chmod makes sure that start() had something to correct.
        chmod(kIpcSocketDirectory, 0777);
        PosixIPCServer server(&host, &host, false);
        EXPECT_TRUE(server.start());
        struct stat st;
        EXPECT_EQ(modeOf(kIpcSocketDirectory, &st), 0755u);
        server.stop();
    }
}

TEST_F(IpcChannels, SocketRequests)
{
    // An EXIT that ran would show up here. The literal below is split before "EXIT" because a hex
    // escape takes in every hex digit that follows, and E is one.
    zvtest::BusRecorder recorder({EventId::AppExitRequest});
    EXPECT_EQ(onWorker([] { return request("VERSION"); }), "6.0.2");
    EXPECT_EQ(onWorker([] { return request(""); }), "ERROR: Unknown IPC request \"\"");
    // One request per connection: what follows the end mark is not read.
    EXPECT_EQ(onWorker([] { return ipctest::socketExchange(std::string("VERSION\x04" "EXIT\x04")); }), "6.0.2");
    // Bytes that are not UTF-8 make no request text (here a code point
    // beyond U+10FFFF, which could not be written as UTF-8 again).
    EXPECT_EQ(onWorker([] { return ipctest::socketExchange("EVT,<A ev\xF4\x9A\x91\x8BId=\" +33\"33\"\x04"); }),
              "ERROR: Unknown IPC request \"\"");
    // Without the end mark nothing runs.
    EXPECT_EQ(onWorker([] { return ipctest::socketExchange("EXIT", true); }), "");
    // An event still queued would be missed by the count, so the main thread works off its queue
    // first.
    zvtest::pumpIdle();
    EXPECT_EQ(recorder.count(EventId::AppExitRequest), 0u);

    // A long reply of multi-byte characters arrives whole.
    wxString tree;
    // 40000 characters make 80000 bytes of UTF-8. A reply measured in characters would lose half,
    // and one held to the 65536 bytes allowed for a request would be cut too.
    for (int i = 0; i < 40000; ++i)
        tree += wxString::FromUTF8("\xc3\xa4");
    host.deviceListText = tree;
    const std::string list = onWorker([] { return request("LIST"); });
    // Searched for rather than compared, so other text in the reply around the list does not
    // matter.
    EXPECT_NE(list.find(tree.utf8_string()), std::string::npos);

    // Requests beyond the size limit are refused, not cut.
    std::string huge(SocketChannel::maxRequestBytes + 100, 'x');
    // The request is 65636 bytes long and has its end mark, so the length is the only reason to
    // refuse it.
    EXPECT_EQ(onWorker([&] { return ipctest::socketExchange(huge + "\x04"); }),
              "ERROR: Request too long (at most 65536 bytes)");
}

TEST_F(IpcChannels, ConcurrentSocketClients)
{
    // All eight are started before the main thread first pumps. None can be answered until then,
    // so the requests overlap.
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [] { return request("VERSION"); }));
    for (auto& client : clients)
    {
        ASSERT_TRUE(zvtest::pumpUntil(
            [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(client.get(), "6.0.2");
    }
}

TEST_F(IpcChannels, PeerOfAnotherUserIsRefused)
{
    zvtest::BusRecorder recorder({EventId::AppExitRequest});
    // Group root may reach the socket (mode 0660); the user must still be
    // root or the instance's own.
    for (bool rootGroup : {true, false})
    {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        sockaddr_un address = ipctest::controlSocketAddress();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // fork copies only the calling thread, so no server runs in the child; it reaches the
        // parent's through the socket. It leaves with _exit, which runs neither exit handlers nor
        // destructors, so the copied server object does not remove files that the parent still
        // uses.
        if (pid == 0)
        {
            close(report[0]);
            // The groups have to go before the user id, because after setuid(nobody) the process
            // may no longer change them. With rootGroup the child keeps group 0 and passes the
            // socket's mode 0660, so the refusal must come from the server; without it connect()
            // itself fails with EACCES.
            if (!rootGroup && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0))
                _exit(3);
            if (setuid(nobody) != 0)
                _exit(4);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            std::string out;
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            {
                out = errno == EACCES ? "EACCES" : "connect failed";
            }
            else
            {
                // Four letters and the end mark make 5 bytes. If the server has already closed the
                // connection, MSG_NOSIGNAL turns the failed send into an error instead of a
                // SIGPIPE that would kill the child before it reads the refusal.
                send(fd, "EXIT\x04", 5, MSG_NOSIGNAL);
                char buffer[256];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0)
                    out.append(buffer, static_cast<size_t>(n));
            }
            ssize_t w = write(report[1], out.data(), out.size());
            _exit(w < 0 ? 5 : 0);
        }
        // While the parent holds this copy, childReport() cannot see the end of the pipe.
        close(report[1]);
        const std::string reply = childReport(pid, report[0]);
        if (rootGroup)
            EXPECT_EQ(reply, "ERROR: Permission denied");
        else
            EXPECT_EQ(reply, "EACCES");
    }
    zvtest::pumpIdle();
    EXPECT_EQ(recorder.count(EventId::AppExitRequest), 0u);
}

TEST_F(IpcChannels, PipeRequests)
{
    zvtest::BusRecorder recorder({EventId::CustomCommand});
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("VERSION\n"); }), "6.0.2");
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("VERSION"); }), "6.0.2"); // ended by closing
    // The line end stays in the text that the error quotes, although "VERSION" is recognised with
    // or without one.
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("FOO\n"); }), "ERROR: Unknown IPC request \"FOO\n\"");
    // F4 90 80 80 would decode to 0x110000, one past the last code point 0x10FFFF. The whole
    // request is dropped to empty text, not just the bad bytes, so no setting is written.
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("CONFIG_WRITE_STRING,/General/X,\xF4\x90\x80\x80\n"); }),
              "ERROR: Unknown IPC request \"\"");
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("CUSTOM COMMAND,USER,traceMsgs=on\n"); }), "OK");
    // The client may have its "OK" before the event is recorded, so records()[0] is read only
    // after this wait.
    ASSERT_TRUE(recorder.waitFor(EventId::CustomCommand));
    StringPayload command;
    ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, command));
    // The text after "CUSTOM COMMAND," arrives with its own comma kept and the line end taken off.
    EXPECT_EQ(command.string, "USER,traceMsgs=on");
}

TEST_F(IpcChannels, OverLongPipeRequestIsRefusedNotCut)
{
    zvtest::BusRecorder recorder({EventId::AppExitRequest});
    // Cut to its first 1023 bytes this would be an EXIT.
    const std::string exitPadded = "EXIT" + std::string(1100, ' ') + "\n";
    // 4 + 1100 + 1 = 1105 bytes. The padding is blanks because trailing blanks do not spoil a
    // command, as the VERSION case below shows, so a cut request really would be carried out.
    EXPECT_EQ(onWorker([&] { return ipctest::pipeRequest(exitPadded); }), "ERROR: Request too long (at most 1023 bytes)");
    // 1023 bytes, line end included, is the longest line taken.
    const std::string longest = "VERSION" + std::string(1015, ' ') + "\n";
    // 7 + 1015 + 1 = 1023; the leading blank added below makes 1024, the first length refused.
    ASSERT_EQ(longest.size(), 1023u);
    EXPECT_EQ(onWorker([&] { return ipctest::pipeRequest(longest); }), "6.0.2");
    EXPECT_EQ(onWorker([&] { return ipctest::pipeRequest(" " + longest); }),
              "ERROR: Request too long (at most 1023 bytes)");
    zvtest::pumpIdle();
    EXPECT_EQ(recorder.count(EventId::AppExitRequest), 0u);
}

TEST_F(IpcChannels, PipeClientThatNeverReadsDoesNotHandItsAnswerOn)
{
    zvtest::BusRecorder recorder({EventId::ShowUserInterface});
    // The first client sends and never opens the response pipe.
    auto silent = std::async(std::launch::async, [] { return ipctest::pipeRequest("SHOW\n", false); });
    // The event shows that the first request has been carried out, so its answer is due with
    // nobody there to read it.
    ASSERT_TRUE(recorder.waitFor(EventId::ShowUserInterface));
    // The first client has to be done before the next one starts, or the two would use the pipes
    // at the same time.
    ASSERT_TRUE(zvtest::pumpUntil([&] { return silent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The next client gets its own answer, not the first one's "OK".
    EXPECT_EQ(onWorker([] { return ipctest::pipeRequest("VERSION\n"); }), "6.0.2");
}

TEST_F(IpcChannels, StopWithRequestsInFlight)
{
    // A USE waiting for its outcome, a socket request and a pipe request
    // waiting for the main thread, an idle connection, and a pipe writer
    // that never ends its line.
    auto use = std::async(std::launch::async, [] { return request("USE,pi.5"); });
    // From here on the main thread is no longer pumped, so the two requests that follow stay
    // unanswered until the stop.
    ASSERT_TRUE(zvtest::pumpUntil([&] { return server->waiterCount() == 1; }));
    auto socketRequest = std::async(std::launch::async, [] { return request("VERSION"); });
    auto pipeRequest = std::async(std::launch::async, [] { return ipctest::pipeRequest("VERSION\n"); });
    // Has to be waitUntil: pumpUntil would let the main thread answer both VERSION requests, and
    // the count might never be seen at 2.
    ASSERT_TRUE(zvtest::waitUntil([&] { return server->pendingCount() == 2; }));

    int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = ipctest::controlSocketAddress();
    // connect() returns as soon as the kernel has queued the connection, whether or not the server
    // has accepted it yet.
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const auto begin = std::chrono::steady_clock::now();
    // Called on the very thread that the pending requests wait for, so stop() has to end them
    // itself; waiting for them to be answered would never finish.
    server->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(10)); // a hang guard, not a speed goal

    EXPECT_EQ(use.get(), "ERROR: IPC server is stopping");
    EXPECT_EQ(socketRequest.get(), "ERROR: IPC server is stopping");
    EXPECT_EQ(pipeRequest.get(), "ERROR: IPC server is stopping");
    // A connection whose request had not arrived is told that nothing was
    // executed, whether it was being read or still waited to be accepted.
    char buffer[64] = {};
    // A failed read returns -1, which as a string length would be a huge number. The clamp makes
    // it an empty string, so the test fails with a readable mismatch.
    EXPECT_EQ(std::string(buffer, std::max<ssize_t>(0, read(idle, buffer, sizeof buffer))),
              "ERROR: IPC server is stopping");
    close(idle);
    for (const char* path : std::vector<const char*>{kIpcSocketDirectory, ipcRequestPipePath, ipcResponsePipePath})
        EXPECT_FALSE(exists(path)) << path;
    // The socket went with the stop, so a new client fails at connect() instead of waiting for an
    // answer.
    EXPECT_NE(request("VERSION").find("connect error"), std::string::npos);
}

TEST_F(IpcChannels, StopWhileAPipeWriterHoldsTheRequestPipe)
{
    // Opening a FIFO for writing blocks until some process has it open for reading, so getting a
    // descriptor shows that the server's end is open.
    int writer = open(ipcRequestPipePath, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "VERS", 4), 4); // no line end, pipe kept open
    // The server's reader sees neither a line end nor the end of the pipe while the writer stays
    // open, so stop() has to end that read by itself.
    server->stop();
    close(writer);
    EXPECT_FALSE(exists(ipcRequestPipePath));
}

TEST_F(IpcChannels, ClientTimeOutAndForeignDirectory)
{
    // Nobody runs the main thread: the answer does not come in time.
    wxString reply, error;
    // Called directly instead of through onWorker(), so this thread is stuck in the client and
    // cannot answer. The 1000 ms limit appears as "1 sec" in the error.
    EXPECT_FALSE(sendIPCRequest("VERSION", &reply, &error, std::chrono::milliseconds(1000)));
    EXPECT_EQ(error, "IPC client: no complete reply within 1 sec");
    // The request that the client gave up on is still queued for the main thread and is worked off
    // here.
    zvtest::pumpIdle();

    // The server keeps running and its socket is still there: the client has to refuse because of
    // the directory's owner alone, before it sends anything. That is also why the call needs no
    // worker thread.
    ASSERT_EQ(chown(kIpcSocketDirectory, nobody, nobody), 0);
    EXPECT_FALSE(sendIPCRequest("VERSION", &reply, &error));
    EXPECT_EQ(error, "IPC client refuses /tmp/zvclient_ipc: it is not a directory owned by root or by this user, "
                     "but a directory of user nobody (65534): remove it (sudo rm -r /tmp/zvclient_ipc) when no "
                     "instance runs, then start the client again");
    // Gives the directory back to root, so that TearDown stops the server with its directory as it
    // was made.
    ASSERT_EQ(chown(kIpcSocketDirectory, 0, 0), 0);
}

TEST(IpcClient, NoInstanceAndForeignPeer)
{
    REQUIRE_PRIVATE_TMP();
    wxString reply, error;
    // Error 2 because not even the directory exists. Only the start is compared, since a reason
    // follows it.
    EXPECT_FALSE(sendIPCRequest("LIST", &reply, &error));
    EXPECT_TRUE(error.StartsWith("IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the "
                                 "client is already running before calling the IPC"))
        << error;

    // A listener of another user in a directory it may write to.
    ASSERT_EQ(mkdir(kIpcSocketDirectory, 0777), 0);
    // Without this a mask of 022 would leave 0755, and nobody could not bind a socket there. The
    // directory still belongs to root, so the client accepts it and gets as far as checking who
    // listens.
    chmod(kIpcSocketDirectory, 0777);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    sockaddr_un address = ipctest::controlSocketAddress();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(ready[0]);
        if (setuid(nobody) != 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
            _exit(4);
        chmod("/tmp/zvclient_ipc/socket", 0666);
        // Sent only after listen(), so the parent's client cannot come too early and be refused by
        // the kernel.
        ssize_t w = write(ready[1], "r", 1);
        (void)w;
        // Keeps the listener open until the parent kills this process; if it left, the client
        // would meet a refused connection instead of a foreign peer.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    // If the child fails before it reports, its end closes and read returns 0, so the test fails
    // here instead of hanging.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_FALSE(sendIPCRequest("LIST", &reply, &error));
    EXPECT_EQ(error, "IPC client: the process listening on /tmp/zvclient_ipc/socket is not run by root or by this "
                     "user; request not sent");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink("/tmp/zvclient_ipc/socket");
    rmdir(kIpcSocketDirectory);
}

// What `-t` says when it reaches no instance: the reason that applies, with
// what to do, for root and for another user.
TEST(IpcClient, FailuresSayWhatIsWrong)
{
    REQUIRE_PRIVATE_TMP();
    initIPCPaths(machineKernel());
    const std::string noListener = ": no instance listens on /tmp/zvclient_ipc/socket (an instance that could not set "
                                   "up its control channels said so when it started)";
    FakeHost host;
    std::unique_ptr<PosixIPCServer> server;
    // Used by two rows with different outcomes. Root's client refuses the directory for its owner;
    // nobody's client owns it, accepts it and then finds no socket in it, which is error 2. A
    // failed ASSERT leaves only this lambda, not the test.
    const auto nobodysDirectory = [] {
        ASSERT_EQ(mkdir(kIpcSocketDirectory, 0755), 0);
        ASSERT_EQ(chown(kIpcSocketDirectory, nobody, nobody), 0);
    };
    const struct
    {
        const char* what;
        // Prepares /tmp in the parent, as root, before the client process is forked.
        std::function<void()> lay;
        // User and group id that the client process takes on; 0 means that it stays root.
        uid_t as;
        std::string error;
    } rows[] = {
        {"no instance", [] {}, 0,
         "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the client is already running "
         "before calling the IPC" +
             noListener},
        {"a socket left behind",
         [] {
             ASSERT_EQ(mkdir(kIpcSocketDirectory, 0755), 0);
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const sockaddr_un address = ipctest::controlSocketAddress();
             ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             // Closing a bound socket does not remove its file. With nobody listening behind it,
             // connect() gives error 111 instead of 2.
             close(fd);
         },
         0,
         "IPC client AF_UNIX connect error 111 (Connection refused). Make sure the client is already running before "
         "calling the IPC" +
             noListener},
        {"root's instance, another user",
         [&] {
             // Kept in the variable outside the lambda, so the instance lives on until the
             // client's report has been read.
             server = std::make_unique<PosixIPCServer>(&host, &host, false);
             ASSERT_TRUE(server->start());
         },
         nobody,
         "IPC client AF_UNIX connect error 13 (Permission denied): the socket /tmp/zvclient_ipc/socket of the running "
         "instance admits only root and the user it runs as (user root): run this command as that user or as root, "
         "e.g. with sudo"},
        {"another user's directory, root", nobodysDirectory, 0,
         "IPC client refuses /tmp/zvclient_ipc: it is not a directory owned by root or by this user, but a directory "
         "of user nobody (65534): remove it (sudo rm -r /tmp/zvclient_ipc) when no instance runs, then start the "
         "client again"},
        {"the caller's directory, which root's instance refused", nobodysDirectory, nobody,
         "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the client is already running "
         "before calling the IPC: no instance listens on /tmp/zvclient_ipc/socket; the directory /tmp/zvclient_ipc "
         "belongs to user nobody (65534), which an instance run as root refuses: remove it (rm -r /tmp/zvclient_ipc) "
         "and restart that instance"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        row.lay();
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // Each row's client runs in a process of its own, because a process that has given up root
        // cannot take it back for the next row.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            close(report[0]);
            if (row.as != 0 && (setgid(row.as) != 0 || setuid(row.as) != 0))
                _exit(3);
            wxString reply, error;
            // The marker for an answered request matches no row, so an unexpected success shows as
            // a mismatch.
            const std::string text = sendIPCRequest("LIST", &reply, &error) ? "<answered>" : error.utf8_string();
            const ssize_t written = write(report[1], text.data(), text.size());
            _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
        }
        close(report[1]);
        EXPECT_EQ(childReport(pid, report[0]), row.error);
        // Only the row for root's running instance has a server to stop.
        if (server)
            server->stop();
        server.reset();
        zvtest::pumpIdle();
        // Clears whatever the row left, a directory of nobody's or a stale socket, because the
        // next mkdir fails if the path exists.
        std::system("rm -rf /tmp/zvclient_ipc");
    }
}

TEST(IpcClient, AConnectionDroppedWithoutAnAnswerIsAnError)
{
    REQUIRE_PRIVATE_TMP();
    // The test plays the instance itself: directory and listener belong to this user, so the
    // client's checks of both pass and it sends its request.
    ASSERT_EQ(mkdir(kIpcSocketDirectory, 0700), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = ipctest::controlSocketAddress();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    // The client needs a thread of its own, since this one has to accept its connection.
    auto asked = std::async(std::launch::async, [] {
        wxString reply, error;
        const bool ok = sendIPCRequest("LIST", &reply, &error);
        return std::make_pair(ok, error);
    });
    // Take the connection, wait for the whole request and drop it unread:
    // the client sees a reset, not the end of an empty answer.
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(zvtest::waitUntil([&] {
        char peek[8];
        // "LIST" and the end mark make 5 bytes. MSG_PEEK leaves them in the socket, and closing a
        // local socket with unread bytes is what gives the peer a reset (104); had they been read,
        // the client would see a plain end.
        return recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == 5;
    }));
    close(fd);
    const auto [ok, error] = asked.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "IPC AF_UNIX client read error 104 (Connection reset by peer), no answer received");
    close(listener);
    unlink("/tmp/zvclient_ipc/socket");
    rmdir(kIpcSocketDirectory);
}

TEST(IpcClient, ARefusalSentWithoutReadingTheRequestIsTheAnswer)
{
    REQUIRE_PRIVATE_TMP();
    const std::string refusal = "ERROR: IPC server busy, try again";
    struct Case
    {
        const char* what;
        // Number of letters in the command. The client adds the end mark, so 4 letters arrive as 5
        // bytes.
        size_t requestSize;
        size_t readBeforeRefusing; // bytes the instance waits for, unread
    } cases[] = {
        {"whole request arrived", 4, 5},
        // Far more than the socket holds: the instance closes while the
        // client still sends, and the send fails.
        {"closed during the send", 4 * 1024 * 1024, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(kIpcSocketDirectory, 0700), 0);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = ipctest::controlSocketAddress();
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);

        auto asked = std::async(std::launch::async, [&] {
            wxString reply, error;
            const bool ok = sendIPCRequest(wxString(c.requestSize, 'L'), &reply, &error);
            return std::make_tuple(ok, reply, error);
        });
        int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(zvtest::waitUntil([&] {
            char peek[8];
            // At least, not exactly: of the large request up to 8 bytes can be peeked at. The cast
            // keeps the comparison signed; otherwise the -1 returned while nothing has arrived
            // would count as a huge number and end the wait at once.
            return recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) >= static_cast<ssize_t>(c.readBeforeRefusing);
        }));
        // Sent before the close, so the refusal already lies in the client's socket when its send
        // fails or the reset arrives. The client has to read it before it reports an error, unlike
        // in the test above, where there was nothing to read.
        ASSERT_EQ(send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL), static_cast<ssize_t>(refusal.size()));
        close(fd);
        const auto [ok, reply, error] = asked.get();
        // A refusal is an answer like any other: the call succeeds and the caller finds the ERROR
        // text in the reply.
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(reply, refusal);
        close(listener);
        unlink("/tmp/zvclient_ipc/socket");
        rmdir(kIpcSocketDirectory);
    }
}

TEST(IpcClient, CommandFromStandardInput)
{
    struct Case
    {
        std::string input;
        bool ok;
        std::string command;
    };
    // Exactly one line end is taken off, with a carriage return before it if there is one: the
    // third row ends in two and keeps the first. Empty input is an empty command and not an error.
    // The last two rows fail, one for bytes that are not UTF-8, the other for being one byte over
    // the limit.
    const Case cases[] = {
        {"LIST\n", true, "LIST"},
        {"LIST\r\n", true, "LIST"},
        {"CONFIG_WRITE_STRING,/Events/x,echo a\n\n", true, "CONFIG_WRITE_STRING,/Events/x,echo a\n"},
        {"", true, ""},
        {"\xff\xfe", false, ""},
        {std::string(ipcClientMaxCommandBytes + 1, 'a'), false, ""},
    };
    for (const Case& c : cases)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Writes on a thread of its own, because input larger than the pipe's buffer would block a
        // writer that nobody reads from yet.
        std::thread writer([&] {
            ssize_t w = write(fds[1], c.input.data(), c.input.size());
            (void)w;
            // The reader recognises the end of the command by this close; a line end alone may
            // belong to the command.
            close(fds[1]);
        });
        wxString command, error;
        bool ok = readIPCCommand(fds[0], &command, &error);
        // The read end stays open until the writer is done, since writing to a pipe without a
        // reader raises SIGPIPE and would end the test process.
        writer.join();
        close(fds[0]);
        EXPECT_EQ(ok, c.ok) << c.input.size();
        if (ok)
            EXPECT_EQ(command.utf8_string(), c.command);
        else
            EXPECT_FALSE(error.empty());
    }
}

TEST(IpcPaths, AndroidDetection)
{
    EXPECT_EQ(ipcSocketPath(), "/tmp/zvclient_ipc/socket");
    char root[] = "/tmp/zvandroidXXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    // Either sign is enough: the word in the version text, capitalised or not, or a data/data
    // directory under the root. The first and last rows have the same version text, so only the
    // directory tells them apart.
    const struct
    {
        const char* version;
        bool dataDirectory;
        bool android;
    } rows[] = {
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.0", false, false},
        {"#1 SMP PREEMPT Android 13", false, true},
        {"#1 SMP android-mainline", false, true},
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.0", true, true}, // by its data directory
    };
    for (const auto& row : rows)
    {
        const std::string data = std::string(root) + "/data";
        if (row.dataDirectory)
        {
            mkdir(data.c_str(), 0755);
            mkdir((data + "/data").c_str(), 0755);
        }
        LinuxKernelSide::Options options;
        // Makes the detection look for the data directory under the temporary root instead of on
        // the machine itself.
        options.root = root;
        options.version = row.version;
        LinuxKernelSide kernel(options);
        initIPCPaths(kernel);
        EXPECT_EQ(isAndroid, row.android ? 1 : 0) << row.version;
        EXPECT_STREQ(ipcRequestPipePath, row.android ? "/data/data/zvclient_ipc" : "/tmp/zvclient") << row.version;
        EXPECT_STREQ(ipcResponsePipePath, row.android ? "/data/data/zvclient_ipc_response" : "/tmp/zvclient_response")
            << row.version;
        // Inner directory first, since rmdir takes only empty ones. For rows that made none both
        // calls fail without effect, and each row starts with a bare root.
        rmdir((data + "/data").c_str());
        rmdir(data.c_str());
    }
    rmdir(root);
    LinuxKernelSide machine;
    initIPCPaths(machine); // the paths the other tests use
}
