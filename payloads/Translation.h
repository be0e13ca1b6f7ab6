#pragma once

// The embedded data files and the translation of message keys.
//
// The translation table "language.txt" is built into the executable. It is a
// run of sections: a header line holding exactly a language code ("EN-US"),
// then entry lines "KEY<tabs or spaces>= text", ended by the first line
// without "=" (in practice the empty line before the next header). Inside a
// text the two characters backslash and "n" stand for a line break.

#include <wx/string.h>

// The content of the embedded file of exactly that name ("language.txt"),
// decoded from UTF-8; the empty text for any other name.
wxString getResource(const wxString& name);

// The text stored for `key` in the section `language` of the embedded table,
// with its line-break escapes resolved; empty when the section or the key is
// not there (or the stored text is empty).
wxString lookupTranslation(const wxString& key, const wxString& language);

// The same search over a table text of the caller's.
wxString lookupTranslation(const wxString& key, const wxString& language, const wxString& table);

// The text to show for `key`: the current language's, else the "EN-US" one,
// else the key itself. Takes no lock: the table never changes and the
// current language is set once at start-up, before any other thread runs.
wxString translate(const wxString& key);

// The current language: empty until start-up sets it once.
const wxString& currentLanguage();
void setCurrentLanguage(const wxString& language);
