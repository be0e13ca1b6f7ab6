#pragma once

#include <wx/string.h>

#include <cstddef>

// Appends the decimal digits of a number: the reports write several for
// every device while every other command waits, and a format call for each
// would cost more than the rest of the line.
inline void appendDecimal(wxString& text, unsigned long long value)
{
    wchar_t digits[24];
    size_t at = sizeof digits / sizeof digits[0];
    do
    {
        digits[--at] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    text.append(digits + at, sizeof digits / sizeof digits[0] - at);
}
