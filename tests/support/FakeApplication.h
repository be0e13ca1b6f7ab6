#pragma once

#include <map>
#include <mutex>

#include "payloads/Application.h"

namespace zvtest {

// An Application for unit tests: settings live in memory, every operation
// is locked, and the connection queries answer from what the test set.
class FakeApplication : public Application
{
public:
    bool writeString(const wxString& key, const wxString& value) override;
    bool writeBool(const wxString& key, bool value) override;
    bool writeLong(const wxString& key, long value, bool flush) override;
    bool readString(const wxString& key, wxString* out) override;
    bool readString(const wxString& key, wxString* out, const wxString& defaultValue) override;
    wxString readString(const wxString& key, const wxString& defaultValue) override;
    bool readLong(const wxString& key, long* out, long defaultValue) override;
    long readLong(const wxString& key, long defaultValue) override;
    long readInt(const wxString& key, long defaultValue) override;
    bool readBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdLineArg(const wxString& name) override;
    bool isTraceMessages() const override;

    // Test controls.
    void set(const wxString& key, const wxString& value);
    bool has(const wxString& key) const;
    void erase(const wxString& key);
    // Read without a lock, so set it before other threads can call isTraceMessages().
    bool traceMessages = false;

private:
    // Mutable because has() is const and still has to lock.
    mutable std::mutex mutex_;
    std::map<wxString, wxString> values_;
};

} // namespace zvtest
