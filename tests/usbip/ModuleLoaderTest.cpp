// Making sure vhci_hcd is present: the presence test on the drivers tree
// (in this program's own sysfs tree), modprobe, then module files, with the
// kernel's module calls faked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/usbip/TestEnvironment.h"
#include "usbip/ModuleLoader.h"

namespace {

const std::string kDrivers = usbiptest::sysPath("/sys/bus/platform/drivers");

void clearDrivers()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kDrivers, error))
        std::filesystem::remove_all(entry.path(), error);
}

void makeVhciPresent()
{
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
    static Options withOwner(uid_t owner)
    {
        Options options = usbiptest::kernelOptions();
        options.moduleFileOwner = owner;
        return options;
    }

    void runModprobe() override
    {
        calls.push_back("modprobe");
        if (modprobeLoads)
            makeVhciPresent();
    }
    int insertModule(int fd, const void* image, size_t size) override
    {
        struct stat st;
        fstat(fd, &st);
        calls.push_back("insert " + std::to_string(size) + (st.st_size == static_cast<off_t>(size) ? "" : " ?") +
                        " " + std::string(static_cast<const char*>(image), 4));
        if (insertError)
        {
            errno = insertError;
            return -1;
        }
        if (++inserted == presentAfterInserts)
            makeVhciPresent();
        return 0;
    }
    std::vector<std::string> calls;
    bool modprobeLoads = false;
    int insertError = 0;
    int inserted = 0;
    int presentAfterInserts = 2;
};

struct ModuleLoader : ::testing::Test
{
    void SetUp() override
    {
        clearDrivers();
        ASSERT_TRUE(mkdtemp(dir));
        ASSERT_TRUE(getcwd(previous, sizeof(previous)));
        ASSERT_EQ(chdir(dir), 0);
        output = [this](const wxString& text) { printed.push_back(text.utf8_string()); };
    }
    void TearDown() override
    {
        clearDrivers();
        const int ignored = chdir(previous);
        (void)ignored;
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }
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
    makeVhciPresent();
    EXPECT_TRUE(ensureVhciDriverLoaded(modules, output));
    EXPECT_TRUE(modules.calls.empty());

    clearDrivers();
    modules.modprobeLoads = true;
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
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe", "insert 11 CORE", "insert 12 VHCI"}));
    EXPECT_TRUE(printed.empty());

    // Both inserted, the driver still missing.
    clearDrivers();
    modules.calls.clear();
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
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe", "modprobe"}));
    EXPECT_TRUE(printed.empty());
}

TEST_F(ModuleLoader, ZeroByteModuleIsReportedAndTheSecondNotTried)
{
    moduleFile("usbip-core.ko", "");
    moduleFile("vhci-hcd.ko", "VHCI");
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "Error, zero byte usbip-core.ko, its probably corrupt");
    EXPECT_EQ(printed[1].rfind("Cannot read 'usbip-core.ko': ", 0), 0u) << printed[1];
    EXPECT_EQ(modules.calls, std::vector<std::string>({"modprobe"}));
}

TEST_F(ModuleLoader, InsertFailureIsExplained)
{
    moduleFile("usbip-core.ko", "CORE");
    moduleFile("vhci-hcd.ko", "VHCI");
    modules.insertError = ENOEXEC;
    usbiptest::LogCapture log;
    EXPECT_FALSE(ensureVhciDriverLoaded(modules, output));
    const std::string line = "init_module error inserting 'usbip-core.ko': -1 Invalid module format. Your kernel "
                             "probably was not compiled with dynamic module loading functionality";
    EXPECT_EQ(printed, std::vector<std::string>({line}));
    EXPECT_TRUE(log.contains(line));
    EXPECT_EQ(modules.calls.size(), 2u); // modprobe, then the first insert only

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
        FakeModules kernel(row.anotherUser ? geteuid() + 1 : geteuid());
        chmod(dir, 0700);
        moduleFile("usbip-core.ko", "CORE");
        moduleFile("vhci-hcd.ko", "VHCI");
        row.spoil();
        EXPECT_FALSE(ensureVhciDriverLoaded(kernel, output)) << row.name;
        EXPECT_EQ(kernel.calls, std::vector<std::string>({"modprobe"})) << row.name;
        ASSERT_FALSE(printed.empty()) << row.name;
        EXPECT_EQ(printed[0], "Module file usbip-core.ko skipped: the file and its directory must be owned by root "
                              "and not writable by group or others")
            << row.name;
    }
    chmod(dir, 0700);
}

} // namespace
