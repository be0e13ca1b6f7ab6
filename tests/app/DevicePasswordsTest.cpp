/*
 * Checks how device passwords are announced, looked up and forgotten, and how the saved list is
 * kept in a file. An announced password waits in the pending list of ConnectionRecords; a saved
 * one stands under the server part, a dot and the device address, a name that a lookup builds from
 * the connection's record. The saved list is read when it is first needed, from the store or else
 * from the earlier comma form in the configuration. The PasswordStore tests check the file by
 * itself.
 */
#include <gtest/gtest.h>
#include <wx/dir.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "app/DevicePasswords.h"
#include "app/PasswordStore.h"
#include "payloads/GetPasswordPayload.h"
#include "tests/app/RecordsFixture.h"
#include "tests/app/TempDir.h"

using namespace recordstest;

namespace {

std::string readFile(const wxString& path)
{
    std::ifstream in(path.ToStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DevicePasswordsTest : public ::testing::Test
{
protected:
    // Members are built in the order of their declaration, so records exists when makePasswords()
    // uses it, although this list does not name it.
    DevicePasswordsTest() : remover(app), passwords(makePasswords())
    {
        // Connection 1 gives names such as SER1.5. Connection 2 has an empty serial, which leaves
        // its server part empty.
        records.handleConnectionStateChanged(makeConnection(1, 3, "SER1", "Lab"));
        records.handleConnectionStateChanged(makeConnection(2, 3, "", "Nameless"));
        // The devices the servers reported; a saved password is only ever
        // that of a reported device.
        auto locked = records.lock();
        for (uint32_t address : {5u, 6u})
        {
            locked.find(1)->devices.push_back(makeDevice(1, address));
            locked.find(2)->devices.push_back(makeDevice(2, address));
        }
    }

    // Each call gives a new object over the same configuration, records and file, which is how a
    // test plays a restart.
    DevicePasswords makePasswords()
    {
        return DevicePasswords(app, records, remover, [this] { return storePath(); });
    }
    wxString storePath() const { return dir.path() + "/zvui.passwords"; }

    wxString lookup(uint32_t address, uint16_t connectionId)
    {
        auto locked = records.lock();
        return passwords.lookupPresavedPassword(locked, address, connectionId);
    }

    TempDir dir;
    TestApplication app;
    TestRemover remover;
    ConnectionRecords records;
    DevicePasswords passwords;
};

TEST_F(DevicePasswordsTest, AnnouncedPasswordWaitsPendingOnePerDevice)
{
    passwords.handleSetPresavedPassword(5, 1, "first");
    passwords.handleSetPresavedPassword(5, 1, "second");
    passwords.handleSetPresavedPassword(6, 1, "other");
    // The second password for address 5 takes the place of the first instead of queueing behind
    // it.
    ASSERT_EQ(records.pendingPasswords.size(), 2u);
    EXPECT_EQ(records.pendingPasswords.front().password, "second");
    EXPECT_TRUE(passwords.savedPasswords().empty()); // nothing saved before a bind
}

TEST_F(DevicePasswordsTest, LookupTakesTheFirstPairAndForgettingRevealsTheNext)
{
    // One name may have several passwords. An entry is added only if the pair of name and password
    // is new, and the earliest counts: after one, two, one the list holds "one" and "two", and the
    // lookup gives "one".
    passwords.savePresavedPassword("SER1.5", "one");
    passwords.savePresavedPassword("SER1.5", "two");
    passwords.savePresavedPassword("SER1.5", "one"); // same pair: not added
    EXPECT_EQ(passwords.savedPasswords().size(), 2u);
    EXPECT_EQ(lookup(5, 1), "one");
    EXPECT_EQ(lookup(6, 1), "");
    EXPECT_EQ(lookup(5, 9), ""); // no record
    // A server that names an address it never reported gets no password,
    // though one is saved under its serial and that address.
    passwords.savePresavedPassword("SER1.7", "unreported");
    EXPECT_EQ(lookup(7, 1), "");

    records.pendingPasswords = {{5, 1, "pending"}};
    // An empty password means forget: the pending entry goes, and of the saved pairs only the
    // first, "one", so the next lookup finds "two".
    passwords.handleSetPresavedPassword(5, 1, "");
    EXPECT_TRUE(records.pendingPasswords.empty());
    EXPECT_EQ(lookup(5, 1), "two");
}

TEST_F(DevicePasswordsTest, ForgettingOnAConnectionWithoutRecordOrServerPart)
{
    passwords.savePresavedPassword("SER1.5", "one");
    records.pendingPasswords = {{5, 9, "a"}, {5, 2, "b"}};
    passwords.handleSetPresavedPassword(5, 9, ""); // no record: only the pending entry
    passwords.handleSetPresavedPassword(5, 2, ""); // empty server part
    EXPECT_TRUE(records.pendingPasswords.empty());
    // SER1.5 must stay although both calls were for address 5: without a record or a server part
    // there is no name to look for in the saved list.
    EXPECT_EQ(passwords.savedPasswords().size(), 1u);
}

TEST_F(DevicePasswordsTest, ForgettingAddressAndConnectionZeroClearsBothLists)
{
    passwords.savePresavedPassword("SER1.5", "one");
    records.pendingPasswords = {{5, 1, "a"}};
    passwords.handleSetPresavedPassword(0, 0, "");
    EXPECT_TRUE(records.pendingPasswords.empty());
    EXPECT_TRUE(passwords.savedPasswords().empty());
    PasswordList onDisk;
    // Loaded and not Missing: the emptied list is written to the file, so the old passwords do not
    // come back with the next start.
    EXPECT_EQ(PasswordStore(storePath()).load(onDisk), PasswordStore::LoadResult::Loaded);
    EXPECT_TRUE(onDisk.empty());
}

TEST_F(DevicePasswordsTest, SavedListSurvivesARestartInAnOwnerOnlyFile)
{
    // Backslash, tab and newline have a meaning in the file and the comma had one in the earlier
    // form, so all of them must survive saving and loading.
    passwords.savePresavedPassword("SER1.5", "pa\\ss\tw=rd,\n");
    passwords.savePresavedPassword("SER1|eth0.7", wxString::FromUTF8("p\xc3\xa4ss"));

    struct stat info;
    ASSERT_EQ(stat(storePath().fn_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    DevicePasswords again = makePasswords();
    EXPECT_EQ(again.savedPasswords(),
              (PasswordList{{"SER1.5", "pa\\ss\tw=rd,\n"}, {"SER1|eth0.7", wxString::FromUTF8("p\xc3\xa4ss")}}));
    EXPECT_FALSE(app.has(DevicePasswords::kEarlierKey));
}

TEST_F(DevicePasswordsTest, EarlierFormMovesIntoTheStoreThenLeavesTheConfiguration)
{
    // Names and passwords alternate here. Five pieces make three pairs, the last name getting an
    // empty password.
    app.put(DevicePasswords::kEarlierKey, "SER1.5,one,SER1.6,two,SER1.7");
    EXPECT_EQ(lookup(6, 1), "two");
    EXPECT_EQ(passwords.savedPasswords(), (PasswordList{{"SER1.5", "one"}, {"SER1.6", "two"}, {"SER1.7", ""}}));
    EXPECT_FALSE(app.has(DevicePasswords::kEarlierKey));
    EXPECT_EQ(remover.calls, std::vector<wxString>{wxString("entry ") + DevicePasswords::kEarlierKey + " flush"});
    // The configuration has given up its copy by now, so the pairs must be on disk and not just in
    // memory.
    PasswordList onDisk;
    ASSERT_EQ(PasswordStore(storePath()).load(onDisk), PasswordStore::LoadResult::Loaded);
    EXPECT_EQ(onDisk.size(), 3u);
}

TEST_F(DevicePasswordsTest, EarlierFormStaysWhenTheStoreCannotBeWritten)
{
    app.put(DevicePasswords::kEarlierKey, "SER1.5,one");
    // The directory does not exist, so the save fails. The configuration then holds the only
    // lasting copy, and removing the key would lose the passwords at exit.
    DevicePasswords unwritable(app, records, remover, [this] { return dir.path() + "/missing/dir/zvui.passwords"; });
    LogCapture log;
    auto locked = records.lock();
    EXPECT_EQ(unwritable.lookupPresavedPassword(locked, 5, 1), "one"); // still usable in this run
    EXPECT_TRUE(app.has(DevicePasswords::kEarlierKey));
    EXPECT_TRUE(remover.calls.empty());
    // Whatever is logged about the failed save must not show the password.
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("one"), std::string::npos) << line;
}

TEST_F(DevicePasswordsTest, LeftoverEarlierKeyGoesWhenTheStoreHoldsTheList)
{
    // The file is there before the first lookup, so its list counts, and the pair under the
    // earlier key is dropped without being merged.
    ASSERT_TRUE(PasswordStore(storePath()).save({{"SER1.5", "stored"}}));
    app.put(DevicePasswords::kEarlierKey, "SER1.5,stale");
    EXPECT_EQ(lookup(5, 1), "stored");
    EXPECT_FALSE(app.has(DevicePasswords::kEarlierKey));
}

TEST_F(DevicePasswordsTest, KeyPasswordRequestIsAnsweredAtOnceWithoutPassword)
{
    LogCapture log;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer = "untouched";
    // The request carries pointers to locals of this test, so the asking thread must be joined
    // before they go out of scope.
    GetPasswordPayload request;
    request.prompt = "Enter the SSL certificate password:";
    request.mutex = &mutex;
    request.condition = &condition;
    request.done = &done;
    request.password = &answer;

    bool woke = false;
    // The wait tests done, so an answer given before this thread starts to wait is not missed. The
    // time limit turns a missing wake-up into a failed check instead of a hang.
    std::thread asker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        woke = condition.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    });
    passwords.handleSynchronousGetPassword(request);
    asker.join();
    EXPECT_TRUE(woke);
    // Having no password is told by leaving the asker's string as it was, while done still ends
    // the wait.
    EXPECT_EQ(answer, "untouched");
    EXPECT_TRUE(log.contains("Unable to get password with no GUI"));
    EXPECT_FALSE(log.contains("SSL certificate"));
}

TEST(PasswordStore, FormatIsReadableAndRoundTrips)
{
    // A name holds a server's text, which can forge a pair of its own.
    const PasswordList list = {
        {"A.1", "x\\y"}, {"B|e.2", "t\tn\nr\r"}, {"", ""}, {"x\nA.1\tstolen\r\n\\.5", "p"}};
    const std::string text = PasswordStore::format(list);
    // A header line comes first, then one line for each pair: name, tab, password, with backslash,
    // tab, newline and carriage return escaped. The last name therefore stays on its own line and
    // cannot add a pair for A.1.
    EXPECT_EQ(text, "zvclient-passwords 1\nA.1\tx\\\\y\nB|e.2\tt\\tn\\nr\\r\n\t\n"
                    "x\\nA.1\\tstolen\\r\\n\\\\.5\tp\n");
    PasswordList back;
    ASSERT_TRUE(PasswordStore::parse(text, back));
    EXPECT_EQ(back, list);
}

TEST(PasswordStore, ForeignOrBrokenFilesAreUnreadable)
{
    TempDir dir;
    PasswordList out;
    const wxString path = dir.path() + "/p";
    EXPECT_EQ(PasswordStore(path).load(out), PasswordStore::LoadResult::Missing);
    // Each text breaks another rule: no header at all, a foreign header, and a good header
    // followed by a pair without a tab.
    for (const char* text : {"", "something else\n", "zvclient-passwords 1\nno tab here\n"})
    {
        std::ofstream(path.ToStdString(), std::ios::binary) << text;
        LogCapture log;
        EXPECT_EQ(PasswordStore(path).load(out), PasswordStore::LoadResult::Unreadable) << text;
        EXPECT_TRUE(out.empty());
    }
    // A symbolic link is not followed.
    ASSERT_TRUE(PasswordStore(dir.path() + "/real").save({{"a", "b"}}));
    // The target is a valid store, so only the link can be the reason for the refusal.
    ASSERT_EQ(symlink((dir.path() + "/real").fn_str(), (dir.path() + "/link").fn_str()), 0);
    LogCapture log;
    EXPECT_EQ(PasswordStore(dir.path() + "/link").load(out), PasswordStore::LoadResult::Unreadable);
}

TEST(PasswordStore, SaveReplacesTheWholeFileAndLeavesNoTemporaries)
{
    TempDir dir;
    const wxString path = dir.path() + "/p";
    ASSERT_TRUE(PasswordStore(path).save({{"a", "1"}, {"b", "2"}}));
    // This list is shorter than the first, so remains of the old content would show in the
    // comparison.
    ASSERT_TRUE(PasswordStore(path).save({{"c", "3"}}));
    EXPECT_EQ(readFile(path), "zvclient-passwords 1\nc\t3\n");
    wxArrayString files;
    // Counts all files in the directory: a temporary left beside the store would make it two.
    EXPECT_EQ(wxDir::GetAllFiles(dir.path(), &files), 1u);
}

TEST(PasswordStore, EarlierFormPieces)
{
    // Pieces pair up in order. A comma at the end adds no pair, while an empty piece after a name,
    // or none at all, gives that name an empty password.
    EXPECT_EQ(PasswordStore::parseEarlierForm("A.1,p1,B.2,p2"), (PasswordList{{"A.1", "p1"}, {"B.2", "p2"}}));
    EXPECT_EQ(PasswordStore::parseEarlierForm("A.1,p1,"), (PasswordList{{"A.1", "p1"}}));
    EXPECT_EQ(PasswordStore::parseEarlierForm("A.1,,B.2,p2"), (PasswordList{{"A.1", ""}, {"B.2", "p2"}}));
    EXPECT_EQ(PasswordStore::parseEarlierForm("A.1"), (PasswordList{{"A.1", ""}}));
    EXPECT_TRUE(PasswordStore::parseEarlierForm("").empty());
}

} // namespace
