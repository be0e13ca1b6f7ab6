#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>

class Application;
class AutoUseRules;
class ConnectionRecords;

// The client state document, the reply to "GET CLIENT STATE": an indented
// XML text with root <state>, one <server> per connection record holding its
// <connection> element and one <device> element per device that is not a
// hub. Scripts parse it, so names, order and value forms are fixed.
// Characters that XML 1.0 does not allow (control characters in a server's
// texts) are written as U+FFFD, so the document always parses.
class ClientStateDocument
{
public:
    ClientStateDocument(Application& app, ConnectionRecords& records, AutoUseRules& rules);

    // Takes the records lock for its whole run; call with no lock held.
    wxString buildClientStateXml();

    // A connection's start time (seconds of the local clock) as the local
    // date and time "YYYY-MM-DDTHH:MM:SS".
    static wxString formatConnectedTime(int64_t localSeconds);
    // An attribute value as UTF-8 with the five XML entities and the
    // replacement of forbidden characters.
    static std::string escapeAttribute(const wxString& value);

private:
    Application& app_;
    ConnectionRecords& records_;
    AutoUseRules& rules_;
};
