#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>

class Application;
class AutoUseRules;
class ConnectionEvent;
class ConnectionRecords;
class DeviceEvent;

// The two plain-text reports of the control interface: the device list
// (servers and their devices with auto-use markers and in-use notes, for
// "LIST") and the server information block ("SERVER INFO,<name>"). Every
// text a server chose is in them with its control characters written out
// (servertext::forLog), so each line is one the report made.
class TextReports
{
public:
    // Seconds of the local clock (the UTC count plus the local offset), the
    // clock a connection's start time is taken from.
    using LocalClock = std::function<int64_t()>;

    TextReports(Application& app, ConnectionRecords& records, AutoUseRules& rules,
                LocalClock localClock = &TextReports::localClockSeconds);

    // Both take the records lock for their whole run; call with no lock held.
    wxString buildDeviceListText();
    // The first connection whose server name is `serverName`; else the
    // first whose name, written out as the reports show it, is. "" when
    // there is none.
    wxString buildServerInfoText(const wxString& serverName);

    // The form in which users name a device: "<hostname>.<address>", or,
    // when the server has no host name or one holding a character the
    // reports write out, connection id * 2^32 + address.
    static wxString displayAddress(const ConnectionEvent& connection, const DeviceEvent& device);
    // "", "(In-use by you)", "(In-use by someone)" or "(In-use by:<client> at <ip>)",
    // the client written out.
    static wxString inUseNote(const DeviceEvent& device);
    static int64_t localClockSeconds();

private:
    Application& app_;
    ConnectionRecords& records_;
    AutoUseRules& rules_;
    LocalClock localClock_;
};
