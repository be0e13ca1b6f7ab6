#include "payloads/ServerText.h"

namespace servertext {

namespace {

bool isControl(wxUniChar c)
{
    const auto code = c.GetValue();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

} // namespace

wxString forLog(const wxString& text)
{
    bool plain = true;
    for (wxUniChar c : text)
        plain = plain && c != '\\' && !isControl(c);
    if (plain)
        return text;

    wxString out;
    out.reserve(text.length() + 16);
    for (wxUniChar c : text)
    {
        const auto code = c.GetValue();
        if (code == '\\')
            out += "\\\\";
        else if (code == '\n')
            out += "\\n";
        else if (code == '\r')
            out += "\\r";
        else if (code == '\t')
            out += "\\t";
        else if (code == 0x2028 || code == 0x2029)
            out += wxString::Format("\\u%04x", static_cast<unsigned>(code));
        else if (isControl(c))
            out += wxString::Format("\\x%02x", static_cast<unsigned>(code));
        else
            out += c;
    }
    return out;
}

bool hasControl(const wxString& text)
{
    for (wxUniChar c : text)
        if (isControl(c))
            return true;
    return false;
}

} // namespace servertext
