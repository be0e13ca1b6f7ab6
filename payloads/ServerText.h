#pragma once

// Texts that servers and other peers send (names, serials, product strings,
// messages), on their way into the log, the replies of the control
// interface, the client state document and settings keys. A peer chooses
// every byte of them: a line break in one would start a line of its own in
// the log file, where it could pass for a record of the program, or in a
// reply, where a script could take it for a server or a device of the
// reply's own; in a settings key it would break the settings file's lines.
//
// A peer also chooses their length: each writer here takes time linear in
// it, a few nanoseconds a character, with no formatting call per character.

#include <wx/string.h>

#include <string>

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

// The text as a line of a control reply shows it (LIST, DEVICE INFO,
// SERVER INFO): as forLog writes it, and the characters that delimit the
// fields of those lines written out the same way: "(" and ")" as "\x28" and
// "\x29", which enclose an address, a port or a note, and "," as "\x2c",
// which ends a name in a request. So a name holding "(myhub.1)" cannot pass
// for the address of another device, and every name a reply shows can be
// passed back in a request as it stands.
wxString forReply(const wxString& text);

// Whether the text holds a character that forLog writes out, other than a
// backslash. Such a text is never made part of a settings key.
bool hasControl(const wxString& text);

// Appends the text as the value of an XML attribute, so that a parser
// gives back exactly the text and the element stays on its line: the five
// entities for & < > " ', character references ("&#x9;", lower-case hex)
// for tab, line feed, carriage return, DEL, the C1 controls and the line and
// paragraph separators, and U+FFFD for what XML 1.0 cannot carry at all (the
// other C0 controls, surrogates, U+FFFE, U+FFFF, beyond U+10FFFF).
void appendXmlAttribute(wxString& out, const wxString& text);
// The UTF-8 bytes that appendXmlAttribute writes for the text.
size_t xmlAttributeBytes(const wxString& text);

} // namespace servertext
