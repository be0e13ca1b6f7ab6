#include "payloads/ServerText.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace servertext {

namespace {

const char kHex[] = "0123456789abcdef";

// The text's characters as one array, without a copy where the library
// keeps them so.
class Characters
{
public:
    explicit Characters(const wxString& text)
#if wxUSE_UNICODE_WCHAR
        : data_(text.wx_str()), size_(text.length())
#else
        : wide_(text.ToStdWstring()), data_(wide_.data()), size_(wide_.size())
#endif
    {
    }
    size_t size() const { return size_; }
    uint32_t operator[](size_t i) const { return static_cast<uint32_t>(data_[i]); }

private:
#if !wxUSE_UNICODE_WCHAR
    std::wstring wide_;
#endif
    const wchar_t* data_;
    size_t size_;
};

bool isControl(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

bool isSeparator(uint32_t code) { return code == 0x2028 || code == 0x2029; }

// Below this every character has its form in a table; above it only the
// two separators differ from the character itself.
constexpr uint32_t kTabled = 0xA0;

// A character's form, at most N units long, in a table for speed: a loop
// writes many millions of them a second, each as one fixed-size copy.
template <class U, size_t N>
struct Form
{
    using Unit = U;
    Unit units[N];
    uint8_t length;
};

// forLog's forms ("\\x7f" at most) and the XML attribute forms ("&#x9f;",
// "&quot;" at most), below kTabled.
using LogForm = Form<wxChar, 4>;
using XmlForm = Form<wxChar, 8>;

template <class F>
F formOf(const char* text)
{
    F form{};
    while (text[form.length])
    {
        form.units[form.length] = static_cast<typename F::Unit>(static_cast<unsigned char>(text[form.length]));
        ++form.length;
    }
    return form;
}

// The characters that delimit the fields of a reply line, written out
// there as control characters are.
bool isReplyDelimiter(uint32_t code) { return code == '(' || code == ')' || code == ','; }

// forLog's form of each character below kTabled; with `delimiters`,
// forReply's.
std::array<LogForm, kTabled> makeLogForms(bool delimiters)
{
    std::array<LogForm, kTabled> table{};
    for (uint32_t code = 0; code < kTabled; ++code)
    {
        char text[8] = {static_cast<char>(code), 0};
        if (code == '\\')
            std::strcpy(text, "\\\\");
        else if (code == '\n')
            std::strcpy(text, "\\n");
        else if (code == '\r')
            std::strcpy(text, "\\r");
        else if (code == '\t')
            std::strcpy(text, "\\t");
        else if (isControl(code) || (delimiters && isReplyDelimiter(code)))
            std::snprintf(text, sizeof text, "\\x%c%c", kHex[code >> 4], kHex[code & 0xF]);
        table[code] = formOf<LogForm>(text);
    }
    return table;
}

const LogForm* logForms()
{
    static const auto forms = makeLogForms(false);
    return forms.data();
}

const LogForm* replyForms()
{
    static const auto forms = makeLogForms(true);
    return forms.data();
}

size_t logLength(const LogForm* forms, uint32_t code)
{
    return code < kTabled ? forms[code].length : isSeparator(code) ? 6 : 1;
}

bool allowedInXml(uint32_t code)
{
    if (code < 0x20)
        return code == 0x09 || code == 0x0A || code == 0x0D;
    if (code >= 0xD800 && code <= 0xDFFF)
        return false;
    return code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
}

// Characters XML carries but that would break a line or work on a terminal
// if written as they are (a parser would also read tab, line feed and
// carriage return back as blanks): a character reference keeps them exactly.
bool xmlReference(uint32_t code)
{
    return code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x7F && code <= 0x9F) || isSeparator(code);
}

// The XML attribute form of each character below kTabled.
const XmlForm* xmlForms()
{
    static const auto forms = [] {
        std::array<XmlForm, kTabled> table{};
        for (uint32_t code = 0; code < kTabled; ++code)
        {
            const uint32_t carried = allowedInXml(code) ? code : 0xFFFD;
            char text[9] = {};
            switch (carried)
            {
            case '&':
                std::strcpy(text, "&amp;");
                break;
            case '<':
                std::strcpy(text, "&lt;");
                break;
            case '>':
                std::strcpy(text, "&gt;");
                break;
            case '"':
                std::strcpy(text, "&quot;");
                break;
            case '\'':
                std::strcpy(text, "&apos;");
                break;
            default:
                if (xmlReference(carried))
                    std::snprintf(text, sizeof text, "&#x%x;", static_cast<unsigned>(carried));
                break;
            }
            if (text[0])
            {
                table[code] = formOf<XmlForm>(text);
            }
            else
            {
                table[code].units[0] = static_cast<wxChar>(carried);
                table[code].length = 1;
            }
        }
        return table;
    }();
    return forms.data();
}

size_t xmlLength(const XmlForm* forms, uint32_t code)
{
    if (code < kTabled)
        return forms[code].length;
    return isSeparator(code) ? 8 : 1;
}

size_t utf8Bytes(uint32_t code) { return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4; }

// Appends the forms of the characters: those below kTabled from the table,
// the line and paragraph separators as `head`, their last digit and
// `tail`, any other character as `other` gives it. Written into a small
// buffer and appended a few thousand characters at a time: one call per
// character would cost more than the writing.
template <size_t N, class Other>
void appendForms(wxString& out, const Characters& in, const Form<wxChar, N>* forms, const char* head, const char* tail,
                 Other other)
{
    wxChar chunk[4096];
    size_t used = 0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (used + 16 > sizeof chunk / sizeof chunk[0])
        {
            out.append(chunk, used);
            used = 0;
        }
        const uint32_t code = in[i];
        if (code < kTabled)
        {
            const Form<wxChar, N>& form = forms[code];
            std::memcpy(chunk + used, form.units, sizeof form.units);
            used += form.length;
        }
        else if (isSeparator(code))
        {
            for (const char* c = head; *c; ++c)
                chunk[used++] = static_cast<wxChar>(*c);
            chunk[used++] = static_cast<wxChar>(code == 0x2028 ? '8' : '9');
            for (const char* c = tail; *c; ++c)
                chunk[used++] = static_cast<wxChar>(*c);
        }
        else
        {
            chunk[used++] = other(code);
        }
    }
    out.append(chunk, used);
}

