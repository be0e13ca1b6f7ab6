// The console controller: message boxes become message-level log records;
// it owns the kernel-event monitor thread.
#include <gtest/gtest.h>

#include "ipc/ConsoleController.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/BusHarness.h"
#include "usbip/Globals.h"
#include "usbip/LinuxKernelSide.h"

TEST(IpcConsoleController, MessageBoxesBecomeMessageRecords)
{
    ipctest::FakeHost host;
    LinuxKernelSide kernel;
    auto controller = std::make_unique<ConsoleController>("OSEventLog", &host, false, kernel);
    EXPECT_TRUE(monitorThread.joinable());
    {
        ipctest::LogCapture log;
        bus::postPayload(EventId::DisplaySingleMessageBox, MessageBoxEvent("Device %d of %s is busy", 516));
        bus::postPayload(EventId::DisplayCoalescableMessageBox, MessageBoxEvent("Server gone", 260));
        bus::postPayload(EventId::DisplayCoalescableMessageBox, MessageBoxEvent("Server gone", 260));
        bus::post(EventId::DisplaySingleMessageBox); // without its payload: ignored
        zvtest::pumpIdle();
        auto entries = log.lines();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].text, "Device %d of %s is busy"); // not taken as a format
        EXPECT_EQ(entries[0].level, wxLOG_Message);             // whatever the box style
        EXPECT_NE(entries[0].function.find("handleDisplaySingleMessageBox"), std::string::npos);
        EXPECT_EQ(entries[1].text, "Server gone");
        EXPECT_EQ(entries[2].text, "Server gone"); // nothing is merged
        EXPECT_NE(entries[1].function.find("handleDisplayCoalescableMessageBox"), std::string::npos);
    }
    {
        // Restricted to warnings and errors: no record.
        ipctest::LogCapture log;
        wxLogLevel previous = wxLog::GetLogLevel();
        wxLog::SetLogLevel(wxLOG_Warning);
        bus::postPayload(EventId::DisplaySingleMessageBox, MessageBoxEvent("quiet", 516));
        zvtest::pumpIdle();
        wxLog::SetLogLevel(previous);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        ipctest::LogCapture log;
        controller->prepareShutdown();
        bus::postPayload(EventId::DisplaySingleMessageBox, MessageBoxEvent("late", 0));
        bus::postPayload(EventId::DisplayCoalescableMessageBox, MessageBoxEvent("late", 0));
        zvtest::pumpIdle();
        EXPECT_TRUE(log.lines().empty());
    }
    // Deleting the controller stops and joins the monitor.
    controller.reset();
    EXPECT_TRUE(monitorStopFlag);
    EXPECT_FALSE(monitorThread.joinable());
}
