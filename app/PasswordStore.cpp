#include "app/PasswordStore.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

const char* const PasswordStore::kHeader = "zvclient-passwords 1";

namespace {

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

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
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
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first)
        {
            first = false;
            if (line != kHeader)
                return false;
            continue;
        }
        if (line.empty())
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
        {
            out.clear();
            return false;
        }
        out.emplace_back(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
    }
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
    for (size_t i = 0; i < pieces.size(); i += 2)
        list.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : wxString());
    return list;
}

PasswordStore::LoadResult PasswordStore::load(PasswordList& out) const
{
    out.clear();
    UniqueFd fd(::open(path_.fn_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
    {
        if (errno == ENOENT)
            return LoadResult::Missing;
        logSystemError("Cannot read the saved device passwords in", path_, errno);
        return LoadResult::Unreadable;
    }
    struct stat info;
    std::string text;
    bool ok = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    while (ok)
    {
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    fd.reset();
    if (!ok || !parse(text, out))
    {
        wxLogError("The saved device passwords in %s cannot be read, ignoring them", path_);
        out.clear();
        return LoadResult::Unreadable;
    }
    return LoadResult::Loaded;
}

bool PasswordStore::save(const PasswordList& list) const
{
    const std::string data = format(list);
    std::string temp = std::string(path_.fn_str()) + ".XXXXXX";
    UniqueFd fd(::mkostemp(&temp[0], O_CLOEXEC)); // created with mode 0600
    if (!fd)
    {
        logSystemError("Cannot write the saved device passwords to", path_, errno);
        return false;
    }
    bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    int error = errno;
    if (fd.close() != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path_.fn_str()) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        ::unlink(temp.c_str());
        logSystemError("Cannot write the saved device passwords to", path_, error);
        return false;
    }
    // Make the rename itself durable.
    const wxString dir = wxFileName(path_).GetPath();
    const UniqueFd dirFd(
        ::open(dir.empty() ? "." : static_cast<const char*>(dir.fn_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd)
        ::fsync(dirFd.get());
    return true;
}
