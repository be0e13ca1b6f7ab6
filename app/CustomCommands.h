#pragma once

#include <wx/string.h>

#include <atomic>
#include <functional>

// The custom commands of the control interface: "DRIVER,<command>" goes to
// the client driver (DriverCommand), creating the driver when none exists;
// "USER,<switch>" goes to the application's own switches (TraceMessages),
// of which "traceMsgs=on" and "traceMsgs=off" switch the message trace.
class CustomCommands
{
public:
    // Makes sure a client driver exists; false when none can be had.
    using EnsureClientDriver = std::function<bool()>;

    CustomCommands(std::atomic<bool>& traceMessages, EnsureClientDriver ensureClientDriver);

    void setEnsureClientDriver(EnsureClientDriver ensureClientDriver);

    // Bus handler of CustomCommand (main thread). The prefix is compared in
    // any letter case; an empty part after its comma does nothing, and so
    // does any other text.
    void handleCustomCommand(const wxString& text);
    // Bus handler of TraceMessages: exactly "traceMsgs=on" or
    // "traceMsgs=off"; any other text changes nothing.
    void handleTraceMessages(const wxString& text);

private:
    std::atomic<bool>& traceMessages_;
    EnsureClientDriver ensureClientDriver_;
};
