/*
 * Supplies the program's name, version and build stamp from values fixed at compile time.
 */
#include "payloads/ProgramName.h"

wxString getAppDisplayName() { return "Zorvane Client"; }

wxString getAppVersionText() { return ZV_VERSION_TEXT; }

// Set when this source is compiled, so a build that does not recompile it keeps the earlier stamp.
wxString getBuildDate() { return __DATE__; }

wxString getBuildTime() { return __TIME__; }
