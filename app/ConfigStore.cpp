#include "app/ConfigStore.h"

#include <wx/convauto.h>
#include <wx/debug.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/stdpaths.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/FileTrust.h"
#include "app/SettingsLines.h"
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
// names and encodes back (a lone UTF-16 surrogate does not), and holds
// Unicode characters only: UTF-32 can carry a surrogate or a number beyond
// U+10FFFF, which the conversion to UTF-8 refuses with a failed check.
bool roundTrips(const std::string& bytes)
{
    wxConvAuto conv; // once it has read the mark, it writes in that encoding
    size_t wideLength = 0;
    const wxWCharBuffer wide = conv.cMB2WC(bytes.data(), bytes.size(), &wideLength);
    if (!wide.data())
        return false;
    // Checked before encoding back: the encoder fails a check of the library
    // on such a number rather than returning an error.
    for (size_t i = 0; i < wideLength; ++i)
    {
        const auto c = static_cast<uint32_t>(wide.data()[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF && sizeof(wchar_t) == 4))
            return false;
    }
    return conv.cWC2MB(wide.data(), wideLength, nullptr).data() != nullptr;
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
    // Plain UTF-8 rather than the detection: a file of one or two NUL bytes
    // begins like the UTF-32 mark, and the detection would read it as nothing.
    if (!byteOrderMark && utf8::isValid(bytes.data(), bytes.size()))
        return std::make_unique<wxMBConvUTF8>();
    return std::make_unique<wxCSConv>(wxConvAuto::GetFallbackEncoding());
}

// While a settings file is parsed on this thread, the library's own checks
// that fail on this thread are collected instead of reported: a group whose
// header appears twice fails one (its entries are read into the group all
// the same), and no check the file's text sets off may reach the console.
// Checks of other threads go on to the handler as ever.
class LibraryChecksDuringParse
{
public:
    LibraryChecksDuringParse() : lock_(parses())
    {
        collecting() = &unexpected_;
        previous().store(wxSetAssertHandler(&collect));
    }
    ~LibraryChecksDuringParse()
    {
        wxSetAssertHandler(previous().load());
        collecting() = nullptr;
    }
    LibraryChecksDuringParse(const LibraryChecksDuringParse&) = delete;
    LibraryChecksDuringParse& operator=(const LibraryChecksDuringParse&) = delete;

    // The checks other than the repeated group header.
    const std::vector<wxString>& unexpected() const { return unexpected_; }

private:
    static std::mutex& parses()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::atomic<wxAssertHandler_t>& previous()
    {
        static std::atomic<wxAssertHandler_t> handler{nullptr};
        return handler;
    }
    static std::vector<wxString>*& collecting()
    {
        thread_local std::vector<wxString>* checks = nullptr;
        return checks;
    }
    static void collect(const wxString& file, int line, const wxString& function, const wxString& condition,
                        const wxString& message)
    {
        std::vector<wxString>* checks = collecting();
        if (!checks)
        {
            if (const wxAssertHandler_t handler = previous().load())
                handler(file, line, function, condition, message);
            return;
        }
        if (!message.Contains("changing line for a non-root group"))
            checks->push_back(message.empty() ? condition : message);
    }

    std::lock_guard<std::mutex> lock_;
    std::vector<wxString> unexpected_;
};

// At most this many warnings about the lines of one file are logged; one
// more line says how many were left out.
constexpr size_t kMaxLineWarnings = 10;