// The text with each character in its form of `forms`.
wxString writtenOut(const wxString& text, const LogForm* forms)
{
    const Characters in(text);
    size_t total = 0;
    for (size_t i = 0; i < in.size(); ++i)
        total += logLength(forms, in[i]);
    if (total == in.size())
        return text;

    wxString out;
    out.reserve(total);
    appendForms(out, in, forms, "\\u202", "", [](uint32_t code) { return static_cast<wxChar>(code); });
    return out;
}

} // namespace

wxString forLog(const wxString& text) { return writtenOut(text, logForms()); }

wxString forReply(const wxString& text) { return writtenOut(text, replyForms()); }

bool hasControl(const wxString& text)
{
    const Characters in(text);
    for (size_t i = 0; i < in.size(); ++i)
        if (isControl(in[i]))
            return true;
    return false;
}

void appendXmlAttribute(wxString& out, const wxString& text)
{
    const Characters in(text);
    const XmlForm* forms = xmlForms();
    size_t total = 0;
    for (size_t i = 0; i < in.size(); ++i)
        total += xmlLength(forms, in[i]);
    out.reserve(out.length() + total);
    appendForms(out, in, forms, "&#x202", ";",
                [](uint32_t code) { return static_cast<wxChar>(allowedInXml(code) ? code : 0xFFFD); });
}

size_t xmlAttributeBytes(const wxString& text)
{
    const Characters in(text);
    const XmlForm* forms = xmlForms();
    size_t bytes = 0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        const uint32_t code = in[i];
        if (code < kTabled)
        {
            // Every form of more than one unit is ASCII.
            const XmlForm& form = forms[code];
            bytes += form.length > 1 ? form.length : utf8Bytes(static_cast<uint32_t>(form.units[0]));
        }
        else
        {
            bytes += isSeparator(code) ? 8 : utf8Bytes(allowedInXml(code) ? code : 0xFFFD);
        }
    }
    return bytes;
}

} // namespace servertext
