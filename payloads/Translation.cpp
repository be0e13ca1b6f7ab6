/*
 * Finds message texts by scanning the embedded table line by line at each lookup, with no index of
 * the entries. The table text and the current language live in function-local statics that are
 * first built during static initialisation. The language is read and replaced without a lock, so
 * setCurrentLanguage must not run while another thread translates.
 */
#include "payloads/Translation.h"

#include <wx/sstream.h>
#include <wx/txtstrm.h>

#include <cstddef>

extern const unsigned char zv_embedded_language[];
extern const std::size_t zv_embedded_language_size;

namespace {

const wxString& tableText()
{
    // Local to the function so that it is built on first use, even when another file's static
    // initialiser asks for a text first.
    static const wxString table = getResource("language.txt");
    return table;
}

wxString& languageStorage()
{
    static wxString language;
    return language;
}

// Load the table during static initialisation, before the entry point runs,
// so that no two threads ever race to build it.
[[maybe_unused]] const bool tableLoaded = (tableText(), languageStorage(), true);

} // namespace

wxString getResource(const wxString& name)
{
    if (name == "language.txt")
        return wxString::FromUTF8(reinterpret_cast<const char*>(zv_embedded_language), zv_embedded_language_size);
    return wxString();
}

wxString lookupTranslation(const wxString& key, const wxString& language, const wxString& table)
{
    wxStringInputStream stream(table);
    wxTextInputStream input(stream, " \t", wxConvUTF8);
    bool inSection = false;
    while (!stream.Eof())
    {
        const wxString line = input.ReadLine();
        if (!inSection)
        {
            // The whole line must equal the code, so a header with a trailing space would not open
            // its section.
            inSection = line == language;
            continue;
        }
        const int equals = line.Find('=');
        // Stopping here keeps a key missing from this section from being found in the next
        // language's.
        if (equals == wxNOT_FOUND)
            return wxString();
        wxString entryKey = line.Left(equals);
        entryKey.Trim(true).Trim(false);
        if (entryKey != key)
            continue;
        // Only the first "=" splits the line: "A = b=c" gives the key "A" and the text "b=c".
        wxString text = line.Mid(equals + 1);
        text.Trim(true).Trim(false);
        text.Replace("\\n", "\n");
        return text;
    }
    return wxString();
}

wxString lookupTranslation(const wxString& key, const wxString& language)
{
    return lookupTranslation(key, language, tableText());
}

wxString translate(const wxString& key)
{
    wxString text = lookupTranslation(key, currentLanguage());
    // An entry with an empty text counts as missing and falls back as well.
    if (text.empty())
        text = lookupTranslation(key, "EN-US");
    return text.empty() ? key : text;
}

const wxString& currentLanguage() { return languageStorage(); }

void setCurrentLanguage(const wxString& language) { languageStorage() = language; }
