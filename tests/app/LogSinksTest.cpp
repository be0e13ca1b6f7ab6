#include <gtest/gtest.h>
#include <wx/time.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/FileCustomLog.h"
#include "app/LogLine.h"
#include "app/MemoryCustomLog.h"
#include "app/PosixEventLog.h"
#include "app/WorkerLogFlusher.h"
#include "payloads/Bus.h"
#include "payloads/LogItemEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/app/HeapWatch.h"
#include "tests/support/BusHarness.h"
#include "tests/support/BusyMainLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory removed at the end of the test.
struct ScratchDir
{
    ScratchDir()
    {
        char pattern[] = "/tmp/zvlogXXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() { std::system(("rm -rf " + path).c_str()); }
    std::string path;
};

// Sends records straight to one sink, as the framework does on the main thread.
void logTo(wxLog* sink, wxLogLevel level, const wxString& text)
{
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, "test");
    sink->LogRecord(level, text, info);
}

TEST(LogLine, FormatAndTags)
{
    struct tm local = {};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 6;
    local.tm_mday = 29;
    local.tm_hour = 8;
    local.tm_min = 46;
    local.tm_sec = 44;
    local.tm_isdst = -1;
    const time_t when = mktime(&local);
    EXPECT_EQ(formatLogLine(wxLOG_Warning, "x", when), "2026-07-29 08:46:44 WARN  :x");
    struct Row
    {
        wxLogLevel level;
        const char* tag;
    } rows[] = {{wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"}, {wxLOG_Warning, "WARN  :"},
                {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"},  {wxLOG_Info, "INFO  :"},
                {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},   {wxLOG_User + 3, "INFO  :"}};
    for (const Row& row : rows)
        EXPECT_STREQ(logLevelTag(row.level), row.tag) << row.level;
}

TEST(PosixEventLog, RecordsKeepTheirPriority)
{
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_FatalError), LOG_CRIT);
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_Error), LOG_ERR);
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_Warning), LOG_WARNING);
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_Message), LOG_NOTICE);
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_Info), LOG_INFO);
    EXPECT_EQ(PosixEventLog::priorityOf(wxLOG_Debug), LOG_INFO);
}

TEST(FileCustomLog, StartsAppendsAndClears)
{
    ScratchDir dir;
    const std::string path = dir.path + "/client.log";
    {
        std::ofstream old(path);
        old << "earlier line\n";
    }
    {
        FileCustomLog sink(path);
        ASSERT_TRUE(sink.isOpen());
        logTo(&sink, wxLOG_Error, "bad %s thing");
        logTo(&sink, wxLOG_Info, "note");
        const std::string text = slurp(path);
        EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
        EXPECT_NE(text.find(" INFO  :Log Started\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" ERROR :bad %s thing\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" INFO  :note\n"), std::string::npos) << text;

        wxThreadEvent clear(wxEVT_THREAD, toInt(EventId::ClearLog));
        sink.handleClearLog(clear);
        const std::string fresh = slurp(path);
        EXPECT_EQ(fresh.find("earlier line"), std::string::npos);
        EXPECT_NE(fresh.find(" INFO  :Log Started\n"), std::string::npos);
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
    }
}

TEST(FileCustomLog, ALineCarriesTheTimeItsRecordWasLogged)
{
    ScratchDir dir;
    const std::string path = dir.path + "/client.log";
    struct tm local = {};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 6;
    local.tm_mday = 29;
    local.tm_hour = 8;
    local.tm_min = 46;
    local.tm_sec = 44;
    local.tm_isdst = -1;
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, "test");
    info.timestampMS = static_cast<wxLongLong_t>(mktime(&local)) * 1000 + 999;
    FileCustomLog sink(path);
    sink.LogRecord(wxLOG_Warning, "waited", info);
    EXPECT_NE(slurp(path).find("\n2026-07-29 08:46:44 WARN  :waited\n"), std::string::npos) << slurp(path);
}

