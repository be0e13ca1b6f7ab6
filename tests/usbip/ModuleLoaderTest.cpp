// Making sure vhci_hcd is present: the presence test on the drivers tree
// (in this program's own sysfs tree), modprobe, then module files, with the
// kernel's module calls faked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tests/usbip/TestEnvironment.h"
#include "usbip/ModuleLoader.h"

namespace {

// Built while globals are initialised. sysPath() creates the temporary tree on its first call, so
// this works whichever source file's globals come first.
const std::string kDrivers = usbiptest::sysPath("/sys/bus/platform/drivers");

// Empties the drivers directory but keeps it, because the tests add entries with plain mkdir,
// which makes no parents. Errors go to the error code, so clearing an already empty tree is no
// failure, and remove_all deletes a symbolic link itself, not its target.
void clearDrivers()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kDrivers, error))
        std::filesystem::remove_all(entry.path(), error);
}

void makeVhciPresent()
{
    // An existing directory makes mkdir fail, which does no harm here. The link's target under
    // sys/devices/platform is not created either: symlink does not check it, so the link may
    // dangle.
    mkdir((kDrivers + "/vhci_hcd").c_str(), 0755);
    const int ignored = symlink("../../../../devices/platform/vhci_hcd.0", (kDrivers + "/vhci_hcd/vhci_hcd.0").c_str());
    (void)ignored;
}

// The kernel side over this program's tree with the module calls recorded;
// can make the driver appear on a given call.
struct FakeModules : LinuxKernelSide
{
    FakeModules() : LinuxKernelSide(usbiptest::kernelOptions()) {}
    explicit FakeModules(uid_t owner) : LinuxKernelSide(withOwner(owner)) {}
    // Static, because it runs to supply the base class's argument, before there is a FakeModules
    // object.
    static Options withOwner(uid_t owner)
    {
        Options options = usbiptest::kernelOptions();
        options.moduleFileOwner = owner;
        return options;
    }

    // Whether the driver appears and what result is returned are set separately, so a test can
    // have modprobe succeed without any driver turning up.
    ModprobeResult runModprobe() override
    {
        calls.push_back("modprobe");
        if (modprobeLoads)
            makeVhciPresent();
        return modprobe;
    }
    int insertModule(int fd, const void* image, size_t size) override
    {
        // The descriptor must belong to the same file as the image: a size that differs from the
        // file's adds " ?" to the record and fails the comparison in the test. The first four
        // bytes of the image tell the files apart, so "CORE-module" is recorded as "insert 11
        // CORE". Images must therefore hold at least four bytes.
        struct stat st;
        fstat(fd, &st);
        calls.push_back("insert " + std::to_string(size) + (st.st_size == static_cast<off_t>(size) ? "" : " ?") +
                        " " + std::string(static_cast<const char*>(image), 4));
        // A refused insert is already in calls but does not count in inserted, so it can never
        // make the driver appear.
        if (insertError)
        {
            errno = insertError;
            return -1;
        }
        // Compared after the increment: 2 makes the driver appear with the second insert, while 0
        // is never reached, which stands for modules that load without bringing the driver.
        if (++inserted == presentAfterInserts)
            makeVhciPresent();
        return 0;
    }
    std::vector<std::string> calls;
    bool modprobeLoads = false;
    ModprobeResult modprobe; // no modprobe program
    int insertError = 0;
    int inserted = 0;
    int presentAfterInserts = 2;
};

