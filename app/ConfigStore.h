#pragma once

// The program's settings: one INI file handled by wxFileConfig, guarded by
// one mutex. Every operation takes the mutex for its whole duration, flush
// included; every successful write (and every delete) reaches the file
// before the operation returns. Defaults are not stored: each read names its
// own. The file is kept readable and writable by its owner only (0600): it
// may hold device passwords.
//
// The library never opens the file by its name: the store reads the bytes
// from the descriptor that FileTrust judged (SettingsFile) and hands them to
// the library as text, and it writes what the library serialises through
// the same SettingsFile (a new file renamed over the old one in the judged
// directory).

#include <wx/string.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/SettingsFile.h"
#include "payloads/ConfigKey.h"

class SettingsLines;
class wxFileConfig;
class wxMBConv;

class ConfigStore
{
public:
    // Where to look for the file. The defaults are the directory of the
    // running executable, the per-user file of the application name "zvui"
    // (~/.zvui) and its system-wide file (/etc/zvui.conf); tests pass their
    // own. An empty system-wide file reads none.
    struct Locations
    {
        wxString executableDirectory;
        wxString userFile;
        wxString globalFile = wxString();
    };
    static Locations defaultLocations();

    // The files a load reads: the file in use (full path) and, with the
    // per-user file, the system-wide one (else empty).
    struct Files
    {
        wxString local;
        wxString global;
        bool besideExecutable = false;
    };
    Files locate(const wxString& configOption) const;
    // The file a -c option names, as an absolute path with "~" and dots
    // resolved (it then means the same file from any working directory).
    static wxString optionPath(const wxString& configOption);

    // Whether a key names a value the store can hold (configkey::isValueKey).
    static constexpr int kMaxKeyDepth = configkey::kMaxDepth;
    static bool isValueKey(const wxString& key) { return configkey::isValueKey(key); }

    ConfigStore();
    explicit ConfigStore(Locations locations);
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Finds or creates the store and returns the full path of its file:
    //  1. `configOption` not empty: that path, made absolute ("~", "." and
    //     ".." resolved, symbolic links kept);
    //  2. else "zvui.ini" beside the executable, when it exists;
    //  3. else the per-user file of "zvui" (the system-wide file of that name
    //     is read as well, never written).
    // Logs which file is in use. A missing file is created by the first write.
    // The files are opened here, as the running user (FileTrust).
    wxString load(const wxString& configOption);
    // The same with the files that the caller found (locate) and then opened
    // and judged: `local` for files.local, `global` for files.global (or
    // nothing).
    wxString load(const Files& files, SettingsFile local, SettingsFile global);
    bool isLoaded() const;
    wxString path() const;
    // The error number of a file in use that exists but could not be read
    // (the store then holds none of its settings and never writes it); 0
    // when it was read or is missing.
    int readError() const;

    // What of the files the store does not use, each named in the log: the
    // lines of the file in use and of the system-wide file that were not
    // read, and the settings read so far whose values were not of the kind
    // asked for (the default was used instead).
    struct Unused
    {
        size_t lines = 0;
        size_t globalLines = 0;
        wxString globalPath;
        size_t values = 0;
    };
    Unused unused();

    // Writes take only keys that name a value (see isValueKey); any other is
    // not written (false, with a warning).
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    // Flushes only when `flush` is true; otherwise the value reaches the file
    // with the next flushed write or flush().
    bool writeLong(const wxString& key, long value, bool flush);

    bool readString(const wxString& key, wxString* out);
    bool readString(const wxString& key, wxString* out, const wxString& defaultValue);
    wxString readString(const wxString& key, const wxString& defaultValue);
    bool readLong(const wxString& key, long* out, long defaultValue);
    long readLong(const wxString& key, long defaultValue);
    bool readBool(const wxString& key, bool defaultValue);

    // Removes one entry, or a whole group, and flushes at once.
    bool deleteEntry(const wxString& key);
    bool deleteGroup(const wxString& key);

    // Writes the whole store to its file.
    bool flush();
    // Empties the store and removes its file.
    bool deleteAll();
    // Writes what is not yet in the file and drops the store; no operation
    // may follow but load().
    void release();

    // Runs `work` with the store under the lock (for enumerations and other
    // accesses that the operations above do not cover). `work` must not call
    // back into this object. A store that is not loaded runs nothing. `work`
    // sees the settings of the file in use; those only in the system-wide
    // file are not among them.
    template <class Work>
    void withLocked(Work&& work)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_)
            work(*config_);
    }

    // Writes the store with the lock already held; code inside withLocked
    // that changed the store calls it.
    bool flushLocked();

private:
    // Reads a number; a value that is not one is reported (once per key)
    // and reads as the default.
    bool readLongLocked(const wxString& key, long* out, long defaultValue);
    // The value of the file in use, else that of the system-wide file.
    bool readLocked(const wxString& key, wxString* out) const;
    void warnOnceLocked(const wxString& key, const wxString& text);
    // The file's bytes for the store as it is now, in the file's encoding;
    // none when a value cannot be written in that encoding.
    std::optional<std::string> serialiseLocked() const;

    Locations locations_;
    std::set<wxString> warnedKeys_;
    std::mutex mutex_; // configMutex: guards config_ and the file
    std::unique_ptr<wxFileConfig> config_;
    // The system-wide file's settings: read, never written.
    std::unique_ptr<wxFileConfig> global_;
    // The encoding the file was read in, and is written in.
    std::unique_ptr<wxMBConv> encoding_;
    SettingsFile file_;
    // The file's lines that the library does not see, to put back on write.
    std::unique_ptr<SettingsLines> lines_;
    // The bytes the file holds as far as the store knows: a flush that
    // would write the same bytes again writes nothing.
    std::string saved_;
    // False when an existing file could not be read: writing would replace
    // settings the store never saw.
    bool writable_ = false;
    int readError_ = 0;
    wxString path_;
    size_t unreadLines_ = 0;
    size_t globalUnreadLines_ = 0;
    wxString globalPath_;
};
