#pragma once

#include <wx/string.h>

#include <string>
#include <utility>
#include <vector>

// Saved device passwords in order: (device name "<server part>.<address>", password).
using PasswordList = std::vector<std::pair<wxString, wxString>>;

// The file that keeps the saved device passwords, beside the configuration
// file and readable by the program's own user only (mode 0600). It is
// replaced as a whole on every change: written to a new file, synced, and
// renamed over the old one, so a crash leaves either the old or the new list.
// It is opened, judged and replaced through SettingsFile like the
// configuration, except that a link at its own name is never followed (a
// save replaces the link). Run as root, a file that FileTrust finds wrong is
// neither read nor written.
//
// Format (UTF-8 text): the first line is "zvclient-passwords 1"; every
// further line holds one pair, the name, a tab and the password, in list
// order. Inside name and password a backslash is written "\\", a tab "\t",
// a line feed "\n" and a carriage return "\r". Empty lines are skipped.
class PasswordStore
{
public:
    enum class LoadResult
    {
        Missing,    // no file: no list was stored yet
        Loaded,     // the list was read
        Unreadable, // a file exists but cannot be read or is not in this format
    };

    explicit PasswordStore(wxString path);

    const wxString& path() const { return path_; }
    LoadResult load(PasswordList& out) const;
    // False (after logging why, never what) when the file could not be replaced.
    bool save(const PasswordList& list) const;

    static std::string format(const PasswordList& list);
    // False when the text is not in this format; `out` then holds nothing.
    static bool parse(const std::string& text, PasswordList& out);
    // The earlier form kept in the configuration: names and passwords
    // alternately, separated by ",", with no way to hold a "," itself. A
    // name without a password at the end gets an empty one.
    static PasswordList parseEarlierForm(const wxString& text);

    static const char* const kHeader;

private:
    wxString path_;
};