// Runs each test inside a fresh temporary working directory, where the loader looks for its module
// files, and with an empty drivers tree. Lines the loader prints are collected in printed.
struct ModuleLoader : ::testing::Test
{
    void SetUp() override
    {
        clearDrivers();
        // mkdtemp writes the final name over the X characters in dir, so from here on dir is the
        // real path that tests use for chmod and scripts.
        ASSERT_TRUE(mkdtemp(dir));
        ASSERT_TRUE(getcwd(previous, sizeof(previous)));
        ASSERT_EQ(chdir(dir), 0);
        output = [this](const wxString& text) { printed.push_back(text.utf8_string()); };
    }
    void TearDown() override
    {
        clearDrivers();
        // Back to the old directory before the temporary one is deleted, so the process is not
        // left in a directory that no longer exists.
        const int ignored = chdir(previous);
        (void)ignored;
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }
    // The name is relative, so the file lands in the temporary directory. The unnamed stream is
    // closed at the end of its statement, so the content is on disk before chmod. Setting the mode
    // explicitly makes it independent of the umask and restores it when a file is written again.
    void moduleFile(const char* name, const std::string& content, mode_t mode = 0644)
    {
        std::ofstream(name) << content;
        chmod(name, mode);
    }
    char dir[32] = "/tmp/zvmodulesXXXXXX";
    char previous[4096] = {};
    std::vector<std::string> printed;
    ResponseOutput output;
    FakeModules modules;
};

TEST_F(ModuleLoader, PresenceTest)
{
    // Taken together, the rows say that a directory named vhci_hcd is not enough, while a file or
    // link whose name starts with vhci_hcd counts at any of the depths tried.
    const struct
    {
        const char* name;
        std::function<void()> make;
        bool present;
    } rows[] = {
        {"empty", [] {}, false},
        {"driver directory only", [] { mkdir((kDrivers + "/vhci_hcd").c_str(), 0755); }, false},
        {"bound controller link", makeVhciPresent, true},
        {"other drivers' files",
         [] {
             mkdir((kDrivers + "/serial8250").c_str(), 0755);
             // Entries of an ordinary driver, and an ordinary file inside the vhci_hcd directory:
             // neither file name starts with vhci_hcd.
             std::ofstream(kDrivers + "/serial8250/bind");
             mkdir((kDrivers + "/vhci_hcd").c_str(), 0755);
             std::ofstream(kDrivers + "/vhci_hcd/uevent");
         },
         false},
        {"file deeper down",
         [] {
             mkdir((kDrivers + "/a").c_str(), 0755);
             mkdir((kDrivers + "/a/b").c_str(), 0755);
             std::ofstream(kDrivers + "/a/b/vhci_hcd_x");
         },
         true},
        {"link to a directory is not followed but counts",
         [] {
             // The target directory stays empty, so only the link's own name can give the positive
             // answer.
             mkdir((kDrivers + "/real").c_str(), 0755);
             const int ignored = symlink("real", (kDrivers + "/vhci_hcd").c_str());
             (void)ignored;
         },
         true},
    };
    for (const auto& row : rows)
    {
        clearDrivers();
        row.make();
        EXPECT_EQ(modules.vhciDriverPresent(), row.present) << row.name;
    }
}

TEST_F(ModuleLoader, PresentOrLoadedByModprobe)
{
    // With the driver there from the start, not even modprobe may run.
    makeVhciPresent();
    EXPECT_TRUE(ensureVhciDriverLoaded(modules, output));
    EXPECT_TRUE(modules.calls.empty());

    clearDrivers();
    modules.modprobeLoads = true;
    // Both files are present and loadable, yet only modprobe is recorded: once it brings the
    // driver, the files are left alone.
    moduleFile("usbip-core.ko", "CORE");
    moduleFile("vhci-hcd.ko", "VHCI");
    EXPECT_TRUE(ensureVhciDriverLoaded(modules, output));
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe"}));
    EXPECT_TRUE(printed.empty());
}

TEST_F(ModuleLoader, ModuleFilesFromTheWorkingDirectory)
{
    moduleFile("usbip-core.ko", "CORE-module");
    moduleFile("vhci-hcd.ko", "VHCI-module!");
    EXPECT_TRUE(ensureVhciDriverLoaded(modules, output));
    // The core module must go in before the one that depends on it. The sizes 11 and 12 are the
    // full lengths of the two contents.
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe", "insert 11 CORE", "insert 12 VHCI"}));
    EXPECT_TRUE(printed.empty());

    // Both inserted, the driver still missing.
    clearDrivers();
    modules.calls.clear();
    // The counter goes back to zero and the target to 0, so the two new inserts count 1 and 2 and
    // never match. The three calls are modprobe and both inserts.
    modules.inserted = 0;
    modules.presentAfterInserts = 0;
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    EXPECT_EQ(modules.calls.size(), 3u);
}

