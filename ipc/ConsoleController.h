#pragma once

#include "ipc/Controller.h"

// The controller of the console program: what would be a message box
// becomes one message-level log record.
class ConsoleController : public Controller
{
public:
    // Binds the two message-box handlers on the application object.
    ConsoleController(const wxString& logPath, Application* application, bool adminMode, KernelSide& kernel);
    ~ConsoleController() override;

    void start() override;
    // Unbinds the message-box handlers.
    void prepareShutdown() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    bool bound_ = false;
};
