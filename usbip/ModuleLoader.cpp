/*
 * Gets the vhci_hcd driver into the kernel when it is not there yet. ensureVhciDriverLoaded goes
 * from the least effort to the most: it looks for the driver, runs modprobe, and then hands the
 * two module files of the first complete place to loadModule. loadModule has grab_file check and
 * read the file and passes both descriptor and contents to the KernelSide. Trouble with a module
 * file is printed and logged where it happens, while the overall cause goes back to the caller as
 * text. Errors travel between these steps in errno, so it is saved before anything else can change
 * it.
 */
#include "usbip/ModuleLoader.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

namespace {

bool exists(const char* path)
{
    struct stat st;
    // lstat does not follow links, so a link that leads nowhere counts as existing and is then
    // reported when loadModule cannot open it.
    return lstat(path, &st) == 0;
}

// Prints the text and logs it as an error.
void report(const ResponseOutput& output, const wxString& text)
{
    // output may be empty; the text then goes to the log alone.
    if (output)
        output(text);
    // Passed as an argument and not as the format, since file names in the text may contain
    // percent signs.
    wxLogError("%s", text);
}

// A file or directory its trusted owner (root) alone may change.
bool trustedBy(const struct stat& st, uid_t owner)
{
    // With the right owner, mode 0644 passes and 0664 does not, because of its group write bit.
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "vhci-hcd.ko" gives ".", "/vhci-hcd.ko" gives "/", and "/system/lib/modules/vhci-hcd.ko" gives
// "/system/lib/modules".
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole module file (the module loader's grab_file step). False
// after reporting the failure.
bool grab_file(const std::string& name, uid_t owner, const ResponseOutput& output, UniqueFd* fdOut,
               std::vector<char>* image)
{
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        // Kept across the report, which may change errno, and put back for loadModule.
        const int error = errno;
        report(output, wxString::Format("Failed to load driver %s, %d (%s)", name, error, syserr::text(error)));
        errno = error;
        return false;
    }
    struct stat st;
    struct stat dirSt;
    // The file is checked through its open descriptor, so the answer is about the very file that
    // is read below, even if the name is given to another one meanwhile. The directory counts too:
    // whoever may write there can replace the file.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trustedBy(st, owner) ||
        stat(directoryOf(name).c_str(), &dirSt) != 0 || !trustedBy(dirSt, owner))
    {
        report(output, wxString::Format("Module file %s skipped: the file and its directory must be owned by root "
                                        "and not writable by group or others",
                                        name));
        errno = EPERM;
        return false;
    }
    const off_t size = st.st_size;
    if (size == 0)
    {
        report(output, wxString::Format("Error, zero byte %s, its probably corrupt", name));
        return false;
    }
    try
    {
        image->assign(static_cast<size_t>(size), 0);
    }
    catch (const std::bad_alloc&)
    {
        report(output, wxString::Format("Failed to allocate memory to load driver %s", name));
        errno = ENOMEM;
        return false;
    }
    size_t total = 0;
    // A read may return less than was asked for, so it is repeated until the size from fstat is
    // reached. A file that ends earlier is refused as incomplete.
    while (total < image->size())
    {
        const ssize_t n = read(fd.get(), image->data() + total, image->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total < image->size())
    {
        const int error = errno;
        report(output, wxString::Format("Failed to read entire driver %s, %d (%s)", name, error, syserr::text(error)));
        image->clear();
        errno = error;
        return false;
    }
    *fdOut = std::move(fd);
    return true;
}

} // namespace

// For module insertion some error numbers have a meaning of their own: the general text for ENOENT
// would speak of a missing file where a symbol is missing.
wxString initModuleErrorText(int error)
{
    switch (error)
    {
    case ENOEXEC:
        return "Invalid module format";
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case EINVAL:
        return "Invalid parameters";
    default:
        return syserr::text(error);
    }
}

bool loadModule(const wxString& path, KernelSide& kernel, const ResponseOutput& output)
{
    const std::string name(path.fn_str());
    UniqueFd fd;
    std::vector<char> image;
    if (!grab_file(name, kernel.moduleFileOwner(), output, &fd, &image))
    {
        const int error = errno;
        report(output, wxString::Format("Cannot read '%s': %s", path, syserr::text(error)));
        return false;
    }
    const int result = kernel.insertModule(fd.get(), image.data(), image.size());
    // Taken before fd.reset(), whose close may change errno.
    const int error = errno;
    fd.reset();
    if (result == 0)
        return true;
    report(output, wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not compiled "
                                    "with dynamic module loading functionality",
                                    path, result, initModuleErrorText(error)));
    return false;
}

// The checks follow the course of a run, and the first step that failed gives the text. The last
// line is reached only after a clean exit, and fits because the caller asks only when the driver
// is still absent.
wxString modprobeFailureText(const KernelSide::ModprobeResult& result)
{
    if (!result.found)
        return "no modprobe program and no module files to load";
    if (result.startError != 0)
        return wxString::Format("cannot run modprobe: error %d (%s)", result.startError,
                                syserr::text(result.startError));
    if (result.termSignal != 0)
        return wxString::Format("modprobe vhci-hcd ended by signal %d", result.termSignal);
    if (result.exitStatus != 0)
    {
        if (result.complaint.empty())
            return wxString::Format("modprobe vhci-hcd failed with exit status %d", result.exitStatus);
        wxString complaint = wxString::FromUTF8(result.complaint.data(), result.complaint.size());
        // An empty result here means that the bytes were not valid UTF-8; they are then taken over
        // one by one so the complaint is not lost.
        if (complaint.empty())
            complaint = wxString::From8BitData(result.complaint.data(), result.complaint.size());
        return complaint;
    }
    return "modprobe vhci-hcd succeeded but no vhci_hcd driver appeared";
}

// True only if the driver was seen in the kernel. cause may be null and is written only on
// failure.
bool ensureVhciDriverLoaded(KernelSide& kernel, const ResponseOutput& output, wxString* cause)
{
    wxString why;
    const bool loaded = [&] {
        if (kernel.vhciDriverPresent())
            return true;
        const KernelSide::ModprobeResult modprobe = kernel.runModprobe();
        // The presence of the driver decides, not modprobe's exit status. Its result is used only
        // to word the cause.
        if (kernel.vhciDriverPresent())
            return true;
        // Stays the cause if no place holds both files; an attempt with module files replaces it.
        why = modprobeFailureText(modprobe);

        // The first place that holds both files.
        for (const KernelSide::ModuleFiles& files : kernel.moduleFileCandidates())
        {
            if (!exists(files.core.c_str()) || !exists(files.vhci.c_str()))
                continue;
            // usbip-core first: vhci-hcd depends on it. A failure was
            // reported in full by loadModule.
            for (const std::string& file : {files.core, files.vhci})
            {
                if (!loadModule(file, kernel, output))
                {
                    why = wxString::Format("the module file %s could not be loaded", file);
                    return false;
                }
            }
            if (kernel.vhciDriverPresent())
                return true;
            why = "the module files were loaded but no vhci_hcd driver appeared";
            // Later places are not tried once a complete pair has been used.
            return false;
        }
        return false;
    }();
    if (!loaded && cause)
        *cause = why;
    return loaded;
}
