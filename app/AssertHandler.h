#pragma once

#include <wx/string.h>

// The program's handler of failed checks (its own and the library's),
// installed first thing in main. It reports the check to the system log (at
// error priority) and to standard error, always as plain text, and returns:
// a failed check never ends the program. Safe on any thread.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);

// The text assertHandler reports:
// "assert:" file "," line "," function "," condition "," message.
wxString assertText(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message);