TEST_F(ModuleLoader, NothingToLoad)
{
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    // Only one of the two files: the Android directory is tried instead.
    moduleFile("usbip-core.ko", "CORE");
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    // One modprobe for each of the two calls and no insert: a failed attempt is not remembered,
    // and a core file without its partner is not loaded on its own.
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe", "modprobe"}));
    EXPECT_TRUE(printed.empty());
}

TEST_F(ModuleLoader, ZeroByteModuleIsReportedAndTheSecondNotTried)
{
    moduleFile("usbip-core.ko", "");
    moduleFile("vhci-hcd.ko", "VHCI");
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    // Stops the test here if a line is missing, since the next checks index into the list.
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "Error, zero byte usbip-core.ko, its probably corrupt");
    // rfind with start position 0 is a prefix test. The rest of the line is left open and is shown
    // when the check fails.
    EXPECT_EQ(printed[1].rfind("Cannot read 'usbip-core.ko': ", 0), 0u) << printed[1];
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe"}));
}

TEST_F(ModuleLoader, InsertFailureIsExplained)
{
    moduleFile("usbip-core.ko", "CORE");
    moduleFile("vhci-hcd.ko", "VHCI");
    // ENOEXEC is the error whose text carries the long hint about the kernel's configuration. The
    // same line must reach both the caller's output and the log.
    modules.insertError = ENOEXEC;
    usbiptest::LogCapture log;
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    const std::string line = "init_module error inserting 'usbip-core.ko': -1 Invalid module format. Your kernel "
                             "probably was not compiled with dynamic module loading functionality";
    EXPECT_EQ(printed, std::vector<std::string>({line}));
    EXPECT_TRUE(log.contains(line));
    EXPECT_EQ(modules.calls.size(), 2u); // modprobe, then the first insert only

    // The remaining texts are checked directly on the mapping function, without another insert for
    // each.
    EXPECT_EQ(initModuleErrorText(ENOENT), "Unknown symbol in module");
    EXPECT_EQ(initModuleErrorText(ESRCH), "Module has wrong symbol version");
    EXPECT_EQ(initModuleErrorText(EINVAL), "Invalid parameters");
    EXPECT_EQ(initModuleErrorText(EPERM), "Operation not permitted");
}

TEST_F(ModuleLoader, OnlyModuleFilesThatOnlyRootCanChangeAreLoaded)
{
    // The files are this user's, whom the kernel side trusts here in root's
    // place; "another user" is one the kernel side does not trust.
    const struct
    {
        const char* name;
        // Runs after the files are written, because moduleFile() sets the mode to 0644 and would
        // undo the damage. 0664 adds the write bit for the group, 0646 the one for others.
        std::function<void()> spoil;
        bool anotherUser;
    } rows[] = {
        {"group-writable file", [] { chmod("usbip-core.ko", 0664); }, false},
        {"world-writable file", [] { chmod("usbip-core.ko", 0646); }, false},
        {"file of another user", [] {}, true},
        {"world-writable directory", [this] { chmod(dir, 0777); }, false},
    };
    for (const auto& row : rows)
    {
        printed.clear();
        // Changing a file's owner needs root, so the trusted owner is moved instead: with
        // geteuid() + 1 trusted, this user's own files are those of a stranger.
        FakeModules kernel(row.anotherUser ? geteuid() + 1 : geteuid());
        // Gives every row a directory that passes the check, so only the row's own change can
        // cause the refusal.
        chmod(dir, 0700);
        moduleFile("usbip-core.ko", "CORE");
        moduleFile("vhci-hcd.ko", "VHCI");
        row.spoil();
        EXPECT_FALSE(ensureVhciDriverLoaded(kernel, output)) << row.name;
        // Only modprobe was called: the refusal comes before any module reaches the kernel.
        EXPECT_EQ(kernel.calls, std::vector<std::string>({"modprobe"})) << row.name;
        ASSERT_FALSE(printed.empty()) << row.name;
        EXPECT_EQ(printed[0], "Module file usbip-core.ko skipped: the file and its directory must be owned by root "
                              "and not writable by group or others")
            << row.name;
    }
    chmod(dir, 0700);
}

