#include "app/FileTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "app/SettingsFile.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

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

void splitInto(const std::string& path, std::deque<std::string>* parts)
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
    parts->insert(parts->begin(), pieces.begin(), pieces.end());
}

std::string parentOf(const std::string& dir)
{
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Why a file with more than one name may not be used: whoever may add
// entries to its directory, sticky or not, may have linked someone else's
// file there (a hard link has no owner of its own, and with
// fs.protected_hardlinks off anyone may link any file). Empty when the file
// has one name or nobody but the directory's owner may add one.
wxString otherNames(const struct stat& file, const struct stat& directory, const std::string& directoryPath)
{
    if (file.st_nlink <= 1 || (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return wxString();
    return wxString::Format("it has %lu hard links and its directory %s is writable by %s",
                            static_cast<unsigned long>(file.st_nlink), directoryPath,
                            (directory.st_mode & S_IWOTH) != 0 ? "others" : "its group");
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

wxString cannotExamine(const std::string& path, int error)
{
    return wxString::Format("%s cannot be examined: error %d (%s)", path, error, syserr::text(error));
}

wxString linkProblem(const std::string& link, uid_t owner, bool last, bool throughLink)
{
    const unsigned user = static_cast<unsigned>(owner);
    if (!last)
        return wxString::Format("its directory %s is a symbolic link owned by user %u", link, user);
    if (throughLink)
        return wxString::Format("the symbolic link %s is owned by user %u", link, user);
    return wxString::Format("it is a symbolic link owned by user %u", user);
}

// The walk of FileTrust::open: `parts_` fills as it goes, the first problem
// found is kept, and the walk goes on past problems of trust (the caller
// decides about them) but not past a path it cannot follow.
class Walk
{
public:
    Walk(const FileTrust& trust, const wxString& path) : trust_(trust) { parts_.path = path; }

    SettingsFile run(FileTrust::LastLink lastLink)
    {
        std::string start(parts_.path.fn_str());
        if (start.empty() || start[0] != '/')
        {
            char cwd[4096];
            if (!::getcwd(cwd, sizeof cwd))
            {
                const int error = errno;
                return fail("its directory cannot be found", error);
            }
            start = join(cwd, start);
        }
        std::deque<std::string> left;
        splitInto(start, &left);
        if (!enterRoot())
            return done();
        int links = 0;
        bool throughLink = false; // the names left came from a link's text
        while (!left.empty())
        {
            const std::string name = left.front();
            left.pop_front();
            const bool last = left.empty();
            if (name == ".")
                continue;
            if (name == "..")
            {
                if (!enterParent())
                    return done();
                continue;
            }
            const std::string next = join(at_, name);
            UniqueFd entry(::openat(parts_.directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!entry)
            {
                const int error = errno;
                if (error == ENOENT)
                    return missing(name, left);
                return fail(cannotExamine(next, error), error);
            }
            struct stat st;
            if (::fstat(entry.get(), &st) != 0)
                return failOn(next, errno);
            if (S_ISLNK(st.st_mode))
            {
                if (st.st_uid != 0 && st.st_uid != trust_.owner())
                    note(linkProblem(next, st.st_uid, last, throughLink));
                if (last && lastLink == FileTrust::LastLink::Refuse)
                {
                    // The name stays where it is: a later replace puts a file
                    // in the link's place.
                    parts_.name = name;
                    parts_.error = ELOOP;
                    return done();
                }
                if (++links > kMaxLinks)
                    return fail("it lies behind too many symbolic links", ELOOP);
                std::string target;
                if (!readLink(entry.get(), st, &target))
                    return fail(wxString::Format("the link %s cannot be read", next), EINVAL);
                splitInto(target, &left);
                throughLink = true;
                if (target[0] == '/' && !enterRoot())
                    return done();
                continue;
            }
            if (last)
            {
                if (!S_ISREG(st.st_mode))
                    return fail(wxString::Format("%s is not a regular file", next),
                                S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
                // Opened for reading only now that it is known to be a
                // regular file (no FIFO or device is ever opened); what is
                // judged is this descriptor.
                UniqueFd file(::openat(parts_.directory.get(), name.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                if (!file && (errno == ELOOP || errno == ENOENT) && ++links <= kMaxLinks)
                {
                    left.push_front(name); // changed meanwhile: look again
                    continue;
                }
                if (!file)
                {
                    const int error = errno;
                    return fail(wxString::Format("it cannot be opened: error %d (%s)", error, syserr::text(error)),
                                error);
                }
                if (::fstat(file.get(), &st) != 0)
                    return failOn(next, errno);
                if (!S_ISREG(st.st_mode))
                    return fail(wxString::Format("%s is not a regular file", next), EINVAL);
                if (st.st_uid != trust_.owner())
                    note(wxString::Format("it is owned by user %u", static_cast<unsigned>(st.st_uid)));
                else if (const wxString why = writers(st, trust_.owner(), false); !why.empty())
                    note("it " + why);
                if (const wxString why = otherNames(st, directoryStat_, at_); !why.empty())
                    note(why);
                parts_.name = name;
                parts_.file = std::move(file);
                return done();
            }
            if (!S_ISDIR(st.st_mode))
                return fail(wxString::Format("%s is not a directory", next), ENOTDIR);
            if (const wxString why = trust_.directoryProblem(st); !why.empty())
                note(wxString::Format("its directory %s %s", next, why));
            parts_.directory = std::move(entry);
            directoryStat_ = st;
            at_ = next;
        }
        return fail(wxString::Format("%s is a directory", at_), EISDIR);
    }

private:
    bool enterRoot()
    {
        parts_.directory.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        at_ = "/";
        return judgeDirectory("/");
    }

    // `at_` holds no links, but its parent is looked at again: what is
    // judged is the directory the kernel goes to.
    bool enterParent()
    {
        parts_.directory.reset(::openat(parts_.directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        at_ = parentOf(at_);
        return judgeDirectory(at_);
    }

    bool judgeDirectory(const std::string& path)
    {
        struct stat& st = directoryStat_;
        if (!parts_.directory || ::fstat(parts_.directory.get(), &st) != 0)
        {
            const int error = errno;
            fail(wxString::Format("\"%s\" cannot be examined", path), error);
            return false;
        }
        if (const wxString why = trust_.directoryProblem(st); !why.empty())
            note(wxString::Format("its directory %s %s", path, why));
        return true;
    }

    // The link's text, read from the link that was judged.
    static bool readLink(int link, const struct stat& st, std::string* target)
    {
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlinkat(link, "", &text[0], text.size());
        if (n <= 0 || static_cast<size_t>(n) >= text.size())
            return false;
        text.resize(static_cast<size_t>(n));
        *target = std::move(text);
        return true;
    }

    // The name (or a directory before it) does not exist: the program
    // creates what is missing below the directory reached.
    SettingsFile missing(const std::string& name, std::deque<std::string>& left)
    {
        left.push_front(name);
        while (left.size() > 1)
        {
            std::string piece = left.front();
            left.pop_front();
            if (piece == ".")
                continue;
            if (piece == "..")
            {
                if (parts_.missing.empty())
                    return fail(wxString::Format("its directory %s cannot be found", join(at_, name)), ENOENT);
                parts_.missing.pop_back();
                continue;
            }
            parts_.missing.push_back(std::move(piece));
        }
        if (left.front() == "." || left.front() == "..")
            return fail(wxString::Format("%s is a directory", join(at_, left.front())), EISDIR);
        parts_.name = left.front();
        return done();
    }

    void note(const wxString& problem)
    {
        if (parts_.problem.empty())
            parts_.problem = problem;
    }

    SettingsFile failOn(const std::string& path, int error) { return fail(cannotExamine(path, error), error); }

    SettingsFile fail(const wxString& problem, int error)
    {
        note(problem);
        parts_.directory.reset();
        parts_.file.reset();
        parts_.error = error ? error : EINVAL;
        return done();
    }

    SettingsFile done()
    {
        parts_.directoryPath = wxString(at_.c_str(), wxConvFile);
        return SettingsFile(trust_, std::move(parts_));
    }

    const FileTrust& trust_;
    SettingsFile::Parts parts_;
    std::string at_ = "/";
    struct stat directoryStat_ = {}; // of parts_.directory, as judged
};

} // namespace

SettingsFile FileTrust::open(const wxString& path, LastLink lastLink) const { return Walk(*this, path).run(lastLink); }

wxString FileTrust::problem(const wxString& path) const { return open(path).problem(); }

wxString FileTrust::directoryProblem(const struct stat& st) const { return writers(st, owner_, true); }
