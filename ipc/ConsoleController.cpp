/*
 * Writes message-box events to the log as plain messages. The constructor binds a handler to each
 * of the two box events, and prepareShutdown unbinds them; bound_ records whether that is still to
 * be done.
 */
#include "ipc/ConsoleController.h"

#include <wx/log.h>

#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"

ConsoleController::ConsoleController(const wxString& path, Application* app, bool admin, KernelSide& kernel)
    : Controller(path, app, admin, kernel)
{
    bus::bind(EventId::DisplaySingleMessageBox, &ConsoleController::handleDisplaySingleMessageBox, this);
    bus::bind(EventId::DisplayCoalescableMessageBox, &ConsoleController::handleDisplayCoalescableMessageBox, this);
    bound_ = true;
}

ConsoleController::~ConsoleController()
{
    // A controller deleted without prepareShutdown leaves no handler behind.
    prepareShutdown();
}

void ConsoleController::start()
{
}

void ConsoleController::prepareShutdown()
{
    if (!bound_)
        return;
    // Cleared before unbinding, so the destructor's call after an explicit shutdown returns at
    // once and unbinds nothing twice.
    bound_ = false;
    bus::unbind(EventId::DisplaySingleMessageBox, &ConsoleController::handleDisplaySingleMessageBox, this);
    bus::unbind(EventId::DisplayCoalescableMessageBox, &ConsoleController::handleDisplayCoalescableMessageBox,
                this);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    // An event without a MessageBoxEvent payload is dropped silently, so readPayload is reached
    // only with a payload of that type.
    if (!bus::hasPayload<MessageBoxEvent>(event))
        return;
    MessageBoxEvent box;
    bus::readPayload(event, box);
    // The message is data, not a format; the style does not matter here.
    wxLogMessage("%s", box.message);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    if (!bus::hasPayload<MessageBoxEvent>(event))
        return;
    MessageBoxEvent box;
    bus::readPayload(event, box);
    wxLogMessage("%s", box.message);
}
