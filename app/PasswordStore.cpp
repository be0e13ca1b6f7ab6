/*
 * Turns the password list into escaped text and back, and moves that text to and from disk.
 * Loading opens the path through FileTrust, refuses a file with a problem when the trust is
 * strict, reads it whole and parses it; saving makes the same check, then formats the list and
 * replaces the file. Each call opens the path afresh, so no descriptor or judgement is carried
 * from a load to a later save.
 */
#include "app/PasswordStore.h"

#include <wx/log.h>

#include <unistd.h>

#include <cerrno>

#include "app/FileTrust.h"
#include "app/SettingsFile.h"
#include "payloads/SystemError.h"

const char* const PasswordStore::kHeader = "zvclient-passwords 1";

namespace {

// Escaping keeps raw tabs and line feeds free to act as separators. Going byte by byte works
// because in UTF-8 each byte of a multi-byte character is 0x80 or above, so none can equal a
// backslash or a control character.
void appendEscaped(std::string& out, const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    for (size_t i = 0; i < utf8.length(); ++i)
    {
        const char c = utf8.data()[i];
        switch (c)
        {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

wxString unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size())
        {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next)
        {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default: // "\\" and anything unknown: the character itself
            out += next;
        }
    }
    return wxString::FromUTF8(out.data(), out.size());
}

void logSystemError(const char* what, const wxString& path, int error)
{
    wxLogError("%s %s, error %lu (%s)", what, path, syserr::number(error), syserr::text(error));
}

// Run as root, a file that another user could change (or put in its
// place) is neither read nor written.
bool refused(const FileTrust& trust, const SettingsFile& file)
{
    // Without strict trust a problem does not stop the load or save.
    if (!trust.strict() || file.problem().empty())
        return false;
    wxLogError("Device password file %s is not safe to use as root: %s", file.path(), file.problem());
    return true;
}

} // namespace

PasswordStore::PasswordStore(wxString path) : path_(std::move(path))
{
}

std::string PasswordStore::format(const PasswordList& list)
{
    std::string out = kHeader;
    out += '\n';
    for (const auto& [name, password] : list)
    {
        appendEscaped(out, name);
        out += '\t';
        appendEscaped(out, password);
        out += '\n';
    }
    return out;
}

bool PasswordStore::parse(const std::string& text, PasswordList& out)
{
    out.clear();
    size_t start = 0;
    bool first = true;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        // The last line may lack its line feed; `start` then passes the end and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first)
        {
            first = false;
            // The whole line must match, so a header ending in a carriage return is rejected too.
            if (line != kHeader)
                return false;
            continue;
        }
        if (line.empty())
            continue;
        // The first raw tab separates the fields, since one inside a name is stored as a backslash
        // and "t". Later raw tabs stay in the password.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
        {
            // One line without a tab rejects the whole text, including pairs already read.
            out.clear();
            return false;
        }
        out.emplace_back(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
    }
    // Still true only when the text was empty, which therefore does not count as an empty list;
    // the header alone does.
    return !first;
}

PasswordList PasswordStore::parseEarlierForm(const wxString& text)
{
    std::vector<wxString> pieces;
    size_t start = 0;
    for (;;)
    {
        const size_t comma = text.find(',', start);
        if (comma == wxString::npos)
        {
            if (start < text.length())
                pieces.push_back(text.substr(start)); // an empty piece after a final "," does not count
            break;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    PasswordList list;
    // "a,b,c" gives (a, b) and (c, empty); "a,b," gives just (a, b).
    for (size_t i = 0; i < pieces.size(); i += 2)
        list.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : wxString());
    return list;
}

PasswordStore::LoadResult PasswordStore::load(PasswordList& out) const
{
    out.clear();
    const FileTrust trust(::geteuid());
    const SettingsFile file = trust.open(path_, FileTrust::LastLink::Refuse);
    if (refused(trust, file))
        return LoadResult::Unreadable;
    std::string text;
    int error = 0;
    if (!file.read(&text, &error))
    {
        // Kept apart from other errors and not logged, as having no file yet is normal.
        if (error == ENOENT)
            return LoadResult::Missing;
        logSystemError("Cannot read the saved device passwords in", path_, error);
        return LoadResult::Unreadable;
    }
    if (!parse(text, out))
    {
        wxLogError("The saved device passwords in %s cannot be read, ignoring them", path_);
        out.clear();
        return LoadResult::Unreadable;
    }
    return LoadResult::Loaded;
}

bool PasswordStore::save(const PasswordList& list) const
{
    const FileTrust trust(::geteuid());
    SettingsFile file = trust.open(path_, FileTrust::LastLink::Refuse);
    if (refused(trust, file))
        return false;
    int error = 0;
    // With false, missing directories are not created: the call fails with ENOENT instead.
    if (!file.replace(format(list), false, &error))
    {
        logSystemError("Cannot write the saved device passwords to", path_, error);
        return false;
    }
    return true;
}
