#include "app/ConfigStore.h"

#include <wx/convauto.h>
#include <wx/file.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"
#include "payloads/Utf8.h"

namespace {

constexpr const char* kAppName = "zvui";
constexpr mode_t kPrivateMode = 0600;

// Makes sure the file about to be written is private: wxFileConfig writes a
// temporary file and gives it the mode of the file it replaces, so an
// existing file is narrowed to owner-only first and a missing one is created
// with mode 0600. A missing directory is created (owner-only) as well;
// wxFileConfig does not create it and every write would be lost.
void prepareFile(const wxString& path, bool create)
{
    const wxScopedCharBuffer native = path.fn_str();
    struct stat st;
    if (::lstat(native.data(), &st) == 0)
    {
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::chmod(native.data(), st.st_mode & 0700);
        return;
    }
    if (!create)
        return;
    const wxFileName name(path);
    if (!wxFileName::DirExists(name.GetPath()) && !wxFileName::Mkdir(name.GetPath(), 0700, wxPATH_MKDIR_FULL))
        return; // the flush reports the failure
    // Created empty and owner-only; the flush writes it.
    const UniqueFd created(::open(native.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateMode));
}

// After the rename the file must still be owner-only.
void checkFile(const wxString& path)
{
    const wxScopedCharBuffer native = path.fn_str();
    struct stat st;
    if (::lstat(native.data(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        ::chmod(native.data(), st.st_mode & 0700) != 0)
        wxLogWarning("Cannot make config %s private: error %d (%s)", path, errno, syserr::text(errno));
}

// Refuses, with a warning, a key that the store cannot or should not write.
bool refused(const wxString& key)
{
    if (ConfigStore::isValueKey(key))
        return false;
    if (key.empty() || key.Last() == '/')
        wxLogWarning("Setting \"%s\" names a group, not a value: not written", key);
    else
        wxLogWarning("Setting \"%s...\" is nested more than %d levels deep: not written", key.Left(64),
                     ConfigStore::kMaxKeyDepth);
    return true;
}

// True when text behind a byte-order mark decodes in the encoding the mark
// names and encodes back (a lone UTF-16 surrogate does not).
bool roundTrips(const std::string& bytes)
{
    wxConvAuto conv; // once it has read the mark, it writes in that encoding
    size_t wideLength = 0;
    const wxWCharBuffer wide = conv.cMB2WC(bytes.data(), bytes.size(), &wideLength);
    return wide.data() && conv.cWC2MB(wide.data(), wideLength, nullptr).data();
}

// The text encoding to read a settings file with: the library's detection
// (a byte-order mark, else UTF-8, else its fall-back, Latin-1), except that
// text behind a mark that is not valid in the mark's encoding, and bytes
// which the library's decoder takes for UTF-8 though they are not (a code
// point beyond U+10FFFF, a surrogate, an overlong form), go to the fall-back
// as well: read so, such a value could never be written back, and no setting
// could be saved any more.
std::unique_ptr<wxMBConv> fileEncoding(const wxString& path)
{
    wxFile file;
    if (!wxFileName::FileExists(path) || !file.Open(path))
        return std::make_unique<wxConvAuto>();
    std::string bytes(static_cast<size_t>(std::max<wxFileOffset>(file.Length(), 0)), '\0');
    if (file.Read(&bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return std::make_unique<wxConvAuto>();
    const bool byteOrderMark = (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                                      (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) ||
                               (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) ||
                               (bytes.size() >= 4 && bytes.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0);
    if (byteOrderMark && roundTrips(bytes))
        return std::make_unique<wxConvAuto>();
    if (!byteOrderMark && utf8::isValid(bytes.data(), bytes.size()))
        return std::make_unique<wxConvAuto>();
    return std::make_unique<wxCSConv>(wxConvAuto::GetFallbackEncoding());
}

} // namespace

ConfigStore::Locations ConfigStore::defaultLocations()
{
    Locations locations;
    locations.executableDirectory = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    locations.userFile = wxFileConfig::GetLocalFileName(kAppName);
    locations.globalFile = wxFileConfig::GetGlobalFileName(kAppName);
    return locations;
}

ConfigStore::Files ConfigStore::locate(const wxString& configOption) const
{
    Files files;
    if (!configOption.empty())
    {
        wxFileName name(configOption);
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        files.local = name.GetFullPath();
    }
    else if (const wxFileName beside(locations_.executableDirectory, kAppName, "ini"); beside.FileExists())
    {
        files.local = beside.GetFullPath();
        files.besideExecutable = true;
    }
    else
    {
        files.local = wxFileName(locations_.userFile).GetFullPath();
        files.global = locations_.globalFile;
    }
    return files;
}

ConfigStore::ConfigStore() : ConfigStore(defaultLocations()) {}

ConfigStore::ConfigStore(Locations locations) : locations_(std::move(locations)) {}

// What is not yet in the file goes there now, with the same care for its
// mode as every other flush (the library would flush on its own otherwise).
ConfigStore::~ConfigStore() { release(); }

wxString ConfigStore::load(const wxString& configOption)
{
    const Files files = locate(configOption);
    std::lock_guard<std::mutex> lock(mutex_);
    config_.reset();
    path_ = files.local;
    if (!configOption.empty() || files.besideExecutable)
    {
        config_.reset(new wxFileConfig(wxEmptyString, wxEmptyString, path_, wxEmptyString, wxCONFIG_USE_LOCAL_FILE,
                                       *fileEncoding(path_)));
        if (files.besideExecutable)
            wxLogMessage("Found config in executable path, using %s", path_);
        else
            wxLogMessage("Using config at %s", path_);
    }
    else
    {
        const long style = wxCONFIG_USE_LOCAL_FILE | (files.global.empty() ? 0 : wxCONFIG_USE_GLOBAL_FILE);
        config_.reset(new wxFileConfig(kAppName, wxEmptyString, path_, files.global, style, *fileEncoding(path_)));
        wxLogMessage("Using config at %s", path_);
    }
    return path_;
}

bool ConfigStore::isLoaded() const { return config_ != nullptr; }

wxString ConfigStore::path() const { return path_; }

bool ConfigStore::flushLocked()
{
    if (!config_)
        return false;
    // An empty store creates no file (after deleteAll() the file must stay
    // gone).
    prepareFile(path_, config_->GetNumberOfEntries(true) + config_->GetNumberOfGroups(true) > 0);
    const bool ok = config_->Flush();
    checkFile(path_);
    return ok;
}

bool ConfigStore::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flushLocked();
}

bool ConfigStore::writeString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || refused(key) || !config_->Write(key, value))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::writeBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || refused(key) || !config_->Write(key, value))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::writeLong(const wxString& key, long value, bool flush)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || refused(key) || !config_->Write(key, value))
        return false;
    if (flush)
        flushLocked();
    return true;
}

