/*
 * Keeps settings as text in one map, whatever type they were written as. The typed writers convert
 * to text and go through set(), while the typed readers build on the two-argument readString() and
 * parse what it finds. The mutex is not recursive, so only the functions that touch the map take
 * it, and the ones layered above call them without holding it.
 */
#include "tests/support/FakeApplication.h"

namespace zvtest {

bool FakeApplication::writeString(const wxString& key, const wxString& value)
{
    set(key, value);
    return true;
}

bool FakeApplication::writeBool(const wxString& key, bool value)
{
    set(key, value ? "1" : "0");
    return true;
}

// The unnamed flag is ignored, as a map in memory has nothing to flush.
bool FakeApplication::writeLong(const wxString& key, long value, bool)
{
    set(key, wxString::Format("%ld", value));
    return true;
}

bool FakeApplication::readString(const wxString& key, wxString* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return false;
    *out = it->second;
    return true;
}

// The return value tells whether the key was found; the default fills *out but still returns
// false.
bool FakeApplication::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    if (readString(key, out))
        return true;
    *out = defaultValue;
    return false;
}

wxString FakeApplication::readString(const wxString& key, const wxString& defaultValue)
{
    wxString value;
    readString(key, &value, defaultValue);
    return value;
}

bool FakeApplication::readLong(const wxString& key, long* out, long defaultValue)
{
    wxString text;
    if (readString(key, &text) && text.ToLong(out))
        return true;
    *out = defaultValue;
    // Reached for a missing key and for text that is not wholly a number, such as "12x"; the
    // assignment above also overwrites whatever the failed parse left in *out.
    return false;
}

long FakeApplication::readLong(const wxString& key, long defaultValue)
{
    long value = defaultValue;
    readLong(key, &value, defaultValue);
    return value;
}

long FakeApplication::readInt(const wxString& key, long defaultValue)
{
    return readLong(key, defaultValue);
}

bool FakeApplication::readBool(const wxString& key, bool defaultValue)
{
    // Numbers are tried first, so "1" and "-3" read true and "0" reads false.
    long value = 0;
    if (readLong(key, &value, 0))
        return value != 0;
    wxString text;
    if (readString(key, &text))
        return text.IsSameAs("true", false) || text.IsSameAs("yes", false) || text.IsSameAs("on", false);
    // Only a missing key gives the default: stored text that is neither a number nor one of the
    // three words, such as "maybe", reads false.
    return defaultValue;
}

wxString FakeApplication::getConnectionIpAsString(uint16_t) { return wxString(); }
wxString FakeApplication::getSslPeerInfoString(uint16_t) { return wxString(); }
wxString FakeApplication::getLogPath() { return wxString(); }
bool FakeApplication::hasCmdLineArg(const wxString&) { return false; }
bool FakeApplication::isTraceMessages() const { return traceMessages; }

void FakeApplication::set(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

bool FakeApplication::has(const wxString& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) != 0;
}

void FakeApplication::erase(const wxString& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(key);
}

} // namespace zvtest
