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
// text a server chose is in them with its control characters and the
// characters that delimit the lines' fields written out
// (servertext::forReply), so each line, and each field of it, is one the
// report made.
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
    // The server that `serverName` names in any form LIST shows of it: its
    // name (as sent, or as LIST writes it), the "host:port" in brackets
    // after it, its host name or its address. "" when none does.
    wxString buildServerInfoText(const wxString& serverName);

    // The "host:port" LIST shows in brackets after a server's name: its host
    // name, or its address when it reported none, and its port.
    static wxString shownServerAddress(const ConnectionEvent& connection);

    // The form in which users name a device: "<hostname>.<address>", or,
    // when the server has no host name or one holding a character the
    // reports write out, connection id * 2^32 + address.
    static wxString displayAddress(const ConnectionEvent& connection, const DeviceEvent& device);
    // "", "(In-use by you)", "(In-use by someone)" or "(In-use by:<client> at <ip>)",
    // the client written out (servertext::forReply).
    static wxString inUseNote(const DeviceEvent& device);
    static int64_t localClockSeconds();

private:
    Application& app_;
    ConnectionRecords& records_;
    AutoUseRules& rules_;
    LocalClock localClock_;
};
