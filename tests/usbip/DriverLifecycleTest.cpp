// Driver start, the USB/IP listener and its accept thread, stop, and the
// debug level; over this program's own sysfs tree and listener name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/SetDebugLevelPayload.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/usbip/FakeServerLink.h"
#include "tests/usbip/TestEnvironment.h"
#include "usbip/LinuxClientDriver.h"

namespace {

// The caller must close the returned descriptor; -1 means that connect failed. Success only says
// that the connection is in the listener's backlog, so the driver may not have accepted it yet.
int connectToListener()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    // For an abstract name every byte within the length belongs to the name, so passing
    // sizeof(address) instead would address a different socket.
    const socklen_t length = LinuxClientDriver::listenerAddress(usbiptest::kernelOptions().listenerName, &address);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Polls every millisecond for about ten seconds. The condition runs at least once and is checked
// before the deadline, and any side effect it has is repeated on each round.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DriverLifecycle : ::testing::Test
{
    // Each driver gets a kernel side of its own. The unique_ptr keeps its address fixed while the
    // vector grows, so a test can hold several drivers at once.
    std::unique_ptr<LinuxClientDriver> newDriver(const std::string& release = "6.1.0")
    {
        LinuxKernelSide::Options options = usbiptest::kernelOptions();
        options.release = release;
        kernels.push_back(std::make_unique<LinuxKernelSide>(options));
        return std::make_unique<LinuxClientDriver>(&app, server, nullptr, *kernels.back());
    }
    // The drivers are locals of the test bodies, so they are destroyed before the fixture's
    // members.
    std::vector<std::unique_ptr<LinuxKernelSide>> kernels; // outlive the drivers
    zvtest::FakeApplication app;
    std::shared_ptr<usbiptest::FakeServerLink> server = std::make_shared<usbiptest::FakeServerLink>();
};

TEST_F(DriverLifecycle, ListenerAddressIsTheAbstractName)
{
    struct sockaddr_un address;
    // 13 is the two bytes of sun_family plus 11 bytes of name: the leading null and ten
    // characters.
    EXPECT_EQ(LinuxClientDriver::listenerAddress(LinuxKernelSide().usbipListenerName(), &address), 13u);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    // The explicit count keeps the leading null; from a plain C string the expected value would be
    // empty.
    EXPECT_EQ(std::string(address.sun_path, 11), std::string("\0sbip_local", 11));
}

TEST_F(DriverLifecycle, KernelReleasePicksTheLayout)
{
    // 4.13 and 4.12 lie on either side of the layout change. Text after the minor number is
    // ignored, and a release without numbers gives 0.0 and the old layout while start still
    // succeeds.
    const struct
    {
        const char* release;
        int major, minor;
        bool newLayout;
    } rows[] = {{"5.15.0-91-generic", 5, 15, true}, {"4.13.0", 4, 13, true}, {"4.12.14-1-default", 4, 12, false},
                {"x.y", 0, 0, false}};
    for (const auto& row : rows)
    {
        auto driver = newDriver(row.release);
        ASSERT_TRUE(driver->start()) << row.release;
        EXPECT_EQ(driver->getKernelMajor(), row.major);
        EXPECT_EQ(driver->getKernelMinor(), row.minor);
        EXPECT_EQ(driver->usesNewSysfsLayout(), row.newLayout);
        // The rows share one listener name, so it must be free again before the next driver can
        // bind.
        driver->stop();
        driver->stop(); // nothing left to do
    }
    // Without a given release, the running kernel's.
    auto driver = newDriver("");
    ASSERT_TRUE(driver->start());
    EXPECT_GT(driver->getKernelMajor(), 0);
}

TEST_F(DriverLifecycle, SecondDriverFailsAtBindAndLeavesNoHandler)
{
    auto first = newDriver();
    ASSERT_TRUE(first->start());
    {
        usbiptest::LogCapture log;
        // This driver is destroyed at the closing brace, before the event below is posted.
        auto second = newDriver();
        EXPECT_FALSE(second->start());
        EXPECT_TRUE(log.contains("bind unix domain socket server, error 98 (Address already in use)"));
    }
    // Only the first driver's handlers are left: one ConnectionClosed item.
    zvtest::BusRecorder recorder({EventId::ConnectionStateChanged});
    ConnectionEvent closed;
    closed.connectionId = 4;
    closed.state = ConnectionStatus::Closed;
    bus::postPayload(EventId::ConnectionStateChanged, closed);
    ASSERT_TRUE(recorder.waitFor(EventId::ConnectionStateChanged));
    first->stop();
}

TEST_F(DriverLifecycle, StartRemovesAStaleFileOfTheListenerName)
{
    char dir[] = "/tmp/zvusbipXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof(previous)));
    // The name is used as a relative path, so the stale file must lie in the working directory,
    // which belongs to the whole process.
    ASSERT_EQ(chdir(dir), 0);
    const std::string name = usbiptest::kernelOptions().listenerName;
    std::ofstream(name) << "stale";
    auto driver = newDriver();
    EXPECT_TRUE(driver->start());
    struct stat st;
    // A non-zero result means that nothing has this name any more: the file is gone and the socket
    // left no new one.
    EXPECT_NE(lstat(name.c_str(), &st), 0);
    driver->stop();
    // Later tests in this process need the old directory back.
    ASSERT_EQ(chdir(previous), 0);
    rmdir(dir);
}

TEST_F(DriverLifecycle, FinishedReceiveThreadsAreReapedAndStrayConnectionsDoNotHoldStop)
{
    auto driver = newDriver();
    ASSERT_TRUE(driver->start());
    for (int i = 0; i < 20; ++i)
    {
        const int fd = connectToListener();
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Each accept reaps what has finished; the count does not keep growing.
    EXPECT_TRUE(waitUntil([&] {
        // Reaping happens on accept, so each round opens a new connection to trigger it. The limit
        // of 3 leaves room for the probe's own thread and others still finishing.
        const int probe = connectToListener();
        close(probe);
        return driver->receiveThreadCount() <= 3;
    }));

    // A connection of this process that never ends, with a token-less
    // stream: stop shuts it down.
    const int stray = connectToListener();
    ASSERT_GE(stray, 0);
    // The counted thread may still belong to a probe, so the stray connection is not certain to be
    // accepted here.
    ASSERT_TRUE(waitUntil([&] { return driver->receiveThreadCount() >= 1; }));
    // A separate thread lets wait_for report a stop that takes longer than thirty seconds.
    auto stopped = std::async(std::launch::async, [&] { driver->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(driver->receiveThreadCount(), 0u);
    char byte;
    // Our end saw the shutdown (or, when it was never accepted, the reset).
    EXPECT_LE(read(stray, &byte, 1), 0);
    close(stray);
}

TEST_F(DriverLifecycle, ConnectionsOfOtherProcessesAreRefused)
{
    usbiptest::LogCapture log;
    auto driver = newDriver();
    ASSERT_TRUE(driver->start());
    // The child connects under a process id of its own. Fork copies only the calling thread, so
    // the accept thread keeps running in the parent alone.
    const pid_t child = fork();
    if (child == 0)
    {
        // If the read blocks, the alarm signal ends the child, so waitpid returns and WIFEXITED is
        // false.
        alarm(20);
        const int fd = connectToListener();
        char byte;
        // Closed by the driver without a word.
        _exit(fd >= 0 && read(fd, &byte, 1) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(log.contains("Refused a USB/IP connection from process " + std::to_string(child)));
    // The refused connection leaves no receive thread behind.
    EXPECT_EQ(driver->receiveThreadCount(), 0u);
    driver->stop();
}

// This only posts the event; callers run pumpIdle before they look at the result.
void postDebugLevel(bool on, const char* marker)
{
    SetDebugLevelPayload payload;
    payload.on = on;
    payload.marker = marker;
    bus::postPayload(EventId::SetDriverDebugLevel, payload);
}

TEST_F(DriverLifecycle, DebugLevelSwitchesUsbfsSnooping)
{
    const std::string dir = usbiptest::sysPath("/sys/module/usbcore/parameters");
    const std::string file = dir + "/usbfs_snoop";
    // mkdir makes one level at a time, so the parent comes first.
    mkdir(usbiptest::sysPath("/sys/module/usbcore").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream(file) << "N\n";
    // The driver is never started here: the debug level handler works from construction on.
    auto driver = newDriver();

    postDebugLevel(true, "42");
    zvtest::pumpIdle();
    EXPECT_EQ(readFile(file), "Y\n");
    postDebugLevel(false, "42");
    zvtest::pumpIdle();
    EXPECT_EQ(readFile(file), "N\n");

    // Another payload is ignored.
    std::ofstream(file) << "keep";
    // The event id is the right one but the payload type is not. Since "keep" is neither Y nor N,
    // any write would show.
    bus::postPayload(EventId::SetDriverDebugLevel, MessageBoxEvent("x", 0));
    zvtest::pumpIdle();
    EXPECT_EQ(readFile(file), "keep");

    // Without usbcore the failure goes to standard error.
    unlink(file.c_str());
    // rmdir needs an empty directory, so removal goes from the file upwards.
    rmdir(dir.c_str());
    rmdir(usbiptest::sysPath("/sys/module/usbcore").c_str());
    ::testing::internal::CaptureStderr();
    postDebugLevel(true, "43");
    zvtest::pumpIdle();
    // Error 2 is ENOENT. The whole captured text is compared, so extra output or a trailing
    // newline would fail the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error 2 setting driver debug level, No such file or directory");
}

} // namespace
