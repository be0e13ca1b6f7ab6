/*
 * Checks the start-up state of the application objects and some process-wide values, then follows
 * a signal from the moment it is raised to the exit request posted on the bus. The signal cases
 * share one process-wide record that SigtermWatch::consume() reads and clears, so they call it
 * first to drop whatever an earlier case left there. Cases that build a ConsoleApplication replace
 * wxTheApp for a while and must put the test program's own application back for the cases after
 * them. Event loops run beside a ten-second watchdog timer, so a lost event shows as a failed
 * expectation and not as a hang.
 */
#include <gtest/gtest.h>

#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/filefn.h>
#include <wx/timer.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/AppGlobals.h"
#include "app/ConsoleApplication.h"
#include "app/LocalApplication.h"
#include "app/SigtermWatch.h"
#include "ipc/IPCPaths.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/Bus.h"
#include "payloads/ProgramName.h"
#include "tests/support/BusHarness.h"
#include "usbip/LinuxKernelSide.h"

namespace {

TEST(LocalApplication, StartsWithTheDocumentedDefaults)
{
    LocalApplication app(wxTheApp);
    EXPECT_FALSE(app.qualifyByName);
    EXPECT_FALSE(app.qualifyByInterface);
    EXPECT_FALSE(app.debugMode);
    EXPECT_TRUE(app.autoFind);
    EXPECT_FALSE(app.deleteConfigOnExit);
    EXPECT_FALSE(app.rdpMode);
    EXPECT_EQ(app.controller, nullptr);
    EXPECT_EQ(app.connectionManager, nullptr);
    EXPECT_FALSE(app.daemonMode);
    EXPECT_FALSE(app.adminMode);
    EXPECT_FALSE(app.preferIPv6);
    EXPECT_FALSE(app.isTraceMessages());
    EXPECT_TRUE(app.logPath.empty());
    EXPECT_TRUE(app.configPath.empty());
    EXPECT_EQ(app.getClientDriver(), nullptr);
    EXPECT_EQ(app.ipcServer, nullptr);
    EXPECT_EQ(app.logSink, nullptr);
    EXPECT_EQ(app.appObject, wxTheApp);
    EXPECT_FALSE(app.config.isLoaded());
    EXPECT_TRUE(app.deviceServices.records.lock().states().empty());
    EXPECT_TRUE(app.deviceServices.records.pendingBinds.empty());
}

TEST(LocalApplication, QueriesOfTheInterface)
{
    LocalApplication app(wxTheApp);
    // The queries go through the Application reference, as code that knows only the interface
    // would make them, while fields and setters are reached on the concrete object.
    Application& face = app;
    for (const char* name : {"", "daemon", "n", "config", "-t"})
        EXPECT_FALSE(face.hasCmdLineArg(name)) << name;
    // A new object has no connection manager, so both lookups must cope with the null pointer and
    // answer with empty text, for a low id as well as for the largest 16-bit one.
    EXPECT_TRUE(face.getConnectionIpAsString(1).empty());
    EXPECT_TRUE(face.getSslPeerInfoString(65535).empty());

    app.logPath = "/var/log/zv.log";
    EXPECT_EQ(face.getLogPath(), "/var/log/zv.log");

    app.traceMessages = true;
    EXPECT_TRUE(face.isTraceMessages());

    // A made-up pointer value is enough, as the case compares it and does not use an object behind
    // it. It is set back to null before app is destroyed.
    auto* driver = reinterpret_cast<ClientDriver*>(0x1000);
    app.setClientDriver(driver);
    EXPECT_EQ(app.getClientDriver(), driver);
    app.setClientDriver(nullptr);
    EXPECT_EQ(app.getConnectionManager(), nullptr);
}

TEST(ProgramValues, NameAndVersion)
{
    EXPECT_EQ(getAppDisplayName(), "Zorvane Client");
    EXPECT_EQ(getAppVersionText(), "6.0.2");
    // Only the lengths can be checked, since the texts change with the build. Three letters, two
    // digits and four digits with two spaces make 11, so a one-digit day has to be padded.
    EXPECT_EQ(getBuildDate().length(), 11u); // "Jul 29 2026"
    EXPECT_EQ(getBuildTime().length(), 8u);  // "08:46:44"
    EXPECT_EQ(exitCode, 0);
}

TEST(ProgramValues, IpcPathsOfThePlatform)
{
    LinuxKernelSide kernel;
    initIPCPaths(kernel);
    if (isAndroid)
    {
        EXPECT_STREQ(ipcRequestPipePath, "/data/data/zvclient_ipc");
        EXPECT_STREQ(ipcResponsePipePath, "/data/data/zvclient_ipc_response");
    }
    else
    {
        // Holds the test machine to what this branch assumes: where isAndroid is false there is no
        // /data/data directory.
        EXPECT_FALSE(wxDirExists("/data/data"));
        EXPECT_STREQ(ipcRequestPipePath, "/tmp/zvclient");
        EXPECT_STREQ(ipcResponsePipePath, "/tmp/zvclient_response");
    }
}

TEST(ConsoleApplication, ConstructionIgnoresSigpipeAndRoutesSigterm)
{
    struct sigaction saved;
    // How a signal is handled is a setting of the whole process, so the old one is kept here and
    // put back at the end for the cases that follow.
    sigaction(SIGPIPE, nullptr, &saved);
    wxAppConsole* testApp = wxTheApp;
    {
        ConsoleApplication app; // the library makes it the current application
        wxApp::SetInstance(testApp);
        EXPECT_EQ(app.appObject, static_cast<wxAppConsole*>(&app));
        EXPECT_TRUE(app.autoFind);

        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        // Clears an older record, so that the true result below can come only from the signal
        // raised here.
        SigtermWatch::consume();
        raise(SIGTERM); // recorded, not fatal
        EXPECT_TRUE(SigtermWatch::consume());
    }
    // Needed again after the block: wxWidgets clears the current application when an application
    // object is destroyed, even if the global pointed to another one.
    wxApp::SetInstance(testApp);
    sigaction(SIGPIPE, &saved, nullptr);
}

// A thread that already runs when the main loop is created queues its first
// event the moment the loop is active, before the main thread has handled
// anything that would order the two. The thread sanitizer build reports the
// loop's wake-up lock as racing with its creation unless the bus orders the
// creation before that first use; every build checks the event arrives.
TEST(ConsoleApplication, AThreadQueueingAsTheMainLoopStartsIsOrderedAfterItsCreation)
{
    // Relaxed flags only: they give the sanitizer no ordering of their own.
    std::atomic<bool> go{false}, posted{false};

    // Holds the main thread in the loop's start-up until the other thread has posted, so the post
    // falls exactly between the loop becoming active and the first event being handled.
    struct App : ConsoleApplication
    {
        std::atomic<bool>* go = nullptr;
        std::atomic<bool>* posted = nullptr;
        void OnEventLoopEnter(wxEventLoopBase* loop) override
        {
            // The base class does its part before go is set, because from then on the other thread
            // may post at any moment.
            ConsoleApplication::OnEventLoopEnter(loop);
            go->store(true, std::memory_order_relaxed);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!posted->load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    };

    wxAppConsole* testApp = wxTheApp;
    {
        App app;
        app.go = &go;
        app.posted = &posted;
        wxApp::SetInstance(&app);
        int received = 0;
        // The handler ends the loop itself, so a good run lasts only as long as one event takes to
        // arrive. If the watchdog ends it instead, received stays 0.
        app.Bind(wxEVT_THREAD, [&](wxThreadEvent&) {
            ++received;
            app.ExitMainLoop();
        }, toInt(EventId::EchoReply));
        wxTimer watchdog;
        watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { app.ExitMainLoop(); });

        std::thread poster([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!go.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            bus::post(EventId::EchoReply);
            posted.store(true, std::memory_order_relaxed);
        });
        watchdog.StartOnce(10000);
        // Entering the main loop calls OnEventLoopEnter above, which releases the posting thread.
        // The call returns once the handler or the watchdog asks for the exit.
        app.OnRun();
        watchdog.Stop();
        // The thread uses go and posted from this stack frame and posts to the current
        // application, so it has to end before any of them goes away.
        poster.join();
        EXPECT_EQ(received, 1);
        wxApp::SetInstance(testApp);
    }
    wxApp::SetInstance(testApp);
}

// ---- SIGTERM ----

TEST(Sigterm, HandlerOnlyRecordsTheSignal)
{
    ASSERT_TRUE(SigtermWatch::install());
    // Reading clears the record: the first call drops an older signal, the second proves that
    // nothing is left, and the last one below shows that a signal is reported once.
    SigtermWatch::consume();
    EXPECT_FALSE(SigtermWatch::consume());
    raise(SIGTERM); // the process goes on
    EXPECT_TRUE(SigtermWatch::consume());
    EXPECT_FALSE(SigtermWatch::consume());
}

TEST(Sigterm, MainLoopNoticesTheSignalAndRunsTheReaction)
{
    ASSERT_TRUE(SigtermWatch::install());
    SigtermWatch::consume();

    std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
    int reactions = 0;
    int seen = 0;
    // Leaves the loop with code 0, while the watchdog uses 1, so the result of Run() tells which
    // of the two ended it.
    SigtermWatch watch([&](int signal) {
        ++reactions;
        seen = signal;
        loop->ScheduleExit(0);
    });
    // A signal that arrived before the loop ran is not lost.
    raise(SIGTERM);
    // The signal is already recorded at this point, so the watch has to find it in the record and
    // cannot rely on a new signal to wake it.
    ASSERT_TRUE(watch.attach(loop.get()));

    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop->ScheduleExit(1); });
    watchdog.StartOnce(10000);
    const int result = loop->Run();
    watchdog.Stop();
    watch.detach();

    EXPECT_EQ(result, 0) << "the loop ended by the watchdog";
    EXPECT_EQ(reactions, 1);
    EXPECT_EQ(seen, SIGTERM);
}

