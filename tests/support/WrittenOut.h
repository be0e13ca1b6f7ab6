#pragma once

// The characters a server may put into its texts that the client writes out
// wherever it shows them (log lines, control replies), and the form each
// takes there, written down by hand: a line feed, carriage return and tab as
// "\n", "\r" and "\t", a backslash doubled, the line and paragraph
// separators as "\u2028" and "\u2029", every other C0 or C1 control and DEL
// as "\x" and two lower-case hex digits.

#include <cstdio>
#include <string>
#include <vector>

namespace zvtest {

// Every C0 control but NUL (a server's text ends at it), DEL, every C1
// control, the two separators and the backslash.
inline std::vector<unsigned> writtenOutCharacters()
{
    std::vector<unsigned> codes;
    for (unsigned code = 1; code < 0x20; ++code)
        codes.push_back(code);
    for (unsigned code = 0x7F; code <= 0x9F; ++code)
        codes.push_back(code);
    codes.insert(codes.end(), {0x2028, 0x2029, '\\'});
    return codes;
}

inline std::string writtenForm(unsigned code)
{
    switch (code)
    {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\\':
        return "\\\\";
    case 0x2028:
        return "\\u2028";
    case 0x2029:
        return "\\u2029";
    default:
        break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", code);
    return text;
}

// The UTF-8 bytes of one character below U+10000.
inline std::string utf8Of(unsigned code)
{
    std::string out;
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// True when the UTF-8 text holds no control character but the line feed
// and no line or paragraph separator: each of its lines is one line to any
// reader.
inline bool onlyLineFeeds(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return false;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return false;
        if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA8") == 0)
            return false;
        if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA9") == 0)
            return false;
    }
    return true;
}

} // namespace zvtest
