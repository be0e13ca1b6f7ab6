/*
 * Cuts a control request into fields and reads numbers and boolean words from text. parse() relies
 * on trimAscii() and splitKeepingInnerEmpties(); the number readers accept any text and never
 * report an error.
 */
#include "ipc/RequestFields.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

bool isAsciiSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

wxString trimAscii(const wxString& text)
{
    size_t begin = 0, end = text.length();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin);
}

std::vector<wxString> splitKeepingInnerEmpties(const wxString& text, wxUniChar separator)
{
    std::vector<wxString> parts;
    wxString current;
    for (wxUniChar c : text)
    {
        if (c == separator)
        {
            parts.push_back(current);
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    parts.push_back(current);
    while (!parts.empty() && parts.back().empty())
        parts.pop_back();
    return parts;
}

// For " use, 1-2,,5 ,," the fields are "use", " 1-2", "" and "5 ". The command becomes "USE" while
// the arguments keep their blanks, and restAfterSecondComma is ",5 ,,", trailing commas included.
RequestFields RequestFields::parse(const wxString& request)
{
    RequestFields out;
    out.raw = request;
    out.trimmed = trimAscii(request);
    out.fields = splitKeepingInnerEmpties(out.trimmed, ',');
    // Counted after trailing empty fields were dropped: "A,B," gives false, "A,,C" gives true.
    out.hasThirdField = out.fields.size() >= 3;
    if (out.fields.empty())
        out.fields.push_back(wxString());
    out.command = trimAscii(out.fields[0]).Upper();
    if (out.fields.size() > 1)
        out.arg1 = out.fields[1];
    if (out.fields.size() > 2)
        out.arg2 = out.fields[2];
    if (out.fields.size() > 3)
        out.arg3 = out.fields[3];
    int first = out.trimmed.Find(',');
    if (first != wxNOT_FOUND)
    {
        out.restAfterFirstComma = out.trimmed.Mid(first + 1);
        int second = out.restAfterFirstComma.Find(',');
        if (second != wxNOT_FOUND)
            out.restAfterSecondComma = out.restAfterFirstComma.Mid(second + 1);
    }
    return out;
}

int decimalPrefix(const wxString& text)
{
    const std::string bytes = text.utf8_string();
    errno = 0;
    // On overflow strtol returns the nearest long limit, which the comparisons below then clamp to
    // the int range.
    long value = strtol(bytes.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

long portNumber(const wxString& text)
{
    const std::string bytes = text.utf8_string();
    errno = 0;
    long value = strtol(bytes.c_str(), nullptr, 10);
    // Only overflow of a long gives 0 here; 70000 or -1 comes back unchanged, so a port range is
    // the caller's to check.
    if (errno == ERANGE)
        return 0;
    return value;
}

bool isTrueWord(const wxString& text)
{
    return text == "TRUE" || text == "1";
}
