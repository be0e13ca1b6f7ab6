/*
 * Reads, replaces, removes and tightens the mode of one settings file through descriptors that
 * were opened beforehand. Reading uses the file's descriptor, while replacing and removing act on
 * a name relative to the directory's descriptor. Missing directories are created one level at a
 * time, and the directory descriptor moves down with each. After a replace or remove the file
 * descriptor is closed, so reading the new content needs a newly opened SettingsFile.
 */
#include "app/SettingsFile.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "payloads/SystemError.h"

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPrivateDirectoryMode = 0700;

bool writeAll(int fd, const std::string& data)
{
    // A write may take only part of the data, so the loop goes on from the bytes already accepted.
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

// A name for the new file beside `name` that nobody can guess ahead.
std::string temporaryName(const std::string& name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    {
        // Not secret then, only unlikely: O_EXCL still refuses a name taken.
        const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL ^
                                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&name));
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(mix >> (i * 8));
    }
    std::string out = name + ".";
    // The size less one leaves out the terminating NUL: 62 characters, so byte 65 gives index 3,
    // "d".
    for (unsigned char byte : random)
        out += kLetters[byte % (sizeof kLetters - 1)];
    return out;
}

} // namespace

// With no directory open, read, replace and remove all fail with this ENOENT.
SettingsFile::SettingsFile() : trust_(::geteuid()) { parts_.error = ENOENT; }

SettingsFile::SettingsFile(const FileTrust& trust, Parts parts) : trust_(trust), parts_(std::move(parts)) {}

bool SettingsFile::usable() const { return parts_.directory.valid(); }

bool SettingsFile::read(std::string* bytes, int* error) const
{
    bytes->clear();
    if (!parts_.file)
    {
        *error = parts_.error ? parts_.error : ENOENT;
        return false;
    }
    char buffer[8192];
    for (off_t at = 0;;)
    {
        // Reading at an explicit offset leaves the descriptor's own position alone, so a second
        // read starts at the beginning again.
        const ssize_t n = ::pread(parts_.file.get(), buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            *error = errno;
            // Drops what was read so far: a failed read never hands back half a file.
            bytes->clear();
            return false;
        }
        if (n == 0)
            return true;
        bytes->append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

int SettingsFile::makePrivate(const wxString& what) const
{
    struct stat st;
    // Nothing to do, and nothing logged, for a missing or non-regular file, another owner's file,
    // or one with no group or other bits.
    if (!parts_.file || ::fstat(parts_.file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != trust_.owner() ||
        (st.st_mode & 077) == 0)
        return -1;
    const int before = static_cast<int>(st.st_mode & 07777);
    if (st.st_nlink > 1)
    {
        // Another name may be what some other program relies on.
        wxLogWarning("%s %s is open to other users (mode %04o) but has %lu hard links: left as it is, since its other "
                     "names would change too",
                     what, parts_.path, before, static_cast<unsigned long>(st.st_nlink));
        return -1;
    }
    // Masking clears the group and other bits without adding any: 0644 becomes 0600, 0755 becomes
    // 0700.
    if (::fchmod(parts_.file.get(), st.st_mode & 0700) != 0)
    {
        // Saved first, because logging may change errno.
        const int error = errno;
        wxLogWarning("%s %s is open to other users (mode %04o) and cannot be made private: error %d (%s)", what,
                     parts_.path, before, error, syserr::text(error));
        return -1;
    }
    wxLogMessage("%s %s was open to other users (mode %04o): made it owner-only (mode %04o)", what, parts_.path, before,
                 static_cast<int>(st.st_mode & 0700));
    return before;
}

bool SettingsFile::makeDirectories(int* error)
{
    while (!parts_.missing.empty())
    {
        const std::string& name = parts_.missing.front();
        // An existing entry is accepted here and checked by the open below, which fails if it is a
        // link or not a directory.
        if (::mkdirat(parts_.directory.get(), name.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
        {
            *error = errno;
            return false;
        }
        // Made by this program, or by someone else in the meantime: judged
        // as every directory on the way.
        UniqueFd made(::openat(parts_.directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!made || ::fstat(made.get(), &st) != 0)
        {
            *error = errno;
            return false;
        }
        // Avoids a double slash directly below the root.
        const wxString path = parts_.directoryPath == "/" ? "/" + name : parts_.directoryPath + "/" + name;
        if (const wxString why = trust_.directoryProblem(st); trust_.strict() && !why.empty())
        {
            wxLogError("Directory %s of %s %s: not using it", path, parts_.path, why);
            *error = EPERM;
            return false;
        }
        parts_.directory = std::move(made);
        parts_.directoryPath = path;
        // Erased last, since `name` refers to this element. If a later level fails, the levels
        // already made stay off the list and a retry continues below them.
        parts_.missing.erase(parts_.missing.begin());
    }
    return true;
}

// The old file keeps its name until the rename, so a failure before that leaves it untouched.
// `error` has meaning only when the result is false; success may leave any value in it.
bool SettingsFile::replace(const std::string& bytes, bool createDirectories, int* error)
{
    if (!usable())
    {
        *error = parts_.error ? parts_.error : EPERM;
        return false;
    }
    if (!parts_.missing.empty() && (!createDirectories || !makeDirectories(error)))
    {
        if (!createDirectories)
            *error = ENOENT;
        return false;
    }
    const int directory = parts_.directory.get();
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt)
    {
        temporary = temporaryName(parts_.name);
        fd.reset(
            ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
        // Only a name already taken is worth another try; other errors would come back each time.
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
    {
        *error = errno;
        return false;
    }
    // The mode asked for at creation passes through the umask.
    bool ok = ::fchmod(fd.get(), kPrivateMode) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    *error = errno;
    // Closing can report a late write error, but it must not overwrite the error of an earlier
    // step.
    if (fd.close() != 0 && ok)
    {
        ok = false;
        *error = errno;
    }
    if (ok && ::renameat(directory, temporary.c_str(), directory, parts_.name.c_str()) != 0)
    {
        ok = false;
        *error = errno;
    }
    if (!ok)
    {
        ::unlinkat(directory, temporary.c_str(), 0);
        return false;
    }
    // This descriptor still refers to the replaced file. From here exists() is false and read()
    // gives ENOENT.
    parts_.file.reset();
    parts_.error = 0;
    // Makes the rename itself durable.
    const UniqueFd synced(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is not checked: the new file already has the name.
    if (synced)
        ::fsync(synced.get());
    return true;
}

bool SettingsFile::remove(int* error)
{
    if (!usable())
    {
        *error = parts_.error ? parts_.error : EPERM;
        return false;
    }
    parts_.file.reset();
    // If its directory does not exist, neither does the file, so there is nothing to unlink.
    if (!parts_.missing.empty())
        return true;
    if (::unlinkat(parts_.directory.get(), parts_.name.c_str(), 0) != 0 && errno != ENOENT)
    {
        *error = errno;
        return false;
    }
    return true;
}
