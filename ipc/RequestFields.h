#pragma once

#include <wx/string.h>

#include <vector>

// One control request split into its parts. The request is trimmed of ASCII
// white space at both ends and split at every ","; empty fields at the
// start or between two commas count, commas at the very end give none (a
// request of commas only has one empty field). The command is the first
// field, trimmed and upper-cased; the arguments are the next fields as they
// stand.
struct RequestFields
{
    static RequestFields parse(const wxString& request);

    wxString raw;                   // the request as received
    wxString trimmed;               // the request without white space at its ends
    std::vector<wxString> fields;   // at least one field
    wxString command;
    wxString arg1, arg2, arg3;      // fields 2 to 4, empty when absent
    bool hasThirdField = false;
    wxString restAfterFirstComma;   // of the trimmed request, commas kept
    wxString restAfterSecondComma;
};

// ASCII white space: space, tab, line feed, vertical tab, form feed, CR.
bool isAsciiSpace(wxUniChar c);
wxString trimAscii(const wxString& text);

// The value of the decimal digits at the start of the text after optional
// blanks and a sign, 0 when there are none (atoi; out-of-range values are
// clamped instead of being undefined).
int decimalPrefix(const wxString& text);
// The base-10 number at the start of the text (strtol), 0 when it reads no
// digits or the value does not fit a long.
long portNumber(const wxString& text);
// The boolean words of the configuration commands: "TRUE" or "1".
bool isTrueWord(const wxString& text);
// Splits at every separator; empty entries in the middle are kept, the
// empty ones at the end are dropped (an empty text gives no entry).
std::vector<wxString> splitKeepingInnerEmpties(const wxString& text, wxUniChar separator);
