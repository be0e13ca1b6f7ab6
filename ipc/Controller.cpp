/*
 * Runs the kernel-event monitor thread for the lifetime of the controller, which starts it on
 * construction and stops and joins it on destruction.
 */
#include "ipc/Controller.h"

#include <wx/log.h>

#include <system_error>

#include "usbip/Globals.h"

Controller::Controller(const wxString& path, Application* app, bool admin, KernelSide& kernel)
    : logPath_(path), application_(app), adminMode_(admin)
{
    monitorStopFlag = false;
    try
    {
        monitorThread = std::thread(linuxMonitoringThreadRoutine, &kernel);
        monitorStarted_ = true;
    }
    catch (const std::system_error& e)
    {
        // The program works on without OS-device reports.
        wxLogMessage("Kernel-event monitor cannot be started (%s)", e.what());
    }
}

Controller::~Controller()
{
    // The stop must be requested before join, which otherwise waits for a thread still running.
    requestMonitorStop();
    if (monitorStarted_ && monitorThread.joinable())
        monitorThread.join();
}
