#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A server's list of reverse clients.
class ListReverseClientsAckPayload : public wxObject
{
public:
    wxString serverSerial;
    wxString reverseClients;
};