// A failed preload says why, in one phrase: modprobe's own complaint, or
// which step came to nothing.
TEST_F(ModuleLoader, FailureNamesItsCause)
{
    // A modprobe that was found, started and exited by itself. The two results below cover the
    // other ends: killed by a signal, and found but impossible to start.
    const auto ran = [](int status, const std::string& complaint) {
        KernelSide::ModprobeResult r;
        r.found = true;
        r.exitStatus = status;
        r.complaint = complaint;
        return r;
    };
    KernelSide::ModprobeResult killed;
    killed.found = true;
    killed.termSignal = 9;
    KernelSide::ModprobeResult notStarted;
    notStarted.found = true;
    // EACCES is 13 on Linux, which gives the "error 13 (Permission denied)" in the expected text.
    notStarted.startError = EACCES;
    const std::string notFound = "modprobe: FATAL: Module vhci-hcd not found in directory /lib/modules/6.1.0-58-amd64";
    const std::string notPermitted = "modprobe: ERROR: could not insert 'vhci_hcd': Operation not permitted";
    const struct
    {
        const char* name;
        KernelSide::ModprobeResult modprobe;
        // Three cases in one field: nullptr writes neither file, "CORE" writes a loadable pair,
        // and "" writes a zero-byte core file next to a good second one.
        const char* coreFile; // module files in the working directory (nullptr: none)
        int presentAfterInserts;
        // When module files were tried, their outcome is the cause and replaces modprobe's
        // complaint: the last two rows also have the "not found" complaint, but expect a phrase
        // about the files.
        std::string cause;
    } rows[] = {
        {"no modprobe, no module files", KernelSide::ModprobeResult(), nullptr, 2,
         "no modprobe program and no module files to load"},
        {"module not found", ran(1, notFound), nullptr, 2, notFound},
        {"not permitted", ran(1, notPermitted), nullptr, 2, notPermitted},
        {"failed silently", ran(1, ""), nullptr, 2, "modprobe vhci-hcd failed with exit status 1"},
        {"killed", killed, nullptr, 2, "modprobe vhci-hcd ended by signal 9"},
        {"not started", notStarted, nullptr, 2, "cannot run modprobe: error 13 (Permission denied)"},
        {"no control files after modprobe", ran(0, ""), nullptr, 2,
         "modprobe vhci-hcd succeeded but no vhci_hcd driver appeared"},
        {"no control files after the module files", ran(1, notFound), "CORE", 0,
         "the module files were loaded but no vhci_hcd driver appeared"},
        {"a module file that cannot be loaded", ran(1, notFound), "", 2,
         "the module file usbip-core.ko could not be loaded"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        clearDrivers();
        // All rows share one working directory, so the files of the row before must go, or a row
        // without files would find them.
        unlink("usbip-core.ko");
        unlink("vhci-hcd.ko");
        if (row.coreFile)
        {
            moduleFile("usbip-core.ko", row.coreFile);
            moduleFile("vhci-hcd.ko", "VHCI");
        }
        FakeModules kernel;
        kernel.modprobe = row.modprobe;
        kernel.presentAfterInserts = row.presentAfterInserts;
        // A starting text that no row expects, so a call that fails without filling in the cause
        // is noticed.
        wxString cause = "unchanged";
        EXPECT_FALSE(ensureVhciDriverLoaded(kernel, output, &cause));
        EXPECT_EQ(cause.utf8_string(), row.cause);
    }
}

// modprobe's output comes back to the caller instead of going to the
// program's own standard error, so a failure prints it only once.
TEST_F(ModuleLoader, ModprobeOutputIsCapturedNotShown)
{
    const std::string script = std::string(dir) + "/fake-modprobe";
    // The complaint expected is the last line that is not blank, from either output stream: the
    // second row prints a warning, the real message and then an empty line. That script also
    // prints $1, so the row proves that the module name is passed as the first argument.
    const struct
    {
        const char* name;
        const char* body; // nullptr: no program
        bool found;
        int exitStatus;
        int termSignal;
        const char* complaint;
    } rows[] = {
        {"missing program", nullptr, false, -1, 0, ""},
        {"module not found",
         "echo 'modprobe: WARNING: something first' >&2\n"
         "echo \"modprobe: FATAL: Module $1 not found in directory /lib/modules/x\" >&2\n"
         "echo >&2\nexit 1\n",
         true, 1, 0, "modprobe: FATAL: Module vhci-hcd not found in directory /lib/modules/x"},
        {"output on standard output too", "echo insmod /x/vhci-hcd.ko\nexit 0\n", true, 0, 0, "insmod /x/vhci-hcd.ko"},
        {"silent success", "exit 0\n", true, 0, 0, ""},
        {"killed", "kill -9 $$\n", true, -1, 9, ""},
        // A program modprobe leaves running keeps the pipe open: the wait
        // ends with modprobe all the same.
        {"something left running",
         "sleep 600 & echo $! > \"$(dirname \"$0\")/left.pid\"\necho 'modprobe: FATAL: x' >&2\nexit 1\n", true, 1, 0,
         "modprobe: FATAL: x"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        unlink(script.c_str());
        if (row.body)
        {
            // The stream is closed before the script is run. Linux refuses to execute a file that
            // is still open for writing.
            std::ofstream(script) << "#!/bin/sh\n" << row.body;
            chmod(script.c_str(), 0755);
        }
        LinuxKernelSide::Options options = usbiptest::kernelOptions();
        // The first path never exists, so a row with a script passes only if the search goes on to
        // the second. In the first row both are missing, which gives found = false.
        options.modprobePrograms = {std::string(dir) + "/no-such-modprobe", script};
        LinuxKernelSide kernel(options);

        // This program's standard error, for the call, is a file.
        const std::string errPath = std::string(dir) + "/stderr";
        const int saved = dup(2);
        // The descriptor itself closes on exec, but the copy that dup2 puts at 2 does not carry
        // that flag. A child that simply inherited standard error would therefore write into this
        // file.
        const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errFile, 0);
        dup2(errFile, 2);
        // Run on another thread so that a wait that never ends shows as a failed check after 60
        // seconds. The process left running sleeps for 600, so waiting for it would exceed that
        // limit.
        auto running = std::async(std::launch::async, [&kernel] { return kernel.runModprobe(); });
        const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        std::ifstream leftPid(std::string(dir) + "/left.pid");
        pid_t left = 0;
        // The sleeper is killed only after the wait was measured, so it held the pipe open all
        // that time. Killing it also releases a runModprobe() still stuck on the pipe, so that
        // get() below can return. The test for a positive number matters because kill with 0 would
        // signal the whole process group.
        if (leftPid >> left && left > 0)
            kill(left, SIGKILL);
        unlink((std::string(dir) + "/left.pid").c_str());
        // Must finish before standard error is put back, or late output would miss the file.
        const KernelSide::ModprobeResult result = running.get();
        dup2(saved, 2);
        close(saved);
        close(errFile);
        EXPECT_TRUE(ended) << "still waiting for modprobe";

        EXPECT_EQ(result.found, row.found);
        EXPECT_EQ(result.startError, 0);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(result.termSignal, row.termSignal);
        EXPECT_EQ(result.complaint, row.complaint);
        std::ifstream written(errPath);
        // An empty file proves that nothing modprobe wrote reached this program's own standard
        // error.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "");
    }
}

} // namespace
