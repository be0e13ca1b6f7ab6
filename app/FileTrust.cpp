#include "app/FileTrust.h"

#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "payloads/SystemError.h"

namespace {

// How many symbolic links one path may pass through (the kernel's limit).
constexpr int kMaxLinks = 40;

// Why a file or directory that others could change is no good; empty when
// nobody but root and `owner` can.
wxString writers(const struct stat& st, uid_t owner, bool directory)
{
    if (st.st_uid != owner && st.st_uid != 0)
        return wxString::Format("is owned by user %u", static_cast<unsigned>(st.st_uid));
    if (directory && (st.st_mode & S_ISVTX) != 0)
        return wxString();
    if ((st.st_mode & S_IWOTH) != 0)
        return directory ? "is writable by others (and has no sticky bit)" : "is writable by others";
    if ((st.st_mode & S_IWGRP) != 0)
        return directory ? "is writable by its group (and has no sticky bit)" : "is writable by its group";
    return wxString();
}

void splitInto(const std::string& path, std::deque<std::string>* parts, bool atFront)
{
    std::deque<std::string> pieces;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (atFront)
        parts->insert(parts->begin(), pieces.begin(), pieces.end());
    else
        parts->insert(parts->end(), pieces.begin(), pieces.end());
}

std::string parentOf(const std::string& dir)
{
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

} // namespace

wxString FileTrust::problem(const wxString& path) const
{
    std::string start(path.fn_str());
    if (start.empty() || start[0] != '/')
    {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return "its directory cannot be found";
        start = join(cwd, start);
    }

    // Walks the path from "/", judging each directory before looking at its
    // entries; a link's target is put in front of what is left.
    std::deque<std::string> left;
    splitInto(start, &left, false);
    std::string at = "/";
    struct stat st;
    if (::stat("/", &st) != 0)
        return "\"/\" cannot be examined";
    if (const wxString why = writers(st, owner_, true); !why.empty())
        return wxString::Format("its directory / %s", why);
    int links = 0;
    while (!left.empty())
    {
        const std::string name = left.front();
        left.pop_front();
        const bool last = left.empty();
        if (name == ".")
            continue;
        if (name == "..")
        {
            at = parentOf(at); // `at` holds no links: its parent is judged already
            continue;
        }
        const std::string next = join(at, name);
        if (::lstat(next.c_str(), &st) != 0)
        {
            if (errno == ENOENT)
                return wxString(); // created by the program, owner-only
            const int error = errno;
            return wxString::Format("%s cannot be examined: error %d (%s)", next, error, syserr::text(error));
        }
        if (S_ISLNK(st.st_mode))
        {
            if (++links > kMaxLinks)
                return "it lies behind too many symbolic links";
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlink(next.c_str(), &target[0], target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size())
                return wxString::Format("the link %s cannot be read", next);
            target.resize(static_cast<size_t>(n));
            splitInto(target, &left, true);
            if (target[0] == '/')
                at = "/";
            continue;
        }
        if (last)
        {
            if (!S_ISREG(st.st_mode))
                return wxString::Format("%s is not a regular file", next);
            if (st.st_uid != owner_)
                return wxString::Format("it is owned by user %u", static_cast<unsigned>(st.st_uid));
            if (const wxString why = writers(st, owner_, false); !why.empty())
                return "it " + why;
            return wxString();
        }
        if (!S_ISDIR(st.st_mode))
            return wxString::Format("%s is not a directory", next);
        if (const wxString why = writers(st, owner_, true); !why.empty())
            return wxString::Format("its directory %s %s", next, why);
        at = next;
    }
    return wxString::Format("%s is a directory", at);
}

int FileTrust::makePrivate(const wxString& path, const wxString& what) const
{
    const wxScopedCharBuffer native = path.fn_str();
    struct stat st;
    if (::stat(native.data(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_ || (st.st_mode & 077) == 0)
        return -1;
    const int before = static_cast<int>(st.st_mode & 07777);
    if (::chmod(native.data(), st.st_mode & 0700) != 0)
    {
        const int error = errno;
        wxLogWarning("%s %s is open to other users (mode %04o) and cannot be made private: error %d (%s)", what, path,
                     before, error, syserr::text(error));
        return -1;
    }
    wxLogMessage("%s %s was open to other users (mode %04o): made it owner-only (mode %04o)", what, path, before,
                 static_cast<int>(st.st_mode & 0700));
    return before;
}