bool ConfigStore::readString(const wxString& key, wxString* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && config_->Read(key, out);
}

bool ConfigStore::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_)
    {
        *out = defaultValue;
        return false;
    }
    return config_->Read(key, out, defaultValue);
}

wxString ConfigStore::readString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ ? config_->Read(key, defaultValue) : defaultValue;
}

bool ConfigStore::readLongLocked(const wxString& key, long* out, long defaultValue)
{
    *out = defaultValue;
    wxString text;
    if (!config_ || !config_->Read(key, &text))
        return false;
    long value = 0;
    if (!text.Strip(wxString::both).ToLong(&value))
    {
        warnOnceLocked(key, wxString::Format("Setting %s holds \"%s\", which is not a number: using %ld", key, text,
                                             defaultValue));
        return true;
    }
    *out = value;
    return true;
}

bool ConfigStore::readLong(const wxString& key, long* out, long defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readLongLocked(key, out, defaultValue);
}

long ConfigStore::readLong(const wxString& key, long defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    long value = defaultValue;
    readLongLocked(key, &value, defaultValue);
    return value;
}

bool ConfigStore::readBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wxString text;
    if (!config_ || !config_->Read(key, &text))
        return defaultValue;
    long value = 0;
    if (!text.Strip(wxString::both).ToLong(&value) || (value != 0 && value != 1))
    {
        warnOnceLocked(key, wxString::Format("Setting %s holds \"%s\", which is not 0 or 1: using %d", key, text,
                                             defaultValue ? 1 : 0));
        return defaultValue;
    }
    return value != 0;
}

void ConfigStore::warnOnceLocked(const wxString& key, const wxString& text)
{
    if (warnedKeys_.insert(key).second)
        wxLogWarning("%s", text);
}

bool ConfigStore::deleteEntry(const wxString& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->DeleteEntry(key))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::deleteGroup(const wxString& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->DeleteGroup(key))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::deleteAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && config_->DeleteAll();
}

void ConfigStore::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_)
        flushLocked();
    config_.reset();
}