// A store of the settings in `bytes`, decoded here as a whole: the library
// gets UTF-8, which it reads from a stream in any piece size. Lines it would
// misread reach it as stand-ins (SettingsLines), and its own complaints,
// which name neither the file nor the right line, are replaced by ours.
// `unread`: how many lines it does not see.
std::unique_ptr<wxFileConfig> parse(const std::string& bytes, const wxMBConv& encoding, const wxString& what,
                                    const wxString& path, std::unique_ptr<SettingsLines>* linesOut, size_t* unread)
{
    const wxString text(bytes.data(), encoding, bytes.size());
    const wxScopedCharBuffer utf8 = text.utf8_str();
    auto lines = std::make_unique<SettingsLines>(std::string(utf8.data(), utf8.length()));
    *unread = lines->unreadLines();
    size_t warnings = 0;
    const auto shown = [&] { return warnings++ < kMaxLineWarnings; };
    for (const SettingsLines::Problem& problem : lines->problems())
    {
        if (!shown())
            continue;
        if (!problem.kept)
            wxLogWarning("%s %s, line %zu: %s", what, path, problem.line, problem.text);
        else if (linesOut)
            wxLogWarning("%s %s, line %zu: %s: not read, and kept as it is when the file is written", what, path,
                         problem.line, problem.text);
        else
            wxLogWarning("%s %s, line %zu: %s: not read", what, path, problem.line, problem.text);
    }
    const std::string forLibrary = lines->takeForLibrary();
    wxMemoryInputStream in(forLibrary.data(), forLibrary.size());
    std::unique_ptr<wxFileConfig> config;
    std::vector<wxString> checks;
    {
        const wxLogNull quiet;
        const LibraryChecksDuringParse collected;
        config = std::make_unique<wxFileConfig>(in, wxConvUTF8);
        checks = collected.unexpected();
    }
    for (const wxString& check : checks)
        if (shown())
            wxLogWarning("%s %s: the settings library found fault with it: %s", what, path, check);
    if (warnings > kMaxLineWarnings)
        wxLogWarning("%s %s: and %zu more problems with its lines, not listed one by one", what, path,
                     warnings - kMaxLineWarnings);
    if (linesOut)
        *linesOut = std::move(lines);
    return config;
}

// Reads a settings file for load(): true with its bytes, or with none when
// it is missing; false (after logging why) when it exists but cannot be
// read, with the error number in `error`.
bool readSettings(const SettingsFile& file, std::string* bytes, wxLogLevel level, int* error)
{
    *error = 0;
    if (file.read(bytes, error) || *error == ENOENT)
    {
        *error = 0;
        return true;
    }
    wxLogGeneric(level, "Cannot read config %s: error %d (%s)", file.path(), *error, syserr::text(*error));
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

wxString ConfigStore::optionPath(const wxString& configOption)
{
    wxFileName name(configOption);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath();
}

ConfigStore::Files ConfigStore::locate(const wxString& configOption) const
{
    Files files;
    if (!configOption.empty())
    {
        files.local = optionPath(configOption);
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
    if (files.besideExecutable)
        wxLogMessage("Found config in executable path, using %s", path_);
    else
        wxLogMessage("Using config at %s", path_);
    std::string bytes;
    writable_ = readSettings(file_, &bytes, wxLOG_Error, &readError_);
    encoding_ = fileEncoding(bytes);
    config_ = parse(bytes, *encoding_, "Config file", path_, &lines_, &unreadLines_);
    saved_ = serialiseLocked().value_or(std::string());
    globalUnreadLines_ = 0;
    globalPath_ = global.path();
    if (global.exists())
    {
        std::string globalBytes;
        int error = 0;
        if (readSettings(global, &globalBytes, wxLOG_Warning, &error))
            global_ = parse(globalBytes, *fileEncoding(globalBytes), "System-wide config file", global.path(), nullptr,
                            &globalUnreadLines_);
    }
    return path_;
}

bool ConfigStore::isLoaded() const { return config_ != nullptr; }

int ConfigStore::readError() const { return readError_; }

ConfigStore::Unused ConfigStore::unused()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {unreadLines_, globalUnreadLines_, globalPath_, warnedKeys_.size()};
}

wxString ConfigStore::path() const { return path_; }

std::optional<std::string> ConfigStore::serialiseLocked() const
{
    wxMemoryOutputStream out;
    config_->Save(out, wxConvUTF8);
    std::string utf8(out.GetLength(), '\0');
    out.CopyTo(&utf8[0], utf8.size());
    if (lines_)
        utf8 = lines_->restore(utf8);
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
    lines_.reset();
    file_ = SettingsFile();
}
