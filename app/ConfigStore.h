#pragma once

// The program's settings: one INI file handled by wxFileConfig, guarded by
// one mutex. Every operation takes the mutex for its whole duration, flush
// included; every successful write (and every delete) reaches the file
// before the operation returns. Defaults are not stored: each read names its
// own. The file is kept readable and writable by its owner only (0600): it
// may hold device passwords.

#include <wx/string.h>

#include <memory>
#include <mutex>
#include <set>

#include "payloads/ConfigKey.h"

class wxFileConfig;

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
    wxString load(const wxString& configOption);
    bool isLoaded() const;
    wxString path() const;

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
    // back into this object. A store that is not loaded runs nothing.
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
    void warnOnceLocked(const wxString& key, const wxString& text);

    Locations locations_;
    std::set<wxString> warnedKeys_;
    std::mutex mutex_; // configMutex: guards config_ and the file
    std::unique_ptr<wxFileConfig> config_;
    wxString path_;
};
