#pragma once

// The lines of a settings file looked at before the INI library reads them.
// The library misreads some hand-edited lines: it drops everything after a
// NUL byte, fails a check of its own (printed on the console) on an entry
// without a name, and its complaints name no file and count lines without
// the blank ones, which it drops. Each line it would not understand is handed to it as a
// comment that stands in for the line, and put back byte for byte when the
// store writes the file; what is wrong with a line is reported here, with
// the line's number as an editor shows it.
//
// The library writes every line it keeps as it read it, but ends each with
// "\n": a line ending in "\r\n" or a lone "\r" (which the library takes for
// a line end, as an old Mac editor would) would lose its "\r" on the next
// write. So every line's own end is kept too, and put back on each line the
// library writes unchanged.

#include <wx/string.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SettingsLines
{
public:
    // A longer line is not read (it is kept): the library's reading of one
    // line takes many times its size in memory.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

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
    // How many lines the library does not see (kept as they are).
    size_t unreadLines() const { return unread_; }

    // What the library wrote (UTF-8), with each stand-in line replaced by
    // the line it stands for and each line it wrote unchanged ending as it
    // did in the file; a new line ends as most lines of the file do. What
    // it returns is what the next call compares with.
    std::string restore(const std::string& written);

private:
    // One line as the library has it (`text`: the line, or its stand-in)
    // and as the file has it (`raw`: its bytes, its line end included).
    struct Line
    {
        std::string text;
        std::string raw;
    };

    void look(const std::string& line, size_t number, std::string* out);

    std::string forLibrary_;
    std::vector<Problem> problems_;
    std::string standInPrefix_;
    size_t unread_ = 0;
    size_t standIns_ = 0;
    // The file as last written (or read), line by line.
    std::vector<Line> lines_;
    std::string newLineEnd_ = "\n";
    // While the lines are looked at: group and entry name -> the line that
    // first set it, and the group of the line.
    std::map<std::pair<std::string, std::string>, size_t> firstSeen_;
    std::string group_;
};
