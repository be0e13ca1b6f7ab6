#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

#include "payloads/LookupControlAction.h"

// Start, stop or restart of the lookup services named (empty name: all).
class LookupStateControlEvent : public wxObject
{
public:
    wxString lookupName;
    int32_t action = 0;
};