// A console instance: Ctrl-C and a terminal that went away take SIGTERM's
// road instead of killing the process; a signal the starting process set to
// be ignored (nohup, a script's background job) stays ignored.
TEST(Sigterm, ConsoleSignalsTakeTheSameRoadUnlessIgnored)
{
    ASSERT_TRUE(SigtermWatch::install());
    const struct
    {
        int signal;
        bool ignoredAtStart;
        // The value consume() must return: the number of the recorded signal, or 0 if there was
        // none.
        int recorded;
    } rows[] = {
        {SIGINT, false, SIGINT},
        {SIGHUP, false, SIGHUP},
        {SIGINT, true, 0},
        {SIGHUP, true, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(strsignal(row.signal) + std::string(row.ignoredAtStart ? ", ignored at start" : ""));
        struct sigaction saved;
        ASSERT_EQ(sigaction(row.signal, nullptr, &saved), 0);
        // Sets what a starting process would have handed down, which decides the outcome. With
        // SIG_DFL the signal gets recorded; with SIG_IGN it stays ignored, the raise has no effect
        // and consume() gives 0.
        signal(row.signal, row.ignoredAtStart ? SIG_IGN : SIG_DFL);
        SigtermWatch::consume();
        ASSERT_TRUE(SigtermWatch::installConsoleSignals());
        raise(row.signal); // recorded or ignored, never fatal
        EXPECT_EQ(SigtermWatch::consume(), row.recorded);
        sigaction(row.signal, &saved, nullptr);
    }
}

TEST(Sigterm, ReactionPostsTheExitRequest)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    {
        SCOPED_TRACE(strsignal(signal));
        // Has to exist before the reaction runs, or the posted event would go by unrecorded.
        zvtest::BusRecorder recorder({EventId::AppExitRequest});
        ConsoleApplication::onSigterm(signal);
        ASSERT_TRUE(recorder.waitFor(EventId::AppExitRequest));
        AppExitRequestPayload request;
        // Set to the opposite of the expected value, so that false below can come only from the
        // payload that was read.
        request.confirmIfInUse = true;
        ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, request));
        EXPECT_FALSE(request.confirmIfInUse);
    }
}

} // namespace
