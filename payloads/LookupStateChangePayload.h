#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

#include "payloads/ServerOrigin.h"

class LookupService;
class Transport;

// A server found by a lookup service (id 12). The receiver takes ownership of the transport.
class LookupStateChangePayload : public wxObject
{
public:
    Transport* transport = nullptr;
    LookupService* lookupService = nullptr;
    wxString serverSerial;
    // Set by the lookup service from its own kind, never from what the
    // server said; a payload made elsewhere counts as a stranger's.
    ServerOrigin origin = ServerOrigin::Announced;
};
