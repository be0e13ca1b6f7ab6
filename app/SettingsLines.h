#pragma once

// The lines of a settings file looked at before the INI library reads them.
// The library misreads some hand-edited lines: it drops everything after a
// NUL byte, fails a check of its own (printed on the console) on an entry
// without a name, and its complaints name no file and count lines without
// the blank ones. Each line it would not understand is handed to it as a
// comment that stands in for the line, and put back byte for byte when the
// store writes the file; what is wrong with a line is reported here, with
// the line's number as an editor shows it.

#include <wx/string.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SettingsLines
{
public:
    struct Problem
    {
        size_t line; // 1-based
        wxString text;
        // True: the library does not see the line (its stand-in instead),
        // and a rewrite keeps it as it was. False: the line is read, and
        // the text says what of it is not used.
        bool kept;
    };

    // `utf8`: the file's text in UTF-8; NUL bytes are allowed.
    explicit SettingsLines(const std::string& utf8);

    // The text to hand the library; taken once (it is a copy of the file).
    std::string takeForLibrary() { return std::move(forLibrary_); }
    const std::vector<Problem>& problems() const { return problems_; }

    // What the library wrote (UTF-8), with each stand-in line replaced by
    // the line it stands for.
    std::string restore(const std::string& written) const;

private:
    void look(const std::string& line, size_t number, std::string* out);

    std::string forLibrary_;
    std::vector<Problem> problems_;
    std::string standInPrefix_;
    std::vector<std::string> kept_;
    // While the lines are looked at: group and entry name -> the line that
    // first set it, and the group of the line.
    std::map<std::pair<std::string, std::string>, size_t> firstSeen_;
    std::string group_;
};
