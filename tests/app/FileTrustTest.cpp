// Which settings files the program may act on as root: files and
// directories on the way that nobody but root (or the program's own user)
// can change. Rows that give a file to another user need root.
#include <gtest/gtest.h>

#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/ConfigStore.h"
#include "app/FileTrust.h"
#include "app/LocalApplication.h"
#include "app/PasswordStore.h"
#include "app/SettingsFile.h"
#include "tests/support/LogCapture.h"

namespace {

// Needs no account on the machine, as chown takes the bare number. The expected messages below
// spell out 65534, so they have to change along with it.
constexpr uid_t kOtherUser = 65534;

// A file that cannot be opened reads as an empty text, without an error.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileTrustTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal. The new
        // directory has mode 0700 and belongs to the running user, so the path above a row adds no
        // problem of its own.
        char pattern[] = "/tmp/zvtrust-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + base_ + "'").c_str()); }

    // A fresh directory below the base for one row.
    std::string freshDir(const std::string& name)
    {
        const std::string dir = base_ + "/" + name;
        // The umask may take bits away from this mode. Rows that depend on an exact directory mode
        // set it again with chmod.
        mkdir(dir.c_str(), 0755);
        return dir;
    }
    static void file(const std::string& path, mode_t mode = 0600)
    {
        std::ofstream(path) << "[General]\nClientId=x\n";
        // Sets the exact mode whatever the umask is, which the rows with group or other write bits
        // depend on.
        chmod(path.c_str(), mode);
    }
    std::string base_;
};

