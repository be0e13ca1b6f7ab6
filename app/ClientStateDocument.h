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
// A server's texts come out of a parser exactly as the server sent them,
// and the document keeps one element to a line: tab, line feed, carriage
// return, DEL, the C1 controls and the line and paragraph separators are
// written as character references. The characters XML 1.0 cannot carry
// even so (the other C0 controls, U+FFFE, U+FFFF) are written as U+FFFD,
// so the document always parses.
class ClientStateDocument
{
public:
    ClientStateDocument(Application& app, ConnectionRecords& records, AutoUseRules& rules);

    // Takes the records lock for its whole run; call with no lock held.
    wxString buildClientStateXml();

    // A connection's start time (seconds of the local clock) as the local
    // date and time "YYYY-MM-DDTHH:MM:SS".
    static wxString formatConnectedTime(int64_t localSeconds);
    // Appends an attribute value with the five XML entities, the character
    // references and the replacement of forbidden characters.
    static void appendEscaped(wxString& out, const wxString& value);

private:
    Application& app_;
    ConnectionRecords& records_;
    AutoUseRules& rules_;
};
