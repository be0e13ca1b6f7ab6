#pragma once

// Program-wide values of the entry sequence.

#include <wx/string.h>

// The exit code main returns; set only by the control invocation.
extern int exitCode;
// Set by main just before it hands over to the library; the application
// factory builds nothing while it is false.
extern bool mainEntered;

// "Zorvane Client": the start line, service messages, the system-log
// identity, the command-line logo and the HELP reply.
wxString getAppDisplayName();

// "6.0.2"
wxString getAppVersionText();
// The build's date and time ("Jul 29 2026", "08:46:44").
wxString getBuildDate();
wxString getBuildTime();