TEST_F(FileTrustTest, ProblemOfEachKindOfFile)
{
    const bool root = geteuid() == 0;
    // Built for the user running the test, so the rows that change no owner give the same answers
    // with and without root.
    const FileTrust trust(geteuid());
    struct Row
    {
        const char* name;
        // Lays out the row in `dir` and returns the path to judge.
        std::function<std::string(const std::string& dir)> make;
        // The expected problem; "{dir}" stands for the row's directory.
        std::string problem;
        // Rows that leave this out run for any user; those that hand something to another user set
        // it to true.
        bool needsRoot = false;
    };
    // A missing path is no problem in itself, even when its directory is missing too. The reports
    // say "it" for the path that was asked about and name anything else met on the way.
    const Row rows[] = {
        {"missing file", [](const std::string& d) { return d + "/zv.ini"; }, ""},
        {"missing file in a missing directory", [](const std::string& d) { return d + "/sub/zv.ini"; }, ""},
        {"own private file",
         [](const std::string& d) {
             file(d + "/zv.ini");
             return d + "/zv.ini";
         },
         ""},
        {"own file others may read (made private, not refused)",
         [](const std::string& d) {
             // Being readable by others reveals the contents but lets nobody change them, so it is
             // left to makePrivate, tested further down.
             file(d + "/zv.ini", 0644);
             return d + "/zv.ini";
         },
         ""},
        {"group-writable file",
         [](const std::string& d) {
             file(d + "/zv.ini", 0620);
             return d + "/zv.ini";
         },
         "it is writable by its group"},
        {"file others may write",
         [](const std::string& d) {
             file(d + "/zv.ini", 0602);
             return d + "/zv.ini";
         },
         "it is writable by others"},
        {"file of another user",
         [](const std::string& d) {
             file(d + "/zv.ini");
             // The mode stays 0600, so ownership alone decides: an owner can change the contents
             // and the mode at will.
             EXPECT_EQ(chown((d + "/zv.ini").c_str(), kOtherUser, kOtherUser), 0);
             return d + "/zv.ini";
         },
         "it is owned by user 65534", true},
        {"directory of another user",
         [](const std::string& d) {
             file(d + "/zv.ini");
             // The file itself is still ours. The owner of its directory could nevertheless rename
             // it away and put another in its place.
             EXPECT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0);
             return d + "/zv.ini";
         },
         "its directory {dir} is owned by user 65534", true},
        {"missing file in a directory others may write",
         [](const std::string& d) {
             // No file is created: in a directory open to everyone, anybody could supply one
             // later, so the directory is judged even when the file is missing.
             chmod(d.c_str(), 0777);
             return d + "/zv.ini";
         },
         "its directory {dir} is writable by others (and has no sticky bit)"},
        {"group-writable directory",
         [](const std::string& d) {
             file(d + "/zv.ini");
             chmod(d.c_str(), 0775);
             return d + "/zv.ini";
         },
         "its directory {dir} is writable by its group (and has no sticky bit)"},
        {"sticky directory like /tmp, own file",
         [](const std::string& d) {
             // With the sticky bit, a file can be renamed or removed only by its owner, the
             // directory's owner or root. Others can add names here but cannot replace this file.
             chmod(d.c_str(), 01777);
             file(d + "/zv.ini");
             return d + "/zv.ini";
         },
         ""},
        {"sticky directory like /tmp, file of another user",
         [](const std::string& d) {
             chmod(d.c_str(), 01777);
             file(d + "/zv.ini");
             // The sticky bit protects this file for its owner, who is the wrong user, so the
             // answer differs from the row above.
             EXPECT_EQ(chown((d + "/zv.ini").c_str(), kOtherUser, kOtherUser), 0);
             return d + "/zv.ini";
         },
         "it is owned by user 65534", true},
        {"link to a trusted file",
         [](const std::string& d) {
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             // A relative target counts from the directory that holds the link, and this one also
             // passes through "..", so both have to be resolved correctly.
             EXPECT_EQ(symlink("real/../real/zv.ini", (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         ""},
        {"link to a file in a directory others may write",
         [](const std::string& d) {
             mkdir((d + "/open").c_str(), 0777);
             chmod((d + "/open").c_str(), 0777);
             file(d + "/open/zv.ini");
             // The link stands in a good directory, but following it leads into an open one. The
             // report names the directory of the target, not that of the link.
             EXPECT_EQ(symlink((d + "/open/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         "its directory {dir}/open is writable by others (and has no sticky bit)"},
        {"link in a directory others may write, to a trusted file",
         [](const std::string& d) {
             file(d + "/zv.ini");
             mkdir((d + "/open").c_str(), 0777);
             chmod((d + "/open").c_str(), 0777);
             // The reverse case: the target is fine, but anyone could swap the link itself. Both
             // ends of a link therefore count.
             EXPECT_EQ(symlink("../zv.ini", (d + "/open/link.ini").c_str()), 0);
             return d + "/open/link.ini";
         },
         "its directory {dir}/open is writable by others (and has no sticky bit)"},
        {"link of another user to a trusted file",
         [](const std::string& d) {
             file(d + "/zv.ini");
             EXPECT_EQ(symlink("zv.ini", (d + "/link.ini").c_str()), 0);
             // lchown changes the owner of the link. A plain chown would follow it and give away
             // the target instead.
             EXPECT_EQ(lchown((d + "/link.ini").c_str(), kOtherUser, kOtherUser), 0);
             return d + "/link.ini";
         },
         "it is a symbolic link owned by user 65534", true},
        {"link of another user in a sticky directory like /tmp",
         [](const std::string& d) {
             chmod(d.c_str(), 01777);
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             EXPECT_EQ(symlink((d + "/real/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             // The target and its directory are ours, but another user has chosen where this name
             // leads, and could choose again.
             EXPECT_EQ(lchown((d + "/zv.ini").c_str(), kOtherUser, kOtherUser), 0);
             return d + "/zv.ini";
         },
         "it is a symbolic link owned by user 65534", true},
        {"own link in a sticky directory like /tmp",
         [](const std::string& d) {
             chmod(d.c_str(), 01777);
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             EXPECT_EQ(symlink((d + "/real/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         ""},
        {"hard-linked file in a sticky directory like /tmp",
         [](const std::string& d) {
             chmod(d.c_str(), 01777);
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini", 0644);
             // A hard link shares the owner and mode of the original file, so these cannot tell
             // who created the name. In a directory others may write to, the link count of 2 is
             // the only sign of it.
             EXPECT_EQ(link((d + "/real/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         "it has 2 hard links and its directory {dir} is writable by others"},
        {"hard-linked private file in a group-writable sticky directory",
         [](const std::string& d) {
             // Others have no access at all with 01770, so the report has to blame the group. The
             // file is private here, which shows that its mode does not matter.
             chmod(d.c_str(), 01770);
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             EXPECT_EQ(link((d + "/real/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         "it has 2 hard links and its directory {dir} is writable by its group"},
        {"hard-linked file in a directory only its owner may write",
         [](const std::string& d) {
             // The count is 2 here as well, but nobody except the owner can add names in this
             // directory, so it is accepted.
             chmod(d.c_str(), 0755);
             file(d + "/other.ini", 0644);
             EXPECT_EQ(link((d + "/other.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         ""},
        {"own link in a sticky directory to a hard-linked file in a private directory",
         [](const std::string& d) {
             chmod(d.c_str(), 01777);
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             // The count is weighed against the directory where the file itself was found, which
             // is private. The sticky directory holds only the symbolic link, and that is our own.
             EXPECT_EQ(link((d + "/real/zv.ini").c_str(), (d + "/real/other.ini").c_str()), 0);
             EXPECT_EQ(symlink((d + "/real/zv.ini").c_str(), (d + "/zv.ini").c_str()), 0);
             return d + "/zv.ini";
         },
         ""},
        {"own link to a hard-linked file in a sticky directory",
         [](const std::string& d) {
             mkdir((d + "/open").c_str(), 01777);
             chmod((d + "/open").c_str(), 01777);
             file(d + "/zv.ini");
             // Now the order is turned round: the symbolic link is in the private directory and
             // the hard link in the open one. The name the path resolves to is open/zv.ini, so it
             // is refused even though the file's other name lies in a private place.
             EXPECT_EQ(link((d + "/zv.ini").c_str(), (d + "/open/zv.ini").c_str()), 0);
             EXPECT_EQ(symlink("open/zv.ini", (d + "/link.ini").c_str()), 0);
             return d + "/link.ini";
         },
         "it has 2 hard links and its directory {dir}/open is writable by others"},
        {"link of another user in place of a directory",
         [](const std::string& d) {
             mkdir((d + "/real").c_str(), 0700);
             file(d + "/real/zv.ini");
             // The link stands in the middle of the path rather than at its end, so it is reported
             // as the file's directory.
             EXPECT_EQ(symlink("real", (d + "/sub").c_str()), 0);
             EXPECT_EQ(lchown((d + "/sub").c_str(), kOtherUser, kOtherUser), 0);
             return d + "/sub/zv.ini";
         },
         "its directory {dir}/sub is a symbolic link owned by user 65534", true},
        {"own link to a link of another user",
         [](const std::string& d) {
             file(d + "/zv.ini");
             EXPECT_EQ(symlink("zv.ini", (d + "/theirs.ini").c_str()), 0);
             EXPECT_EQ(lchown((d + "/theirs.ini").c_str(), kOtherUser, kOtherUser), 0);
             // The path asked about is our own link, which leads to the other user's link and only
             // then to the file. The offending link is the second one, so the report gives its
             // full path.
             EXPECT_EQ(symlink("theirs.ini", (d + "/mine.ini").c_str()), 0);
             return d + "/mine.ini";
         },
         "the symbolic link {dir}/theirs.ini is owned by user 65534", true},
        {"link loop",
         [](const std::string& d) {
             // a leads to b and b back to a, so the walk would never end without a limit on the
             // links it follows.
             EXPECT_EQ(symlink("b", (d + "/a").c_str()), 0);
             EXPECT_EQ(symlink("a", (d + "/b").c_str()), 0);
             return d + "/a";
         },
         "it lies behind too many symbolic links"},
        {"a directory in the file's place",
         [](const std::string& d) {
             mkdir((d + "/zv.ini").c_str(), 0700);
             return d + "/zv.ini";
         },
         "{dir}/zv.ini is not a regular file"},
        {"a named pipe in the file's place (judged without waiting for a writer)",
         [](const std::string& d) {
             EXPECT_EQ(mkfifo((d + "/zv.ini").c_str(), 0600), 0);
             return d + "/zv.ini";
         },
         "{dir}/zv.ini is not a regular file"},
        {"a file in a directory's place",
         [](const std::string& d) {
             // Here a regular file stands where the path needs a directory, so the walk ends
             // before zv.ini is looked for.
             file(d + "/sub");
             return d + "/sub/zv.ini";
         },
         "{dir}/sub is not a directory"},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Only root can give files away. Without root these rows are passed over silently and the
        // others still run.
        if (row.needsRoot && !root)
            continue;
        // A directory per row keeps the modes and owners set by one row from affecting the next.
        const std::string dir = freshDir("row" + std::to_string(++n));
        const std::string path = row.make(dir);
        std::string expected = row.problem;
        // Replaces each "{dir}", which is five characters long. The loop ends because the
        // directory's path never contains that text itself.
        for (size_t at; (at = expected.find("{dir}")) != std::string::npos;)
            expected.replace(at, 5, dir);
        EXPECT_EQ(trust.problem(wxString::FromUTF8(path.c_str())).utf8_string(), expected);
    }
}

TEST_F(FileTrustTest, MakePrivateNarrowsOnlyOwnFilesOthersMayRead)
{
    const FileTrust trust(geteuid());
    const std::string dir = freshDir("private");
    const std::string open = dir + "/open.ini", closed = dir + "/closed.ini", other = dir + "/other.ini";
    const std::string linked = dir + "/linked.ini", secondName = dir + "/second-name";
    file(open, 0644);
    file(closed, 0600);
    file(other, 0644);
    file(secondName, 0644);
    // Gives one file two names, so a mode set through either of them shows under both.
    ASSERT_EQ(link(secondName.c_str(), linked.c_str()), 0);
    const bool root = geteuid() == 0;
    if (root)
    {
        // Without root this file stays ours and would be narrowed like the first, so it is then
        // left out of the checks.
        EXPECT_EQ(chown(other.c_str(), kOtherUser, kOtherUser), 0);
    }

    zvtest::LogCapture log;
    // The call gives back the old mode when it changed the file and -1 when it left it alone,
    // whatever the reason.
    const auto makePrivate = [&trust](const std::string& path) {
        return trust.open(wxString::FromUTF8(path.c_str())).makePrivate("Config file");
    };
    EXPECT_EQ(makePrivate(open), 0644);
    // Already 0600, so there is nothing to narrow; the missing file on the next line ends the same
    // way.
    EXPECT_EQ(makePrivate(closed), -1);
    EXPECT_EQ(makePrivate(dir + "/missing.ini"), -1);
    EXPECT_EQ(makePrivate(linked), -1);
    if (root)
    {
        EXPECT_EQ(makePrivate(other), -1);
    }

    struct stat st;
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    // The mask 07777 drops the file type bits and keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root)
    {
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // A mode is the file's, not the name's: the other name would change too.
    ASSERT_EQ(stat(secondName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // One message is for the file made private and one for the file with two names. The private,
    // the missing and the other user's file add none.
    EXPECT_EQ(log.count("open to other users"), 2u);
    EXPECT_TRUE(
        log.contains("Config file " + open + " was open to other users (mode 0644): made it owner-only (mode 0600)"));
    EXPECT_EQ(log.countExact("Config file " + linked +
                             " is open to other users (mode 0644) but has 2 hard links: left as it is, since its "
                             "other names would change too"),
              1u);
}

// Run as root, start-up judges the system-wide file that the per-user
// configuration reads too, and the device password file beside it.
TEST_F(FileTrustTest, StartUpRefusesTheSystemWideFileOrPasswordFileOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the check applies to root only";
    // Each row spoils one file and leaves the other missing. The last field is how the log message
    // refers to that file.
    const struct
    {
        const char* name;
        const char* dir;
        const char* file; // below the row's directory
        const char* what;
    } rows[] = {
        {"system-wide file", "global", "etc/zvui.conf", "System-wide config file"},
        {"password file", "passwords", "home/.zvui.passwords", "Device password file"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string dir = freshDir(row.dir);
        // Both rows get the same directories, with modes that pass the check, so the owner of the
        // spoilt file is the only problem left to find. They must exist before the file is
        // written.
        mkdir((dir + "/etc").c_str(), 0755);
        mkdir((dir + "/home").c_str(), 0700);
        mkdir((dir + "/bin").c_str(), 0755);
        const std::string spoilt = dir + "/" + row.file;
        file(spoilt);
        EXPECT_EQ(chown(spoilt.c_str(), kOtherUser, kOtherUser), 0);
        // The password file has no location of its own here: its name is the per-user path
        // /home/.zvui with .passwords added, as the second row shows.
        LocalApplication app(wxTheApp, ConfigStore::Locations{wxString::FromUTF8((dir + "/bin").c_str()),
                                                              wxString::FromUTF8((dir + "/home/.zvui").c_str()),
                                                              wxString::FromUTF8((dir + "/etc/zvui.conf").c_str())});
        zvtest::LogCapture log;
        EXPECT_FALSE(app.initializeAndLoadConfig());
        // The refusal ends start-up as a whole; the program does not go on with the remaining
        // settings.
        EXPECT_FALSE(app.config.isLoaded());
        EXPECT_TRUE(log.contains(std::string(row.what) + " " + spoilt +
                                 " is not safe to use as root: it is owned by user 65534"));
        // One error and no more: the refusal is not followed by a second message about the failed
        // start.
        EXPECT_EQ(log.countAt(wxLOG_Error), 1u);
    }
}

// The password store judges its file on every load and save, not only at
// start-up: run as root, it neither reads nor replaces a file that another
// user owns or put there as a link, symbolic or hard.
TEST_F(FileTrustTest, PasswordStoreAsRootLeavesFilesOfOthersAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the check applies to root only";
    const std::string dir = freshDir("passwords");
    // Root's own file, which both link rows lead to. It must keep its contents even though it is
    // reached under another name.
    const std::string target = dir + "/root.passwords";
    const std::string text = "zvclient-passwords 1\nSER1.5\tsecret\n";
    const struct
    {
        const char* name;
        std::function<std::string()> lay; // returns the store's path
        std::string problem;
        // The file whose contents are compared afterwards: the row's own file in the first case,
        // the target of the link in the other two.
        std::string untouched;
    } rows[] = {
        {"file of another user",
         [&] {
             std::ofstream(dir + "/theirs.passwords") << text;
             EXPECT_EQ(chown((dir + "/theirs.passwords").c_str(), kOtherUser, kOtherUser), 0);
             return dir + "/theirs.passwords";
         },
         "it is owned by user 65534", dir + "/theirs.passwords"},
        {"link of another user to root's file",
         [&] {
             EXPECT_EQ(symlink(target.c_str(), (dir + "/link.passwords").c_str()), 0);
             // Only the link changes hands; the file behind it still belongs to root, so looking
             // at the target alone would find no fault.
             EXPECT_EQ(lchown((dir + "/link.passwords").c_str(), kOtherUser, kOtherUser), 0);
             return dir + "/link.passwords";
         },
         "it is a symbolic link owned by user 65534", target},
        {"hard link to root's file in a sticky directory (made as root, standing in for another user)",
         [&] {
             mkdir((dir + "/sticky").c_str(), 01777);
             chmod((dir + "/sticky").c_str(), 01777);
             EXPECT_EQ(link(target.c_str(), (dir + "/sticky/linked.passwords").c_str()), 0);
             return dir + "/sticky/linked.passwords";
         },
         "it has 2 hard links and its directory " + dir + "/sticky is writable by others", target},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Written afresh before lay is called, because a hard link can only be made to a file that
        // exists.
        std::ofstream(target) << text;
        chmod(target.c_str(), 0644);
        const wxString path = wxString::FromUTF8(row.lay().c_str());
        const std::string before = readText(row.untouched);
        struct stat named;
        // lstat looks at the name itself and not at what a link leads to. This is needed to notice
        // later whether the link was replaced.
        ASSERT_EQ(lstat(path.fn_str(), &named), 0);
        PasswordStore store(path);
        zvtest::LogCapture log;
        PasswordList list;
        // Refusal has a result of its own and leaves the list empty, so the caller gets no part of
        // the file's contents.
        EXPECT_EQ(store.load(list), PasswordStore::LoadResult::Unreadable);
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(store.save({{"SER1.5", "other"}}));
        // Once for the load and once for the save: each judges the file anew instead of
        // remembering the first answer.
        EXPECT_EQ(
            log.count("Device password file " + path.utf8_string() + " is not safe to use as root: " + row.problem),
            2u);
        EXPECT_EQ(readText(row.untouched), before);
        struct stat st;
        ASSERT_EQ(lstat(path.fn_str(), &st), 0);
        // A save that writes a new file and renames it into place would leave a different inode
        // under this name, even where the old contents survive elsewhere.
        EXPECT_EQ(st.st_ino, named.st_ino); // nothing was renamed over it
        EXPECT_EQ(st.st_uid, named.st_uid);
    }
}

} // namespace
