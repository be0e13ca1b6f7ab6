/*
 * Holds the passwords in one process-wide map behind a mutex; store replaces the entry for a path,
 * and lookup copies it out while the lock is held.
 */
#include "connection/KeyPasswordCache.h"

KeyPasswordCache& KeyPasswordCache::instance()
{
    static KeyPasswordCache cache;
    return cache;
}

bool KeyPasswordCache::lookup(const wxString& path, std::string* password) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = passwords_.find(path);
    if (it == passwords_.end())
        return false;
    *password = it->second;
    return true;
}

void KeyPasswordCache::store(const wxString& path, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_[path] = password;
}
