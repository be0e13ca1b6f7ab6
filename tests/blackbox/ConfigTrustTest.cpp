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

#include "tests/blackbox/OtherUser.h"
#include "tests/support/BlackBoxClient.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::clientBinary;
using zvtest::kAttackerId;
using zvtest::OtherUser;
using zvtest::readFile;

// The refusal texts in the rows below spell this number out ("owned by user 65534"), so both must
// change together.
constexpr uid_t kOtherUser = 65534;

// Keeps the permission, set-id and sticky bits and drops the file type, so that a result compares
// with a literal such as 0600. It follows symbolic links, and gives 0 when stat fails.
mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts the names of the file's inode: 1 for a plain file, 2 once link() has added a name, and 0
// when stat fails.
nlink_t linksOf(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The stream is a temporary, closed at the end of its statement, so the text is written before the
// mode changes. chmod sets the exact mode whatever the umask; an existing file keeps its inode and
// owner.
void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Each search begins one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The tests use it to show that a log line was written exactly once.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each row makes a new client, spoils one thing, starts the program and compares exit code, log
// and file with what it expects. The first row spoils nothing, to show that the fixture's set-up
// starts when all is in order.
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
        // Runs after the fixture has laid out its files and before the program starts.
        std::function<void()> spoil;
        // The command line; empty: the fixture's own (-c config).
        std::vector<std::string> argv;
        // The error line, "" when the program starts.
        std::string refusal;
        // The file whose text and mode must stay as they were.
        std::string untouched;
    };
    // No -c here, so the program has to find its settings by itself, in the file beside the
    // executable.
    const std::vector<std::string> besideArgv = {besideBinary, "-l", "/tmp/zvbb/client.log"};
    // Also without -c; env sets HOME so that the per-user file is looked up under /root, whatever
    // HOME the test run has.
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
             // The program is copied since the lookup goes by the place of the executable; the
             // quotes keep a path with spaces whole.
             ASSERT_EQ(std::system(("cp '" + clientBinary() + "' " + besideBinary).c_str()), 0);
             // 0660 has the group's write bit (020) and none for others, so the refusal must speak
             // of the group.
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
        // Taken after the spoiling, as that state is what must survive: the group-writable row
        // expects to find 0620 again, not the mode the fixture gave the file.
        const std::string untouchedText = row.untouched.empty() ? "" : readFile(row.untouched);
        const mode_t untouchedMode = row.untouched.empty() ? 0 : modeOf(row.untouched);
        ASSERT_TRUE(client.process().start(row.argv.empty() ? client.commandLine() : row.argv));
        // The row without a refusal ends here, with the program up and answering; it changed
        // nothing that needs a reset.
        if (row.refusal.empty())
        {
            EXPECT_TRUE(client.waitForLog("IPC available at")) << client.log();
            EXPECT_EQ(client.control("VERSION"), 0);
            continue;
        }
        ASSERT_TRUE(client.process().wait(std::chrono::seconds(30)));
        EXPECT_EQ(client.process().exitCode(), 6); // refused for good
        const std::string log = client.log();
        // The closing newline makes extra words after the reason fail the match. With the next
        // count, this allows one error in the log and only this one.
        EXPECT_EQ(countOf(log, "ERROR :" + row.refusal + "\n"), 1u) << log;
        EXPECT_EQ(countOf(log, "ERROR :"), 1u) << log;
        EXPECT_EQ(log.find("Using config"), std::string::npos) << log; // nothing read
        EXPECT_EQ(readFile(row.untouched), untouchedText);
        EXPECT_EQ(modeOf(row.untouched), untouchedMode);
        // Undoes the two rows that open or give away the directory. Without this the next row
        // could be refused for its directory instead of for its own fault.
        chmod("/tmp/zvbb", 0755);
        EXPECT_EQ(chown("/tmp/zvbb", 0, 0), 0);
    }
    std::system("rm -rf /tmp/zvbb/bin /root/.zvui");
}

