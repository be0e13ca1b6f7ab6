// Settings files another user could change are refused at start-up when the
// program runs as root (hook commands in them would run as root); files of
// its own that others may read are made owner-only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/BlackBoxClient.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::clientBinary;
using zvtest::readFile;

constexpr uid_t kOtherUser = 65534;

mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(ConfigTrust, StartAsRootRefusesFilesOthersCanChange)
{
    ASSERT_EQ(geteuid(), 0u) << "the black-box tests run as root";
    const std::string config = "/tmp/zvbb/zvclient.ini";
    const std::string passwords = config + ".passwords";
    // The program copied beside a "zvui.ini" of its own.
    const std::string binDir = "/tmp/zvbb/bin";
    const std::string beside = binDir + "/zvui.ini";
    const std::string besideBinary = binDir + "/zvclient";
    // The per-user file of root (the sandbox has a private /root).
    const std::string userFile = "/root/.zvui";

    struct Row
    {
        const char* name;
        std::function<void()> spoil;
        // The command line; empty: the fixture's own (-c config).
        std::vector<std::string> argv;
        // The error line, "" when the program starts.
        std::string refusal;
        // The file whose text and mode must stay as they were.
        std::string untouched;
    };
    const std::vector<std::string> besideArgv = {besideBinary, "-l", "/tmp/zvbb/client.log"};
    const std::vector<std::string> userArgv = {"/usr/bin/env", "HOME=/root", clientBinary(), "-l",
                                               "/tmp/zvbb/client.log"};
    const Row rows[] = {
        {"private file of root", [] {}, {}, "", ""},
        {"file of another user",
         [&] { ASSERT_EQ(chown(config.c_str(), kOtherUser, kOtherUser), 0); },
         {},
         "Config file " + config + " is not safe to use as root: it is owned by user 65534",
         config},
        {"group-writable file",
         [&] { chmod(config.c_str(), 0620); },
         {},
         "Config file " + config + " is not safe to use as root: it is writable by its group",
         config},
        {"file others may write",
         [&] { chmod(config.c_str(), 0646); },
         {},
         "Config file " + config + " is not safe to use as root: it is writable by others",
         config},
        {"directory others may write",
         [&] { chmod("/tmp/zvbb", 0777); },
         {},
         "Config file " + config +
             " is not safe to use as root: its directory /tmp/zvbb is writable by others (and has no sticky bit)",
         config},
        {"directory of another user",
         [&] { ASSERT_EQ(chown("/tmp/zvbb", kOtherUser, kOtherUser), 0); },
         {},
         "Config file " + config + " is not safe to use as root: its directory /tmp/zvbb is owned by user 65534",
         config},
        {"password file of another user",
         [&] {
             writeFile(passwords, "zvclient-passwords 1\n", 0600);
             ASSERT_EQ(chown(passwords.c_str(), kOtherUser, kOtherUser), 0);
         },
         {},
         "Device password file " + passwords + " is not safe to use as root: it is owned by user 65534",
         passwords},
        {"zvui.ini beside the executable, group-writable",
         [&] {
             mkdir(binDir.c_str(), 0755);
             ASSERT_EQ(std::system(("cp '" + clientBinary() + "' " + besideBinary).c_str()), 0);
             writeFile(beside, "[Settings]\nManualHubs=127.0.0.1:1\n", 0660);
         },
         besideArgv, "Config file " + beside + " is not safe to use as root: it is writable by its group", beside},
        {"per-user file of another user",
         [&] {
             writeFile(userFile, "[Settings]\nManualHubs=127.0.0.1:1\n", 0600);
             ASSERT_EQ(chown(userFile.c_str(), kOtherUser, kOtherUser), 0);
         },
         userArgv, "Config file " + userFile + " is not safe to use as root: it is owned by user 65534", userFile},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        BlackBoxClient::Options options;
        options.settings["/General/ClientId"] = "zv-test";
        BlackBoxClient client(options);
        row.spoil();
        const std::string untouchedText = row.untouched.empty() ? "" : readFile(row.untouched);
        const mode_t untouchedMode = row.untouched.empty() ? 0 : modeOf(row.untouched);
        ASSERT_TRUE(client.process().start(row.argv.empty() ? client.commandLine() : row.argv));
        if (row.refusal.empty())
        {
            EXPECT_TRUE(client.waitForLog("IPC available at")) << client.log();
            EXPECT_EQ(client.control("VERSION"), 0);
            continue;
        }
        ASSERT_TRUE(client.process().wait(std::chrono::seconds(30)));
        EXPECT_EQ(client.process().exitCode(), 1);
        const std::string log = client.log();
        EXPECT_EQ(countOf(log, "ERROR :" + row.refusal + "\n"), 1u) << log;
        EXPECT_EQ(countOf(log, "ERROR :"), 1u) << log;
        EXPECT_EQ(log.find("Using config"), std::string::npos) << log; // nothing read
        EXPECT_EQ(readFile(row.untouched), untouchedText);
        EXPECT_EQ(modeOf(row.untouched), untouchedMode);
        chmod("/tmp/zvbb", 0755);
        EXPECT_EQ(chown("/tmp/zvbb", 0, 0), 0);
    }
    std::system("rm -rf /tmp/zvbb/bin /root/.zvui");
}

TEST(ConfigTrust, OwnFilesOthersMayReadAreMadeOwnerOnly)
{
    BlackBoxClient client;
    const std::string passwords = client.configPath() + ".passwords";
    chmod(client.configPath().c_str(), 0644);
    writeFile(passwords, "zvclient-passwords 1\n", 0640);
    ASSERT_TRUE(client.start()) << client.process().err() << client.log();
    EXPECT_EQ(modeOf(client.configPath()), 0600u);
    EXPECT_EQ(modeOf(passwords), 0600u);
    const std::string log = client.log();
    EXPECT_EQ(countOf(log, "INFO  :Config file " + client.configPath() +
                               " was open to other users (mode 0644): made it owner-only (mode 0600)\n"),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "INFO  :Device password file " + passwords +
                               " was open to other users (mode 0640): made it owner-only (mode 0600)\n"),
              1u)
        << log;
}

} // namespace