// A record logged on a worker thread reaches the file while the main loop
// is kept busy with bus events (the library alone holds it until the loop
// goes idle), with the time it was logged.
TEST(FileCustomLog, AWorkerRecordIsWrittenWhileTheMainLoopIsBusy)
{
    ScratchDir dir;
    const std::string path = dir.path + "/client.log";
    auto* sink = new FileCustomLog(path);
    wxLog* previous = wxLog::SetActiveTarget(sink);
    WorkerLogFlusher flusher;
    flusher.install();
    time_t before = 0, after = 0;
    std::string seen;
    zvtest::BusyMainLoop busy;
    const bool written = busy.run(
        [&] {
            // The clock the library stamps records with (time() may lag it
            // by a tick).
            before = static_cast<time_t>(wxGetUTCTimeMillis().GetValue() / 1000);
            wxLogWarning("worker record %d", 1);
            wxLogMessage("worker record %d", 2);
            after = static_cast<time_t>(wxGetUTCTimeMillis().GetValue() / 1000);
        },
        [&] {
            seen = slurp(path);
            return seen.find("worker record 2") != std::string::npos;
        });
    flusher.uninstall();
    wxLog::SetActiveTarget(previous);
    delete sink;
    ASSERT_TRUE(written) << seen;
    const size_t first = seen.find(" WARN  :worker record 1\n");
    ASSERT_NE(first, std::string::npos) << seen;
    EXPECT_NE(seen.find(" INFO  :worker record 2\n", first), std::string::npos) << seen;
    const size_t lineStart = seen.rfind('\n', first) + 1;
    const std::string stamp = seen.substr(lineStart, first - lineStart);
    bool stampFits = false;
    for (time_t t = before; t <= after; ++t)
        stampFits = stampFits || formatLogLine(wxLOG_Warning, "", t) == stamp + " WARN  :";
    EXPECT_TRUE(stampFits) << stamp;
}

// The main loop while it waits: a worker's record wakes it and is written
// at once, also one logged right after a bus event, whose wake-up the loop
// takes for the event's (the library alone would hold that record until the
// program ends); with nothing logged the loop does not wake at all.
TEST(FileCustomLog, TheWaitingLoopWakesForAWorkerRecordAndOnlyThen)
{
    struct Row
    {
        const char* name;
        std::function<void()> work;
        const char* line; // written by the work; null: nothing is logged
    } rows[] = {
        {"a worker record", [] { wxLogWarning("worker record while the loop waits"); },
         " WARN  :worker record while the loop waits\n"},
        {"a worker record right after a bus event",
         [] {
             bus::post(EventId::LogCleared);
             wxLogWarning("worker record after an event");
         },
         " WARN  :worker record after an event\n"},
        {"nothing logged", [] {}, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string path = dir.path + "/client.log";
        auto* sink = new FileCustomLog(path);
        wxLog* previous = wxLog::SetActiveTarget(sink);
        WorkerLogFlusher flusher;
        flusher.install();
        // Each time the loop wakes and finds nothing more to do it goes idle.
        std::atomic<int> idle{0};
        auto countIdle = [&idle](wxIdleEvent& event) {
            ++idle;
            event.Skip();
        };
        wxTheApp->Bind(wxEVT_IDLE, countIdle);
        const auto begin = std::chrono::steady_clock::now();
        const bool held = zvtest::BusyMainLoop::runIdle(row.work, [&] {
            if (row.line)
                return slurp(path).find(row.line) != std::string::npos;
            // Nothing to wait for: a second in which the loop could wake.
            return std::chrono::steady_clock::now() - begin >= std::chrono::seconds(1);
        });
        wxTheApp->Unbind(wxEVT_IDLE, countIdle);
        flusher.uninstall();
        wxLog::SetActiveTarget(previous);
        delete sink;
        EXPECT_TRUE(held);
        // Once when the loop starts, and no more.
        if (!row.line)
        {
            EXPECT_LE(idle.load(), 1) << "the loop woke with nothing to do";
        }
    }
}

TEST(FileCustomLog, UnopenableFileReportsOnceAndFallsBackToStderr)
{
    zvtest::BusRecorder recorder({EventId::DisplaySingleMessageBox});
    ScratchDir dir;
    const std::string path = dir.path + "/missing/client.log";

    // Capture standard error while the sink writes to it.
    fflush(stderr);
    const std::string errPath = dir.path + "/stderr.txt";
    int saved = dup(2);
    FILE* capture = freopen(errPath.c_str(), "w", stderr);
    ASSERT_NE(capture, nullptr);
    {
        FileCustomLog sink(path);
        EXPECT_FALSE(sink.isOpen());
        logTo(&sink, wxLOG_Warning, "to stderr");
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    const std::string err = slurp(errPath);
    EXPECT_NE(err.find(" WARN  :to stderr\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Log Started"), std::string::npos);
    ASSERT_TRUE(recorder.waitFor(EventId::DisplaySingleMessageBox));
    MessageBoxEvent box;
    ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, box));
    EXPECT_EQ(box.style, 516);
    EXPECT_EQ(box.message, wxString::Format("The log file %s cannot be opened (%d)", path, ENOENT));
    EXPECT_EQ(recorder.count(EventId::DisplaySingleMessageBox), 1u);
}

