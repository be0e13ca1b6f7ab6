#pragma once

// Texts that servers and other peers send (names, serials, product strings,
// messages), on their way into the log, the replies of the control
// interface and settings keys. A peer chooses every byte of them: a line
// break in one would start a line of its own in the log file, where it could
// pass for a record of the program, or in a reply, where a script could take
// it for a server or a device of the reply's own; in a settings key it would
// break the settings file's lines.

#include <wx/string.h>

namespace servertext {

// The text with its control characters written out, so that it stays on
// the one log line or reply line it is put in: a backslash as "\\", a line feed, a
// carriage return and a tab as "\n", "\r" and "\t", every other character
// of the C0 and C1 control ranges and DEL as "\x" and two lower-case hex
// digits, and the line and paragraph separators as "\u2028" and "\u2029".
// Every other character stays as it is. Each written-out form begins with
// a backslash and every backslash of the text is doubled, so the form reads
// back to exactly one text.
wxString forLog(const wxString& text);

// Whether the text holds a character that forLog writes out, other than a
// backslash. Such a text is never made part of a settings key.
bool hasControl(const wxString& text);

} // namespace servertext
