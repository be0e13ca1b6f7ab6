/*
 * Drives the debug mode switch in a made-up environment whose connection count, clock, sleep and
 * log paths belong to the fixture, while a bus recorder catches what the switch posts. A toggle
 * goes ahead only with exactly one connection. Switching on takes a marker from the clock and
 * posts it with the driver debug level; switching off posts the level with the same marker, then
 * the event that debugging has finished. The tests call the handler for that last event directly:
 * it copies the marked part of the system log to the driver log and shows a message box.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/DebugMode.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/SetDebugLevelPayload.h"
#include "tests/app/TempDir.h"
#include "tests/support/BusHarness.h"

using recordstest::TempDir;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string stretch(const std::string& log, const std::string& marker)
{
    std::istringstream in(log);
    std::string out;
    // Lines arrive with their line ends, so joining them gives the exact text back, including a
    // last line without a newline.
    DebugMode::copyMarkedStretch(in, marker, [&](const std::string& line) { out += line; });
    return out;
}

TEST(DebugMode, CopiesTheMarkedStretchesOfTheSystemLog)
{
    // A stretch runs from a line holding the marker and ", 1" through the next line holding the
    // marker and ", 0", both included.
    struct Case
    {
        const char* what;
        std::string log;
        std::string marker;
        std::string expected;
    };
    // The last case needs a rule of its own: with an empty marker the start mark would be just ",
    // 1", which the line "x, 1" holds.
    const Case cases[] = {
        {"one stretch", "a\nx 42, 1\nb\nx 42, 0\nc\n", "42", "x 42, 1\nb\nx 42, 0\n"},
        {"the end is looked for after the start line", "x 42, 1 and 42, 0\nb\nx 42, 0\nc\n", "42",
         "x 42, 1 and 42, 0\nb\nx 42, 0\n"},
        {"every stretch", "42, 1\n42, 0\nq\n42, 1\nr\n42, 0\n", "42", "42, 1\n42, 0\n42, 1\nr\n42, 0\n"},
        {"no end mark: to the end", "a\n42, 1\nb\nc", "42", "42, 1\nb\nc"},
        {"another marker", "41, 1\nb\n41, 0\n", "42", ""},
        {"an end mark alone", "a\n42, 0\n", "42", ""},
        {"no marker selects nothing", "x, 1\ny, 0\n", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stretch(c.log, c.marker), c.expected) << c.what;
}

TEST(DebugMode, DriverLogReplacesWhatIsAtItsPathWithoutFollowingALink)
{
    TempDir dir;
    const std::string base = dir.path().ToStdString();
    const std::string syslog = base + "/syslog";
    const std::string victim = base + "/victim";
    const std::string driverLog = base + "/driver.log";
    std::ofstream(syslog) << "a\nk 7, 1\nusb\nk 7, 0\nz\n";
    std::ofstream(victim) << "keep";
    // The log's path starts out as a link to another file. Opening it for writing in the plain way
    // would overwrite victim, so the text "keep" shows that the link itself was replaced.
    ASSERT_EQ(symlink(victim.c_str(), driverLog.c_str()), 0);

    EXPECT_EQ(DebugMode::writeDriverLog(syslog, driverLog, "7"), 0);
    EXPECT_EQ(fileText(driverLog), "k 7, 1\nusb\nk 7, 0\n");
    EXPECT_EQ(fileText(victim), "keep");
    struct stat info;
    // lstat describes the path itself and not a link's target, so a link left in place would fail
    // the next check. Mode 0600 leaves the log to its owner alone.
    ASSERT_EQ(lstat(driverLog.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An unreadable system log: its error, and an empty driver log.
    EXPECT_EQ(DebugMode::writeDriverLog(base + "/missing", driverLog, "7"), ENOENT);
    // The successful call above left three lines here; they must not pass for the result of this
    // one.
    EXPECT_EQ(fileText(driverLog), "");
    EXPECT_NE(DebugMode::writeDriverLog(syslog, base + "/no/such/dir/log", "7"), 0);
}

class DebugModeSwitchTest : public ::testing::Test
{
protected:
    // debugMode and marker are shared with the object under test: the tests read in them what a
    // toggle did, and one sets the marker beforehand.
    DebugModeSwitchTest() : debug(debugMode, marker, environment()) {}

    // The callbacks go through this to the fixture's members, so a test changes the surroundings
    // by assigning connections or now. The sleep callback only notes the time asked for, so no
    // test really waits.
    DebugMode::Environment environment()
    {
        DebugMode::Environment env;
        env.connectionCount = [this] { return connections; };
        env.ensureClientDriver = [this] {
            ++driverEnsured;
            return false; // the switch goes on without a driver
        };
        env.askQuestion = [this](const wxString& q) { questions.push_back(q); };
        env.nowMicroseconds = [this] { return now; };
        env.sleep = [this](std::chrono::milliseconds t) { slept.push_back(t); };
        env.systemLogPath = dir.path().ToStdString() + "/syslog";
        env.driverLogPath = dir.path().ToStdString() + "/driver.log";
        return env;
    }

    // Gives the recorded boxes in the order they were posted. It uses EXPECT because the ASSERT
    // macros work only in functions that return void.
    std::vector<MessageBoxEvent> boxes() const
    {
        std::vector<MessageBoxEvent> out;
        for (const auto& record : recorder.recordsOf(EventId::DisplaySingleMessageBox))
        {
            MessageBoxEvent box;
            EXPECT_TRUE(bus::readPayload(*record.event, box));
            out.push_back(box);
        }
        return out;
    }

    TempDir dir;
    size_t connections = 1;
    int driverEnsured = 0;
    std::vector<wxString> questions;
    long long now = 1700000000123456LL;
    std::vector<std::chrono::milliseconds> slept;
    bool debugMode = false;
    wxString marker;
    zvtest::BusRecorder recorder{
        {EventId::DisplaySingleMessageBox, EventId::SetDriverDebugLevel, EventId::DebugFinished}};
    // Declared last so that the members its constructor uses exist by then, and so that it is
    // destroyed before the members its callbacks reach.
    DebugMode debug;
};

TEST_F(DebugModeSwitchTest, NeedsExactlyOneConnection)
{
    struct Case
    {
        size_t connections;
        const char* message;
    };
    const Case cases[] = {
        {0, "Please connect to a server before using Debug Mode"},
        {2, "Please connect to only *one* server before using Debug Mode"},
    };
    for (const Case& c : cases)
    {
        // Without this the box of the first case would be counted in the second.
        recorder.clear();
        connections = c.connections;
        debug.handleToggleDebugMode();
        // There is no event to wait for that proves another was not posted, so pending events get
        // their chance to arrive before the counts are taken.
        zvtest::pumpIdle();
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u) << c.connections;
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].style, 516);
        EXPECT_EQ(recorder.count(EventId::SetDriverDebugLevel), 0u);
    }
    EXPECT_FALSE(debugMode);
    EXPECT_EQ(driverEnsured, 0);
    EXPECT_TRUE(questions.empty());
}

TEST_F(DebugModeSwitchTest, OnAndOffCarryOneMarkerAndEndWithTheDriverLog)
{
    debug.handleToggleDebugMode();
    ASSERT_TRUE(recorder.waitFor(EventId::SetDriverDebugLevel));
    EXPECT_TRUE(debugMode);
    EXPECT_EQ(marker, "1700000000123456");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0],
              "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?");
    EXPECT_EQ(driverEnsured, 1);

    // A second server meanwhile: refused, debug mode stays on.
    connections = 2;
    debug.handleToggleDebugMode();
    zvtest::pumpIdle();
    EXPECT_TRUE(debugMode);
    EXPECT_EQ(recorder.count(EventId::SetDriverDebugLevel), 1u);

    connections = 1;
    // The clock moves on by five seconds, so a marker made anew when switching off would be
    // 1700000005123456 and fail the comparison below.
    now += 5000000;
    debug.handleToggleDebugMode();
    ASSERT_TRUE(recorder.waitFor(EventId::DebugFinished));
    EXPECT_FALSE(debugMode);
    EXPECT_EQ(questions.size(), 1u); // only asked when switching on
    // Two and not three: the refused toggle in between ended before it asked for the driver.
    EXPECT_EQ(driverEnsured, 2);

    std::vector<int> order;
    std::vector<SetDebugLevelPayload> levels;
    for (const auto& record : recorder.records())
    {
        order.push_back(record.id);
        SetDebugLevelPayload level;
        if (record.id == toInt(EventId::SetDriverDebugLevel) && bus::readPayload(*record.event, level))
            levels.push_back(level);
    }
    // 6 is the debug level, 28 the message box and 4 the end of debugging. The box between the two
    // levels is the refusal of the second server, and the level that switches off must come before
    // the end event.
    EXPECT_EQ(order, (std::vector<int>{6, 28, 6, 4}));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_TRUE(levels[0].on);
    EXPECT_FALSE(levels[1].on);
    EXPECT_EQ(levels[0].marker, "1700000000123456");
    EXPECT_EQ(levels[1].marker, "1700000000123456");

    // The system log as the driver marked it: lines are copied as text from
    // the first one holding the start mark.
    std::ofstream(dir.path().ToStdString() + "/syslog")
        << "early '$(touch x)' 1700000000123456, 1\n"
           "Jan 1 zv: zvui debug on 1700000000123456, 1\n"
           "Jan 1 kernel: usb 1-1: urb\n"
           "Jan 1 zv: zvui debug off 1700000000123456, 0\n"
           "late\n";
    // The refusal's box is still recorded and would satisfy the waitFor below at once.
    recorder.clear();
    debug.handleDebugFinished();
    ASSERT_TRUE(recorder.waitFor(EventId::DisplaySingleMessageBox));
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
    // The copy begins at the "early" line, since that already holds the start mark, and its shell
    // text must come through as plain text. The second start mark opens no new stretch, and "late"
    // lies beyond the end mark.
    EXPECT_EQ(fileText(dir.path().ToStdString() + "/driver.log"),
              "early '$(touch x)' 1700000000123456, 1\n"
              "Jan 1 zv: zvui debug on 1700000000123456, 1\n"
              "Jan 1 kernel: usb 1-1: urb\n"
              "Jan 1 zv: zvui debug off 1700000000123456, 0\n");
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Debugging information can be found on this machine in /tmp/zorvane_driver.log");
    EXPECT_EQ(shown[0].style, 2052);
}

TEST_F(DebugModeSwitchTest, DebugFinishedTellsTheUserEvenWhenTheLogCannotBeRead)
{
    // No toggle has run in this test, so the marker is set by hand.
    marker = "99";
    debug.handleDebugFinished(); // no system log in the test directory
    ASSERT_TRUE(recorder.waitFor(EventId::DisplaySingleMessageBox));
    EXPECT_EQ(fileText(dir.path().ToStdString() + "/driver.log"), "");
}

} // namespace