TEST(MemoryCustomLog, KeepsRecordsAndAnnouncesThem)
{
    zvtest::BusRecorder recorder({EventId::LogItemAdded, EventId::LogCleared});
    MemoryCustomLog sink;
    logTo(&sink, wxLOG_Error, "one");
    logTo(&sink, wxLOG_Warning, "two");
    logTo(&sink, wxLOG_Message, "three");
    auto items = sink.snapshot();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].message, "one");
    EXPECT_EQ(items[2].level, wxLOG_Message);
    ASSERT_TRUE(recorder.waitFor(EventId::LogItemAdded, 3));
    LogItemEvent second;
    ASSERT_TRUE(bus::readPayload(*recorder.recordsOf(EventId::LogItemAdded)[1].event, second));
    EXPECT_EQ(second.message, "two");
    EXPECT_EQ(second.level, wxLOG_Warning);

    wxThreadEvent clear(wxEVT_THREAD, toInt(EventId::ClearLog));
    sink.handleClearLog(clear);
    EXPECT_TRUE(sink.snapshot().empty());
    ASSERT_TRUE(recorder.waitFor(EventId::LogCleared));
    EXPECT_EQ(recorder.count(EventId::LogCleared), 1u);
}

// A thread that logs and ends leaves nothing of it behind: the log keeps no
// state for the threads that used it (a connection's threads end with the
// connection, and a long-running client sees thousands of them).
TEST(ProgramLogger, AThreadThatLogsAndEndsLeavesNothingBehind)
{
    struct Row
    {
        const char* name;
        std::function<void()> log;
        const char* text; // the record written; null: none
    } rows[] = {
        {"an error", [] { wxLogError("error from a thread %d", 1); }, "error from a thread 1"},
        {"a warning", [] { wxLogWarning("warning from a thread %s", "x"); }, "warning from a thread x"},
        {"a message", [] { wxLogMessage("message from a thread"); }, "message from a thread"},
        {"a record from a va_list",
         [] {
             auto logV = [](const char* format, ...) {
                 va_list args;
                 va_start(args, format);
                 wxVLogWarning(format, args);
                 va_end(args);
             };
             logV("va_list record %d", 7);
         },
         "va_list record 7"},
        {"a record below the log level", [] { wxLogInfo("info from a thread"); }, nullptr},
        {"a va_list record below the log level",
         [] {
             auto logV = [](const char* format, ...) {
                 va_list args;
                 va_start(args, format);
                 wxVLogInfo(format, args);
                 va_end(args);
             };
             logV("info from a thread");
         },
         nullptr},
    };
    const wxLogLevel level = wxLog::GetLogLevel();
    wxLog::SetLogLevel(wxLOG_Message);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        zvtest::LogCapture capture;
        // What the first record of any thread makes lives on for all.
        std::thread([] { wxLogMessage("first record of a thread"); }).join();
        zvtest::HeapWatch watch;
        watch.runWatchedThread(row.log);
        const std::vector<std::string> texts = capture.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), row.text ? row.text : "info from a thread"), row.text ? 1 : 0);
        ASSERT_TRUE(watch.complete());
        EXPECT_EQ(watch.held(), 0u) << "blocks the thread left behind";
    }
    wxLog::SetLogLevel(level);
}

// A process forked without exec has none of its parent's threads, the log's
// relay thread among them: a thread of the child still logs and goes on.
TEST(ProgramLogger, AThreadOfAForkedChildLogsAndGoesOn)
{
    std::thread([] { wxLogMessage("a record before the fork"); }).join();
    const pid_t child = fork();
    if (child == 0)
    {
        std::thread([] { wxLogMessage("a record of the child's thread"); }).join();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = zvtest::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child's thread hung in its log call";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