// Both files belong to root and nobody else may write them, so the start goes through and the
// program narrows them instead of refusing.
TEST(ConfigTrust, OwnFilesOthersMayReadAreMadeOwnerOnly)
{
    BlackBoxClient client;
    const std::string passwords = client.configPath() + ".passwords";
    chmod(client.configPath().c_str(), 0644);
    // 0640 opens the file to the group alone, 0644 above to others as well: either is enough for
    // narrowing, and each log line below must give the file's old mode.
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

// Another user's symbolic link is never followed, wherever it stands: the
// start is refused before anything is read, and the file it leads to, one of
// root's own, keeps its bytes and its mode (a root-owned file that others
// may read would otherwise be narrowed to 0600, read as the configuration,
// and later rewritten). Links that root owns still lead to the file. A hard
// link has no owner to tell who made it: one in a directory others may write
// into is refused. Root makes these here, standing in for another user on a
// kernel with fs.protected_hardlinks off (its default), within the private
// /tmp since a hard link cannot cross file systems.
TEST(ConfigTrust, LinksOfAnotherUserAreRefusedAndTheirTargetsKept)
{
    ASSERT_EQ(geteuid(), 0u) << "the black-box tests run as root";
    const std::string victimDir = "/root/victim";
    const std::string victim = victimDir + "/system.conf";
    const std::string victimPasswords = victimDir + "/passwords";
    const std::string victimText = "[General]\nClientId=victim-settings\n";
    const std::string shared = "/tmp/zvbb/shared";
    const std::string attackerId = std::to_string(kAttackerId);
    // The hard-link rows keep their target here. The rm in the loop does not cover it and both
    // rows insist that mkdir succeeds, so /tmp/zvbb has to be fresh for each client.
    const std::string tmpVictimDir = "/tmp/zvbb/victim";
    const std::string tmpVictim = tmpVictimDir + "/system.conf";
    const std::string tmpVictimPasswords = tmpVictimDir + "/passwords";
    // Makes the target itself, then gives it a second name, hence the "2 hard links" in the
    // refusals. The target decides the text: settings for system.conf, a password list otherwise.
    const auto hardLinks = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(mkdir(tmpVictimDir.c_str(), 0700), 0);
        writeFile(target, target == tmpVictim ? victimText : "zvclient-passwords 1\nSER1.5\tsecret\n", 0644);
        ASSERT_EQ(link(target.c_str(), name.c_str()), 0) << name;
    };
    // Makes the link as the other user, since the refusal turns on who owns the link. symlink()
    // only stores the path as text, so it works although /root/victim is closed to that user.
    const auto attackerLinks = [](const std::string& target, const std::string& link) {
        ASSERT_TRUE(OtherUser::run([&] { return symlink(target.c_str(), link.c_str()) == 0; })) << link;
        struct stat st = {};
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, kAttackerId);
    };
    struct Row
    {
        const char* name;
        std::function<void()> lay;
        std::string config; // the -c option
        std::string refusal;
        std::string target; // root's file the link leads to
    };
    const Row rows[] = {
        {"link in the sticky /tmp", [&] { attackerLinks(victim, "/tmp/c.ini"); }, "/tmp/c.ini",
         "Config file /tmp/c.ini is not safe to use as root: it is a symbolic link owned by user " + attackerId,
         victim},
        {"link in a group-writable sticky directory (which protected_symlinks leaves alone)",
         [&] {
             // The directory is sticky and group-writable but not writable by all, so the kernel's
             // rule does not apply and the program's own check must catch the link. The group lets
             // the other user create it here.
             ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
             ASSERT_EQ(chown(shared.c_str(), 0, kAttackerId), 0);
             ASSERT_EQ(chmod(shared.c_str(), 01775), 0);
             attackerLinks(victim, shared + "/c.ini");
         },
         shared + "/c.ini",
         "Config file " + shared + "/c.ini is not safe to use as root: it is a symbolic link owned by user " +
             attackerId,
         victim},
        {"link in place of a directory on the way", [&] { attackerLinks(victimDir, "/tmp/zvlinked"); },
         "/tmp/zvlinked/system.conf",
         "Config file /tmp/zvlinked/system.conf is not safe to use as root: its directory /tmp/zvlinked is a "
         "symbolic link owned by user " +
             attackerId,
         victim},
        {"link as the password file beside a trusted configuration",
         [&] {
             // Root's own file with mode 0600 passes, so that the start gets as far as the
             // password file.
             writeFile("/tmp/c.ini", "[General]\nClientId=zv-test\n", 0600);
             attackerLinks(victimPasswords, "/tmp/c.ini.passwords");
         },
         "/tmp/c.ini",
         "Device password file /tmp/c.ini.passwords is not safe to use as root: it is a symbolic link owned by "
         "user " +
             attackerId,
         victimPasswords},
        {"hard link in the sticky /tmp", [&] { hardLinks(tmpVictim, "/tmp/c.ini"); }, "/tmp/c.ini",
         "Config file /tmp/c.ini is not safe to use as root: it has 2 hard links and its directory /tmp is writable "
         "by others",
         tmpVictim},
        {"hard link as the password file beside a trusted configuration",
         [&] {
             writeFile("/tmp/c.ini", "[General]\nClientId=zv-test\n", 0600);
             hardLinks(tmpVictimPasswords, "/tmp/c.ini.passwords");
         },
         "/tmp/c.ini",
         "Device password file /tmp/c.ini.passwords is not safe to use as root: it has 2 hard links and its "
         "directory /tmp is writable by others",
         tmpVictimPasswords},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        BlackBoxClient client;
        // Clears what an earlier row left, as mkdir and the new links fail on names that exist. rm
        // removes a symbolic link itself and not what it leads to.
        std::system("rm -rf /root/victim /tmp/c.ini /tmp/c.ini.passwords /tmp/zvlinked");
        ASSERT_EQ(mkdir(victimDir.c_str(), 0700), 0);
        // 0644 is a mode the program narrows on files it accepts, so a link followed by mistake
        // would show as 0600 in the check below.
        writeFile(victim, victimText, 0644);
        writeFile(victimPasswords, "zvclient-passwords 1\nSER1.5\tsecret\n", 0644);
        row.lay();
        // Read after lay(), because the hard-link rows write their target there. The link count is
        // then 1 for symbolic links, which add no name to the target, and 2 for hard links.
        const std::string targetText = readFile(row.target);
        const nlink_t targetLinks = linksOf(row.target);
        ASSERT_TRUE(client.process().start({clientBinary(), "-c", row.config, "-l", client.logPath(), "-e"}));
        ASSERT_TRUE(client.process().wait(std::chrono::seconds(30)));
        EXPECT_EQ(client.process().exitCode(), 6); // refused for good
        const std::string log = client.log();
        EXPECT_EQ(countOf(log, "ERROR :" + row.refusal + "\n"), 1u) << log;
        EXPECT_EQ(countOf(log, "ERROR :"), 1u) << log;
        EXPECT_EQ(log.find("Using config"), std::string::npos) << log;
        EXPECT_EQ(readFile(row.target), targetText);
        EXPECT_EQ(modeOf(row.target), 0644u);
        EXPECT_EQ(linksOf(row.target), targetLinks); // no name replaced
        struct stat st = {};
        // The configured name must be absent or out of reach, still a link, or root's file. In the
        // directory row lstat follows /tmp/zvlinked on the way, so it can see root's system.conf.
        EXPECT_TRUE(lstat(row.config.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid == 0);
    }
    std::system("rm -rf /root/victim /tmp/c.ini /tmp/c.ini.passwords /tmp/zvlinked");
}

