#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A waiter for an outcome that another component reports later on the bus:
// the bind result or device report after USE, the release after STOP USING,
// the server's list after LIST REVERSE. The main thread creates and
// registers it; the channel thread that waits on it removes and deletes it.
class ListenFor : public wxObject
{
public:
    uint32_t address = 0;         // device address (USE, STOP USING)
    uint16_t connectionId = 0;    // connection id (USE, STOP USING)
    wxString serverSerial;        // LIST REVERSE: the server asked
    wxString reverseClients;      // LIST REVERSE: the server's answer
    wxString response;            // failure text of a USE, empty when none
    bool done = false;            // set once, when the outcome arrived
    bool cancelled = false;       // completed by the server's stop, not by an outcome
    std::mutex mutex;             // guards done, cancelled and the texts
    std::condition_variable condition;
    int32_t stopUsing = 0;        // 0: waits for USE, 1: for STOP USING
    bool matchBySerial = false;   // LIST REVERSE waiter
};
