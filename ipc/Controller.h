#pragma once

#include <wx/event.h>
#include <wx/string.h>

class Application;
class KernelSide;

// The user-interface controller the application owns. It also owns the
// kernel-event monitor thread: constructing a controller starts the
// monitor (on the kernel side given, which outlives the controller),
// destroying it stops and joins the monitor.
class Controller : public wxEvtHandler
{
public:
    Controller(const wxString& logPath, Application* application, bool adminMode, KernelSide& kernel);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Called once the connection manager exists.
    virtual void start() = 0;
    // Called in the last step of the shutdown, before deletion.
    virtual void prepareShutdown() = 0;

protected:
    wxString logPath_;
    Application* application_;
    bool adminMode_;

private:
    bool monitorStarted_ = false;
};
