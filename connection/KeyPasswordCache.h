#pragma once

#include <wx/string.h>

#include <map>
#include <mutex>
#include <string>

// The passwords that opened client key files, by key file path, for the
// life of the process and shared by every TLS set-up. Kept in memory only:
// never logged or written anywhere.
class KeyPasswordCache
{
public:
    static KeyPasswordCache& instance();

    // The password that last opened the key at `path`; false when none.
    bool lookup(const wxString& path, std::string* password) const;
    void store(const wxString& path, const std::string& password);

private:
    mutable std::mutex mutex_;
    std::map<wxString, std::string> passwords_;
};
