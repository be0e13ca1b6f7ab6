#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

// What the components see of the application: the locked configuration
// operations (every successful write flushed to the file at once), a few
// connection queries and switches. The application implements it at the top
// of the program; every folder may use it. Collaborators (the client driver,
// the connection manager) are handed to the components that need them, not
// fetched from here.
class Application : public wxObject
{
public:
    ~Application() override = default;

    virtual bool writeString(const wxString& key, const wxString& value) = 0;
    virtual bool writeBool(const wxString& key, bool value) = 0;
    virtual bool writeLong(const wxString& key, long value, bool flush) = 0;
    virtual bool readString(const wxString& key, wxString* out) = 0;
    virtual bool readString(const wxString& key, wxString* out, const wxString& defaultValue) = 0;
    virtual wxString readString(const wxString& key, const wxString& defaultValue) = 0;
    virtual bool readLong(const wxString& key, long* out, long defaultValue) = 0;
    virtual long readLong(const wxString& key, long defaultValue) = 0;
    virtual long readInt(const wxString& key, long defaultValue) = 0;
    virtual bool readBool(const wxString& key, bool defaultValue) = 0;
    virtual wxString getConnectionIpAsString(uint16_t connectionId) = 0;
    virtual wxString getSslPeerInfoString(uint16_t connectionId) = 0;
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdLineArg(const wxString& name) = 0;

    // The message trace switch (-m, or the "traceMsgs" custom command).
    virtual bool isTraceMessages() const = 0;
    // The preferipv6 switch: the lookups take IPv6 addresses first.
    virtual bool isPreferIPv6() const { return false; }
};
