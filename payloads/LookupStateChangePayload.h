#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

class LookupService;
class Transport;

// A server found by a lookup service (id 12). The receiver takes ownership of the transport.
class LookupStateChangePayload : public wxObject
{
public:
    Transport* transport = nullptr;
    LookupService* lookupService = nullptr;
    wxString serverSerial;
};
