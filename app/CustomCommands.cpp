/*
 * Sorts custom command texts by their prefix and posts the part after the first comma back on the
 * bus. A "USER," text returns through handleTraceMessages, which sets a flag owned by the caller,
 * so that flag must outlive this object.
 */
#include "app/CustomCommands.h"

#include "payloads/Bus.h"

CustomCommands::CustomCommands(std::atomic<bool>& traceMessages, EnsureClientDriver ensureClientDriver)
    : traceMessages_(traceMessages), ensureClientDriver_(std::move(ensureClientDriver))
{
}

void CustomCommands::setEnsureClientDriver(EnsureClientDriver ensureClientDriver)
{
    ensureClientDriver_ = std::move(ensureClientDriver);
}

void CustomCommands::handleCustomCommand(const wxString& text)
{
    const wxString upper = text.Upper();
    // Taken from the original text, not the upper-case copy, so the command keeps its letter case:
    // "driver,Reset,1" gives "Reset,1".
    const wxString rest = text.AfterFirst(',');
    if (upper.StartsWith("DRIVER,"))
    {
        if (rest.empty())
            return;
        // Posted even when the driver cannot be had: it then reaches no one.
        if (ensureClientDriver_)
            ensureClientDriver_();
        bus::postString(EventId::DriverCommand, rest);
    }
    else if (upper.StartsWith("USER,"))
    {
        if (!rest.empty())
            bus::postString(EventId::TraceMessages, rest);
    }
}

void CustomCommands::handleTraceMessages(const wxString& text)
{
    if (text == "traceMsgs=on")
        traceMessages_ = true;
    else if (text == "traceMsgs=off")
        traceMessages_ = false;
}