// The owner of a link decides, not the fact that it is one: reading, narrowing and saving must all
// act on the target.
TEST(ConfigTrust, LinkOwnedByRootLeadsToTheFileAndWritesGoThere)
{
    BlackBoxClient client;
    std::system("rm -rf /root/victim /tmp/c.ini");
    ASSERT_EQ(mkdir("/root/victim", 0700), 0);
    const std::string target = "/root/victim/system.conf";
    writeFile(target, "[General]\nClientId=through-the-link\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), "/tmp/c.ini"), 0); // root's own link in the sticky /tmp
    ASSERT_TRUE(client.process().start({clientBinary(), "-c", "/tmp/c.ini", "-l", client.logPath()}));
    ASSERT_TRUE(client.waitForLog("IPC available at")) << client.log();
    std::string out;
    EXPECT_EQ(client.control("CONFIG_READ_STRING,/General/ClientId", &out), 0);
    EXPECT_NE(out.find("through-the-link"), std::string::npos) << out;
    EXPECT_EQ(client.control("CONFIG_WRITE_STRING,/General/Language,DE-DE", &out), 0) << out;
    // The target is read by its own path, so a save that put a new file in place of the link would
    // fail here.
    EXPECT_NE(readFile(target).find("Language=DE-DE"), std::string::npos) << readFile(target);
    EXPECT_NE(readFile(target).find("ClientId=through-the-link"), std::string::npos);
    EXPECT_EQ(modeOf(target), 0600u); // root's own file, made private at start
    struct stat st = {};
    ASSERT_EQ(lstat("/tmp/c.ini", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)); // the link stays and still leads to the file
    EXPECT_TRUE(client.terminate());
    std::system("rm -rf /root/victim /tmp/c.ini");
}

// In a directory nobody else may write into, a file with another name was
// linked by root: it is used, but its mode is the other name's too and stays
// as it is. A save replaces this name only.
TEST(ConfigTrust, HardLinkedFilesInARootOnlyDirectoryAreUsedButNotNarrowed)
{
    BlackBoxClient client;
    const std::string passwords = client.configPath() + ".passwords";
    const std::string otherConfig = "/tmp/zvbb/other.ini";
    const std::string otherPasswords = "/tmp/zvbb/other.passwords";
    writeFile(otherConfig, "[General]\nClientId=two-names\n", 0644);
    writeFile(otherPasswords, "zvclient-passwords 1\n", 0640);
    const std::string configText = readFile(otherConfig);
    // link() does not replace an existing name, so the fixture's file has to go first.
    ASSERT_EQ(unlink(client.configPath().c_str()), 0);
    ASSERT_EQ(link(otherConfig.c_str(), client.configPath().c_str()), 0);
    ASSERT_EQ(link(otherPasswords.c_str(), passwords.c_str()), 0);
    ASSERT_TRUE(client.start()) << client.process().err() << client.log();
    std::string out;
    EXPECT_EQ(client.control("CONFIG_READ_STRING,/General/ClientId", &out), 0);
    EXPECT_NE(out.find("two-names"), std::string::npos) << out;
    // Read through the other names: they share an inode with the client's files, so a chmod on
    // either name would show here.
    EXPECT_EQ(modeOf(otherConfig), 0644u);
    EXPECT_EQ(modeOf(otherPasswords), 0640u);
    const std::string log = client.log();
    EXPECT_EQ(countOf(log, "WARN  :Config file " + client.configPath() +
                               " is open to other users (mode 0644) but has 2 hard links: left as it is, since its "
                               "other names would change too\n"),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "WARN  :Device password file " + passwords +
                               " is open to other users (mode 0640) but has 2 hard links: left as it is, since its "
                               "other names would change too\n"),
              1u)
        << log;
    EXPECT_EQ(log.find("made it owner-only"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "ERROR :"), 0u) << log;

    EXPECT_EQ(client.control("CONFIG_WRITE_STRING,/General/Language,DE-DE", &out), 0) << out;
    EXPECT_NE(client.configText().find("Language=DE-DE"), std::string::npos) << client.configText();
    // The save put a new file under this name: it is private and has one name, while other.ini
    // keeps the old inode with its bytes and mode.
    EXPECT_EQ(modeOf(client.configPath()), 0600u);
    EXPECT_EQ(linksOf(client.configPath()), 1u);
    EXPECT_EQ(readFile(otherConfig), configText);
    EXPECT_EQ(modeOf(otherConfig), 0644u);
    EXPECT_TRUE(client.terminate());
}

} // namespace
