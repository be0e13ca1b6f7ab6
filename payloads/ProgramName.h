#pragma once

// The program's name and version as it shows them.

#include <wx/string.h>

// "Zorvane Client": the start line, service messages, the system-log
// identity, the command-line logo and the HELP reply.
wxString getAppDisplayName();

// "6.0.2"
wxString getAppVersionText();
// The build's date and time ("Jul 29 2026", "08:46:44").
wxString getBuildDate();
wxString getBuildTime();
