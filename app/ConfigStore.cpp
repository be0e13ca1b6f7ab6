#include "app/ConfigStore.h"

#include <wx/convauto.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stdpaths.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "app/FileTrust.h"
#include "payloads/ServerText.h"
#include "payloads/SystemError.h"
#include "payloads/Utf8.h"

namespace {

constexpr const char* kAppName = "zvui";

// Refuses, with a warning, a key that the store cannot or should not write.
bool refused(const wxString& key)
{
    if (ConfigStore::isValueKey(key))
        return false;
    if (servertext::hasControl(key))
        wxLogWarning("Setting \"%s\" holds control characters: not written", servertext::forLog(key));
    else if (key.empty() || key.Last() == '/')
        wxLogWarning("Setting \"%s\" names a group, not a value: not written", key);
    else
        wxLogWarning("Setting \"%s...\" is nested more than %d levels deep: not written", key.Left(64),
                     ConfigStore::kMaxKeyDepth);
    return true;
}

// A key that no write can have stored reads as missing: one holding control
// characters, or none at all.
bool readable(const wxString& key)
{
    return !key.empty() && !servertext::hasControl(key);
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

// The text encoding to read a settings file's bytes with: the library's detection
// (a byte-order mark, else UTF-8, else its fall-back, Latin-1), except that
// text behind a mark that is not valid in the mark's encoding, and bytes
// which the library's decoder takes for UTF-8 though they are not (a code
// point beyond U+10FFFF, a surrogate, an overlong form), go to the fall-back
// as well: read so, such a value could never be written back, and no setting
// could be saved any more.
std::unique_ptr<wxMBConv> fileEncoding(const std::string& bytes)
{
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

// A store of the settings in `bytes`, decoded here as a whole: the library
// gets UTF-8, which it reads from a stream in any piece size.
std::unique_ptr<wxFileConfig> parse(const std::string& bytes, const wxMBConv& encoding)
{
    const wxString text(bytes.data(), encoding, bytes.size());
    const wxScopedCharBuffer utf8 = text.utf8_str();
    wxMemoryInputStream in(utf8.data(), utf8.length());
    return std::make_unique<wxFileConfig>(in, wxConvUTF8);
}

// Reads a settings file for load(): true with its bytes, or with none when
// it is missing; false (after a warning) when it exists but cannot be read.
bool readSettings(const SettingsFile& file, std::string* bytes, const char* consequence)
{
    int error = 0;
    if (file.read(bytes, &error) || error == ENOENT)
        return true;
    wxLogWarning("Cannot read config %s: error %d (%s)%s", file.path(), error, syserr::text(error), consequence);
    return false;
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
    const FileTrust trust(::geteuid());
    SettingsFile global = files.global.empty() ? SettingsFile() : trust.open(files.global);
    return load(files, trust.open(files.local), std::move(global));
}

wxString ConfigStore::load(const Files& files, SettingsFile local, SettingsFile global)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.reset();
    global_.reset();
    path_ = files.local;
    file_ = std::move(local);
    std::string bytes;
    writable_ = readSettings(file_, &bytes, "; changes will not be saved");
    encoding_ = fileEncoding(bytes);
    config_ = parse(bytes, *encoding_);
    saved_ = serialiseLocked().value_or(std::string());
    if (global.exists())
    {
        std::string globalBytes;
        if (readSettings(global, &globalBytes, ""))
            global_ = parse(globalBytes, *fileEncoding(globalBytes));
    }
    if (files.besideExecutable)
        wxLogMessage("Found config in executable path, using %s", path_);
    else
        wxLogMessage("Using config at %s", path_);
    return path_;
}

bool ConfigStore::isLoaded() const { return config_ != nullptr; }

wxString ConfigStore::path() const { return path_; }

std::optional<std::string> ConfigStore::serialiseLocked() const
{
    wxMemoryOutputStream out;
    config_->Save(out, wxConvUTF8);
    std::string utf8(out.GetLength(), '\0');
    out.CopyTo(&utf8[0], utf8.size());
    if (utf8.empty())
        return utf8;
    // The library gives an empty buffer when a character has no place in
    // the encoding (a euro sign in a Latin-1 file).
    const wxCharBuffer encoded = wxString::FromUTF8(utf8.data(), utf8.size()).mb_str(*encoding_);
    if (encoded.length() == 0)
        return std::nullopt;
    return std::string(encoded.data(), encoded.length());
}

bool ConfigStore::flushLocked()
{
    if (!config_ || !writable_)
        return false;
    // Unchanged since the last write or the load: nothing to do (and an
    // empty store creates no file, nor brings back one that deleteAll()
    // removed).
    const std::optional<std::string> bytes = serialiseLocked();
    if (bytes && *bytes == saved_)
        return true;
    int error = bytes ? 0 : EILSEQ;
    if (!bytes || !file_.replace(*bytes, true, &error))
    {
        wxLogError("Cannot write config %s: error %d (%s)", path_, error, syserr::text(error));
        return false;
    }
    saved_ = *bytes;
    return true;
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

bool ConfigStore::readLocked(const wxString& key, wxString* out) const
{
    return config_ && readable(key) && (config_->Read(key, out) || (global_ && global_->Read(key, out)));
}

bool ConfigStore::readString(const wxString& key, wxString* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readLocked(key, out);
}

bool ConfigStore::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !readable(key))
    {
        *out = defaultValue;
        return false;
    }
    if (global_ && !config_->HasEntry(key) && global_->Read(key, out))
        return true;
    return config_->Read(key, out, defaultValue);
}

wxString ConfigStore::readString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wxString value;
    if (!config_ || !readable(key))
        return defaultValue;
    if (global_ && !config_->HasEntry(key) && global_->Read(key, &value))
        return value;
    return config_->Read(key, defaultValue);
}

bool ConfigStore::readLongLocked(const wxString& key, long* out, long defaultValue)
{
    *out = defaultValue;
    wxString text;
    if (!readLocked(key, &text))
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
    if (!readLocked(key, &text))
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
    // A setting of the system-wide file is gone for this run too.
    const bool global = global_ && global_->DeleteEntry(key);
    if (!config_ || (!config_->DeleteEntry(key) && !global))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::deleteGroup(const wxString& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool global = global_ && global_->DeleteGroup(key);
    if (!config_ || (!config_->DeleteGroup(key) && !global))
        return false;
    flushLocked();
    return true;
}

bool ConfigStore::deleteAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !writable_)
        return false;
    config_->DeleteAll();
    if (global_)
        global_->DeleteAll();
    saved_.clear();
    int error = 0;
    if (!file_.remove(&error))
    {
        wxLogError("Cannot remove config %s: error %d (%s)", path_, error, syserr::text(error));
        return false;
    }
    return true;
}

void ConfigStore::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_)
        flushLocked();
    config_.reset();
    global_.reset();
    file_ = SettingsFile();
}
